// The layer notifications of a chain: one status line for each, in the desktop client's words,
// and what they mean for the attempt.
#include <cstring>

#include "tavrel/ChainSocket.h"
#include "tavrel/EntryWindow.h"
#include "tavrel/StatusText.h"

namespace tavrel::detail {

namespace {

// A layer's text; it may hold anything the peer sent, so it is cut at a sane length.
std::string DetailText(std::intptr_t detail)
{
    // Null yields an empty string. The length is bounded by strnlen, so at most 4096 bytes are
    // read and a 5000-byte text loses its last 904.
    const char* text = reinterpret_cast<const char*>(detail);
    return text ? std::string(text, strnlen(text, 4096)) : std::string();
}

}  // namespace

void ChainSocket::Line(StatusSource source, int kind, int code, long long detail, std::string text)
{
    // After Detach, or with no status handler set, the line is dropped without building an event.
    if (m_detached || !handlers.status)
        return;
    StatusEvent event;
    event.source = source;
    // The stage is read at the moment of the call, so a caller that moves m_stage must do it
    // before the line for the event to show the new one.
    event.stage = m_stage;
    event.kind = kind;
    event.code = code;
    event.detail = detail;
    event.text = std::move(text);
    event.time = std::chrono::steady_clock::now();
    handlers.status(event);
}

void ChainSocket::OwnLine(const char* text)
{
    // Kind -1 marks a line that no layer notification stands behind.
    Line(StatusSource::Connection, -1, 0, 0, text);
}

int ChainSocket::OnLayerNotification(CSocketLayer* layer, int kind, int code, std::intptr_t detail)
{
    // The scope raises the handler depth, so if the owner closes from a status line, Shut hands
    // the layers to the queue instead of deleting the one that is calling here.
    HandlerScope scope(*this);
    if (kind == NOTIFY_STATE_CHANGE)
        return OnStateChange(layer, code, static_cast<int>(detail));
    if (kind != NOTIFY_LAYER_STATUS || !layer)
        return 1;
    if (layer == m_proxy.get()) {
        OnProxyStatus(code, detail);
        return 1;
    }
    if (layer == m_ssl.get())
        return OnSslStatus(code, detail);
    return 1;
}

int ChainSocket::OnStateChange(CSocketLayer* layer, int newState, int oldState)
{
    // Whatever is not this chain's proxy layer, a null layer included, is reported under the TLS
    // layer's name.
    const bool proxy = layer && layer == m_proxy.get();
    // The TCP connection to the proxy is up: its handshake runs now.
    if (proxy && newState == LAYER_CONNECTED && m_stage == Stage::Connecting &&
        m_proxy->GetHandshakeKind() != HANDSHAKE_NONE) {
        // Set ahead of the status line below, so that the event already carries Stage::Proxy.
        m_stage = Stage::Proxy;
    }
    const std::string name = proxy ? kProxyLayerName : kSslLayerName;
    Line(proxy ? StatusSource::Proxy : StatusSource::Tls, NOTIFY_STATE_CHANGE, newState, oldState,
         StateChangeLine(name, oldState, newState));
    return 1;
}

void ChainSocket::OnProxyStatus(int code, std::intptr_t detail)
{
    // The first status sticks, because FailAtConnect and FailAtOnConnect choose the failure class
    // from it: PROXY_ERR_AUTH_FAILED followed by PROXY_ERR_NO_CONNECTION stays an authentication
    // failure. Only a bind address status gives way to a later one.
    if (m_proxyStatus == 0 || m_proxyStatus == PROXY_STATUS_BIND_ADDRESS)
        m_proxyStatus = code;
    Line(StatusSource::Proxy, NOTIFY_LAYER_STATUS, code, 0, ProxyStatusLine(code));
    if (code == PROXY_ERR_REQUEST_FAILED && detail != 0) {
        // Kept beyond its own status line because ProxyRefusal appends it to the error message and
        // Fail copies it into the report.
        m_proxyReply = DetailText(detail);
        Line(StatusSource::Proxy, NOTIFY_LAYER_STATUS, code, 0, m_proxyReply);
    }
}

int ChainSocket::OnSslStatus(int code, std::intptr_t detail)
{
    switch (code) {
        case SSL_NOTIFY_INFO:
            if (detail == SSLINFO_SESSION_READY) {
                Line(StatusSource::Tls, NOTIFY_LAYER_STATUS, code, detail, kLineSslEstablished);
                ReportConnectedLater();
            }
            return 1;
        case SSL_NOTIFY_FAILURE:
            // A failure without a line of its own is still passed to OnSslFailure.
            if (const char* text = SslFailureLine(static_cast<int>(detail)))
                Line(StatusSource::Tls, NOTIFY_LAYER_STATUS, code, detail, text);
            OnSslFailure(static_cast<int>(detail));
            return 1;
        case SSL_NOTIFY_VERIFY_CERT:
            // The one notification whose return value is a decision, taken by DecideCertificate;
            // the other branches return a fixed 1.
            return DecideCertificate(static_cast<int>(detail));
        case SSL_NOTIFY_ALERT_TEXT:
            // Remembered as the reason that OnSslFailure and ConfigureTls add to their messages.
            m_lastAlert = DetailText(detail);
            Line(StatusSource::Tls, NOTIFY_LAYER_STATUS, code, 0, m_lastAlert);
            return 1;
        case SSL_NOTIFY_TRACE_TEXT:
            Line(StatusSource::Tls, NOTIFY_LAYER_STATUS, code, 0, DetailText(detail));
            return 1;
        default:
            return 1;
    }
}

// The layer is inside OpenSSL here: the owner hears of the session from the queue, so that what
// it sends goes through the layer after OpenSSL has returned.
void ChainSocket::ReportConnectedLater()
{
    std::weak_ptr<ChainSocket> weak = weak_from_this();
    // The task may run after a close and a new Open; both raise m_attempt, so a stale task sees a
    // different number and does nothing.
    const int attempt = m_attempt;
    PostTask(m_window, [weak, attempt] {
        const std::shared_ptr<ChainSocket> socket = weak.lock();
        // Requiring Stage::Tls also keeps a second session-ready notice from calling the connected
        // handler again, since ReportConnected has moved the stage on.
        if (socket && socket->m_attempt == attempt && !socket->m_finished &&
            socket->m_stage == Stage::Tls) {
            HandlerScope scope(*socket);
            socket->ReportConnected();
        }
    });
}

// The layer may still be inside OpenSSL: the chain is closed from the queue, after it returns.
void ChainSocket::OnSslFailure(int detail)
{
    if (m_finished)
        return;
    // Once connected, the end goes to the closed handler through FinishClosed, not to the error
    // handler. m_finished stays false until the task runs, so a close that comes first wins.
    if (m_stage == Stage::Connected) {
        std::weak_ptr<ChainSocket> weak = weak_from_this();
        const int attempt = m_attempt;
        PostTask(m_window, [weak, attempt] {
            const std::shared_ptr<ChainSocket> socket = weak.lock();
            if (socket && socket->m_attempt == attempt && !socket->m_finished) {
                HandlerScope scope(*socket);
                socket->FinishClosed(win::WSAECONNABORTED);
            }
        });
        return;
    }
    if (detail == SSLFAIL_CERT_REFUSED) {
        std::string message = "certificate of " + Destination() + " not trusted";
        if (m_pinMismatch)
            message += ": it is not the pinned certificate";
        // Zero means there is no verify error to quote.
        if (m_verifyResult != 0)
            message += " (verify result " + std::to_string(m_verifyResult) + ")";
        FailLater(Failure::CertificateRejected, win::WSAECONNABORTED, message);
        return;
    }
    std::string message = "TLS handshake with " + Destination() + " failed";
    if (detail == SSLFAIL_LIBRARY_MISSING)
        message = "the TLS library (libssl.so.3, libcrypto.so.3) could not be loaded";
    else if (detail == SSLFAIL_LIBRARY_INIT)
        message = "TLS could not be initialised";
    else if (detail == SSLFAIL_TRUST_UNAVAILABLE)
        message = m_chain.tls.trust == Trust::System
                      ? "the system's CA certificates could not be loaded"
                      : "the CA certificates in " + m_chain.tls.trustPath + " could not be loaded";
    else if (!m_lastAlert.empty())
        message += ": " + m_lastAlert;
    // FailLater sets m_finished at once, so when this runs inside StartClientSession, the general
    // failure that ConfigureTls raises afterwards is ignored and this wording is the one reported.
    FailLater(Failure::TlsFailed, win::WSAECONNABORTED, message);
}

}  // namespace tavrel::detail
