// The socket behind a tavrel::Connection: a CLayeredSocket that owns its proxy and TLS layers,
// builds the chain from the description, and turns every event and layer notification into the
// Connection's callbacks and status lines. Internal.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/ProxyLayer.h"
#include "socket/LayeredSocket.h"
#include "ssl/SslLayer.h"
#include "tavrel/Connection.h"

namespace tavrel::detail {

using Sha256Digest = std::array<unsigned char, 32>;

// A SHA-256 fingerprint as TlsSettings::pinnedSha256 gives it: 64 hex digits, colons allowed
// between the pairs. False (out untouched) for anything else.
bool ReadSha256Fingerprint(const std::string& text, Sha256Digest& out);
// The host as it stands beside a port in a message: an IPv6 address in brackets (kept as given when
// it has them already), anything else as it is.
std::string HostBesidePort(const std::string& host);
// What the TLS layer is set up with for the chain: the server name (the destination host unless
// one is given), the name check, the trust setting (none with a pinned certificate).
SslClientSettings LayerSettings(const Chain& chain);

struct Handlers {
    std::function<void(const StatusEvent&)> status;
    std::function<void()> connected;
    std::function<void(std::string_view)> data;
    std::function<void()> drained;
    std::function<void(std::error_code)> closed;
    std::function<void(const CertificateInfo&, CertificateAnswer)> certificate;
    std::function<void(const Error&)> error;
};

// One certificate question; shared by the copies of its CertificateAnswer, which may answer
// from any thread.
struct AnswerTicket {
    enum State { Open, Accepted, Rejected };

    std::weak_ptr<ChainSocket> socket;
    win::HWND window = nullptr;  // the socket's thread
    int notificationId = 0;
    int attempt = 0;  // the socket's attempt it belongs to

    ~AnswerTicket();
    // The first answer counts: read by the socket when the owner's callback returns, or, once
    // deferred, handed to the socket's thread.
    void Answer(bool accept);
    // After the owner's callback: the answer given meanwhile, or Open, and from then on the TLS
    // layer waits for ReplyToNotification.
    State Defer();
    State Current() const;

private:
    mutable std::mutex m_mutex;
    State m_state = Open;
    bool m_deferred = false;
};

class ChainSocket : public CLayeredSocket, public std::enable_shared_from_this<ChainSocket> {
public:
    ChainSocket();
    ~ChainSocket() override;

    Handlers handlers;

    bool Open(const Chain& chain);
    bool QueueSend(std::string_view data);
    std::size_t Pending() const { return m_sendBuffer.size() - m_sendStart; }
    void ShutdownSend();
    // The owner closes: no callback of this attempt from now on.
    void CloseByOwner();
    // The owner is gone: no callback from now on.
    void Detach();
    // True while one of this socket's handlers is on the stack.
    bool InHandler() const { return m_handlerDepth > 0; }
    Stage GetStage() const { return m_stage; }
    bool IsOpen() const { return m_stage != Stage::Idle && m_stage != Stage::Closed; }
    const Chain& GetChain() const { return m_chain; }

    // A late certificate answer, on this socket's thread.
    void ReplyToCertificate(int attempt, int notificationId, bool accept);

    void OnConnect(int errorCode) override;
    void OnReceive(int errorCode) override;
    void OnSend(int errorCode) override;
    void OnClose(int errorCode) override;
    int OnLayerNotification(CSocketLayer* layer, int kind, int code, std::intptr_t detail) override;

private:
    // Counts this socket's handlers on the stack and keeps the socket alive through them; when
    // the owner let go meanwhile, the last reference is handed to the queue instead of being
    // dropped inside code of the socket's own layers.
    class HandlerScope {
    public:
        explicit HandlerScope(ChainSocket& socket);
        ~HandlerScope();
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;

    private:
        ChainSocket& m_socket;
        std::shared_ptr<ChainSocket> m_self;
    };

    // Building the chain (ChainSocket.cpp).
    bool BuildChain();
    bool ConfigureTls();
    void StartConnect();

    // Events.
    void ReportConnected();
    bool ReadAvailable(std::size_t budget);
    bool FlushSendBuffer();
    // Closes the chain; the object stays usable for another Open.
    void Shut();
    void FinishClosed(int errorCode);

    // Status lines and notifications (ChainStatus.cpp).
    void Line(StatusSource source, int kind, int code, long long detail, std::string text);
    void OwnLine(const char* text);
    int OnStateChange(CSocketLayer* layer, int newState, int oldState);
    void OnProxyStatus(int code, std::intptr_t detail);
    int OnSslStatus(int code, std::intptr_t detail);
    void OnSslFailure(int detail);
    void ReportConnectedLater();

    // Failures (ChainFailure.cpp): the class and words of an attempt that never connected.
    void FailAtConnect(int errorCode);
    void FailAtOnConnect(int errorCode);
    void FailLater(Failure failure, int errorCode, std::string message);
    void Fail(Failure failure, int errorCode, std::string message);
    std::string TimeoutMessage() const;
    std::string Destination() const;
    std::string ProxyName() const;
    std::string ProxyRefusal() const;

    // The certificate question (ChainCertificate.cpp).
    enum class Verdict { Accept, RefusePin, Ask };
    int DecideCertificate(int verifyResult);
    Verdict DecideBySettings(const CertificateData& record) const;
    bool AcceptedBySettings(const CertificateData& record) const;

    Chain m_chain;
    std::unique_ptr<CProxyLayer> m_proxy;
    std::unique_ptr<CSslLayer> m_ssl;
    win::HWND m_window = nullptr;
    Stage m_stage = Stage::Idle;
    bool m_detached = false;
    bool m_finished = false;  // the terminal callback has been decided
    int m_attempt = 0;
    std::chrono::steady_clock::time_point m_connectStart{};
    int m_handlerDepth = 0;
    int m_proxyStatus = 0;
    std::string m_proxyReply;
    std::string m_lastAlert;
    int m_verifyResult = 0;
    bool m_pinMismatch = false;  // the certificate was refused for not being the pinned one
    std::string m_sendBuffer;
    std::size_t m_sendStart = 0;
    bool m_shutdownRequested = false;
    bool m_shutdownDone = false;
};

}  // namespace tavrel::detail
