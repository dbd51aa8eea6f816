// tavrel::Connection: one outbound connection through the chain a tavrel::Chain describes
// (optional proxy, optional TLS), with its events as callbacks.
//
//     tavrel::RunLoop loop;
//     tavrel::Connection connection;
//     connection.onData = [&](std::string_view bytes) { std::cout << bytes; };
//     connection.onClosed = [&](std::error_code) { loop.Stop(); };
//     connection.onError = [&](const tavrel::Error& e) { std::cerr << e.message; loop.Stop(); };
//     connection.Open(chain);
//     loop.Run();
//
// Everything runs on the thread that calls Open, driven by that thread's queue (RunLoop, or
// another loop through QueueDescriptor() and PumpQueue(), see RunLoop.h). No callback but
// onStatus is called from inside Open() (its first lines come from there). Every attempt ends in
// exactly one of onError (it never got connected) or onClosed (it was connected), unless the
// owner closes it first; nothing is called after that. The Connection may be destroyed, closed
// or opened anew inside any callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "ssl/CertificateData.h"
#include "tavrel/Chain.h"
#include "tavrel/Error.h"

// Internal: declared before the exported part, so they stay hidden.
namespace tavrel::detail {
class ChainSocket;
struct AnswerTicket;
}  // namespace tavrel::detail

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

// Who reported a status line.
enum class StatusSource { Connection, Proxy, Tls };

struct StatusEvent {
    StatusSource source = StatusSource::Connection;
    Stage stage = Stage::Idle;
    // For layer lines: NOTIFY_STATE_CHANGE (code = new state, detail = old state) or
    // NOTIFY_LAYER_STATUS (the layer's code and, where it is a number, its detail); -1 for the
    // connection's own lines.
    int kind = -1;
    int code = 0;
    long long detail = 0;
    std::string text;  // the line, as the desktop client words it
    std::chrono::steady_clock::time_point time;
};

// The server certificate put to the owner because it could not be trusted by the settings.
struct CertificateInfo {
    std::string host;     // the destination it was presented for
    std::string subject;  // "CN=localhost, O=Lab Peers AS, C=NO, ..."
    std::string issuer;
    std::string notBefore;  // "2026-01-31 23:59:59 GMT"
    std::string notAfter;
    std::string sha1;    // colon-separated upper-case hex
    std::string sha256;  // the same for the SHA-256 digest
    int verifyResult = 0;
    std::string reason;  // the verification result in OpenSSL's words ("hostname mismatch")
    CertificateData record;
};

// The owner's answer to a certificate question. Answer inside the callback, or keep a copy and
// answer later (from any thread); the first answer counts. When the last copy goes away
// unanswered, the certificate is refused.
class CertificateAnswer {
public:
    void Accept() const;
    void Reject() const;
    bool Answered() const;

private:
    friend class detail::ChainSocket;
    explicit CertificateAnswer(std::shared_ptr<detail::AnswerTicket> ticket);
    std::shared_ptr<detail::AnswerTicket> m_ticket;
};

class Connection {
    std::shared_ptr<detail::ChainSocket> m_core;  // first: the handlers below live in it

public:
    Connection();
    // Closes without callbacks. Safe inside any of this connection's callbacks.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Handlers; set them before Open (they may be changed at any time on the connection's
    // thread). None is required: without onCertificate, untrusted certificates are refused.
    std::function<void(const StatusEvent&)>& onStatus;
    std::function<void()>& onConnected;  // the whole chain is up (TLS session ready, if any)
    std::function<void(std::string_view)>& onData;
    std::function<void()>& onDrained;                // everything passed to Send has been handed on
    std::function<void(std::error_code)>& onClosed;  // 0: orderly end; else the reason
    std::function<void(const CertificateInfo&, CertificateAnswer)>& onCertificate;
    std::function<void(const Error&)>& onError;

    // Starts connecting. False when already open (the attempt in progress goes on); every
    // other problem, a chain that cannot be used included, is reported through onError.
    bool Open(const Chain& chain);
    // Queues bytes for the server; false (nothing queued) unless connected and not shut down.
    bool Send(std::string_view data);
    // Bytes queued and not yet taken by the connection.
    std::size_t Pending() const;
    // Ends the sending direction once everything queued has been handed on.
    void ShutdownSend();
    // Closes at once, without callbacks; the connection may be opened again.
    void Close();

    Stage GetStage() const;
    bool IsOpen() const;
    const Chain& GetChain() const;
};

}  // namespace tavrel
#pragma GCC visibility pop
