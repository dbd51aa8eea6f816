// A client socket for the TLS tests: one CSslLayer (optionally over another layer), every
// notification and handler call recorded in order, a scripted answer to certificate decisions.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "socket/LayeredSocket.h"
#include "ssl/SslLayer.h"
#include "tests/common/Loop.h"

namespace tavrel::test {

struct Note {
    int kind;
    int code;
    std::intptr_t detail;  // texts are copied into text
    std::string text;
};

class SslTestClient : public CLayeredSocket {
public:
    // Closes while the member layer still exists (the base destructor would reach it too late).
    ~SslTestClient() override { Close(); }

    // Answer to SSL_NOTIFY_VERIFY_CERT; the default accepts.
    std::function<int(SslTestClient&, int verifyResult)> onVerify = [](SslTestClient&, int) {
        return CERT_REPLY_ACCEPT;
    };
    std::function<void(SslTestClient&)> onSend;   // extra work in OnSend
    std::function<void(SslTestClient&)> onClose;  // extra work in OnClose

    CSslLayer ssl;
    std::vector<Note> notes;
    std::string received;
    int connects = 0, receives = 0, sends = 0, closes = 0;
    int lastConnectError = -1;
    int lastReceiveError = 0;  // the last error of a Receive that returned -1
    int lastCloseError = -1;
    int notesBeforeClose = -1;  // how many notes had come when OnClose came
    bool readOnReceive = true;
    int readLimit = 0;  // > 0: one Receive of at most this many bytes per OnReceive

    int OnLayerNotification(CSocketLayer* layer, int kind, int code, std::intptr_t detail) override
    {
        Note note{kind, code, detail, {}};
        const bool isText = kind == NOTIFY_LAYER_STATUS && layer == &ssl &&
                            (code == SSL_NOTIFY_ALERT_TEXT || code == SSL_NOTIFY_TRACE_TEXT);
        if (isText)
            note.text = reinterpret_cast<const char*>(detail);
        if (layer == &ssl)
            notes.push_back(note);
        if (kind == NOTIFY_LAYER_STATUS && code == SSL_NOTIFY_VERIFY_CERT && layer == &ssl) {
            return onVerify(*this, static_cast<int>(detail));
        }
        return 0;
    }
    void OnConnect(int error) override
    {
        ++connects;
        lastConnectError = error;
    }
    void OnReceive(int) override
    {
        ++receives;
        if (readLimit > 0) {
            char buffer[4096];
            const int n = Receive(buffer, std::min<int>(readLimit, sizeof buffer));
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
        } else if (readOnReceive) {
            Drain();
        }
    }
    void OnSend(int) override
    {
        ++sends;
        if (onSend)
            onSend(*this);
    }
    void OnClose(int error) override
    {
        ++closes;
        lastCloseError = error;
        notesBeforeClose = static_cast<int>(notes.size());
        if (onClose)
            onClose(*this);
    }

    // Reads until the layer says it has nothing more.
    void Drain()
    {
        char buffer[4096];
        for (;;) {
            const int n = Receive(buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0)
                    lastReceiveError = GetLastSocketError();
                return;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int Count(int kind, int code) const
    {
        int n = 0;
        for (const Note& note : notes)
            n += note.kind == kind && note.code == code;
        return n;
    }
    int CountStatus(int code, std::intptr_t detail) const
    {
        int n = 0;
        for (const Note& note : notes) {
            n += note.kind == NOTIFY_LAYER_STATUS && note.code == code && note.detail == detail;
        }
        return n;
    }
    // Index of the first status note matching, or -1.
    int IndexOf(int code, std::intptr_t detail = -1) const
    {
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (notes[i].kind == NOTIFY_LAYER_STATUS && notes[i].code == code &&
                (detail == -1 || notes[i].detail == detail)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    bool Ready() const { return CountStatus(SSL_NOTIFY_INFO, SSLINFO_SESSION_READY) > 0; }
    int Failures() const { return Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_FAILURE); }
    std::string Summary() const
    {
        for (const Note& note : notes) {
            if (note.code == SSL_NOTIFY_TRACE_TEXT && note.text.rfind("Using ", 0) == 0) {
                return note.text;
            }
        }
        return "";
    }

    // Attach, Create, StartClientSession, Connect: the order the client uses.
    bool Open(std::uint16_t port, CSocketLayer* below = nullptr, const char* host = "127.0.0.1")
    {
        if (!AttachLayer(&ssl))
            return false;
        if (below != nullptr && !AttachLayer(below))
            return false;
        if (!Create())
            return false;
        if (!ssl.StartClientSession())
            return false;
        const BOOL ok = Connect(host, port);
        return ok || GetLastSocketError() == win::WSAEWOULDBLOCK;
    }
};

}  // namespace tavrel::test
