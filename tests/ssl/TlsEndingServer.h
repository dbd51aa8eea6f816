// A TLS server of the test's own OpenSSL link that ends its one connection in a chosen way at a
// chosen point: the peer for the endings `openssl s_server` cannot be told to make (a reset
// after so many bytes, an end in the middle of its first flight, a close alert without a FIN).
// It runs on its own thread on a free 127.0.0.1 port, with blocking calls bounded by poll
// time-outs; the destructor stops it and joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/common/PosixLoopback.h"

typedef struct ssl_st SSL;

namespace tavrel::test {

class TlsEndingServer {
public:
    enum class Point {
        BeforeHello,     // ends right after accepting, before the ClientHello
        AfterHello,      // reads the ClientHello and ends without an answer
        InFlight,        // sends flightBytes of its first flight, then ends
        AfterHandshake,  // completes the handshake, sends `send`, then ends
    };
    enum class Ending {
        CloseNotifyThenFin,   // close alert, FIN, then waits for the client's close
        CloseNotifyThenWait,  // close alert, then waits for the client's close before its FIN
        Fin,                  // FIN without a close alert
        Reset,                // abortive close: the client sees a reset
        AfterClientEnds,      // reads until the client ends first (an upload), after `send`
        ResetWhileReading,    // reads resetAfterBytes of an upload, then resets
    };
    struct Script {
        Point point = Point::AfterHandshake;
        Ending ending = Ending::Fin;
        std::size_t flightBytes = 0;      // InFlight
        std::string send{};               // AfterHandshake: sent before the end
        std::size_t resetAfterBytes = 0;  // ResetWhileReading
        // TLS 1.3: `send` goes out right behind the server's Finished, before the client's
        // (0.5-RTT data), so it can arrive together with the end of the handshake.
        bool beforeClientFinished = false;
    };

    explicit TlsEndingServer(Script script);
    ~TlsEndingServer();
    TlsEndingServer(const TlsEndingServer&) = delete;
    TlsEndingServer& operator=(const TlsEndingServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // The script has run to its end (the connection is closed on the server's side).
    bool Done() const { return m_done.load(); }
    // Everything of `send` has been handed to the system.
    bool Sent() const { return m_sent.load(); }
    // The server has ended (or, for AfterClientEnds, the client has).
    bool Ended() const { return m_ended.load(); }
    // Plaintext the client sent.
    std::string Received() const;
    // AfterClientEnds: how the client's side ended: a FIN after everything (true), or a reset.
    bool ClientEndedInOrder() const { return m_clientEndedInOrder.load(); }
    std::string Error() const;

private:
    void Run();
    bool Handshake(SSL* ssl, int fd);
    bool SendBeforeClientFinished(SSL* ssl, int fd);
    bool SendFlight(SSL* ssl, int fd, std::size_t limit);
    bool SendPlaintext(SSL* ssl, int fd, const std::string& bytes);
    void ReadUntilClientEnds(SSL* ssl, int fd);
    void End(SSL* ssl, int fd);
    // Reads what the socket has into the SSL object's input; false at the end or on error.
    bool ReadInto(SSL* ssl, int fd, int timeoutMs);
    void WaitForClientClose(int fd);
    void Fail(const std::string& why);

    Script m_script;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    WakePipe m_wake;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_sent{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_clientEndedInOrder{false};
    mutable std::mutex m_mutex;
    std::string m_received;
    std::string m_error;
    std::thread m_thread;
};

}  // namespace tavrel::test
