// How an attempt that never got connected is classed and worded.
#include "tavrel/ChainSocket.h"
#include "tavrel/EntryWindow.h"

namespace tavrel::detail {

namespace {

bool IsLookupError(int error)
{
    return error >= win::WSAHOST_NOT_FOUND && error <= win::WSANO_DATA;
}

bool IsName(const std::string& host)
{
    return win::inet_addr(host.c_str()) == win::INADDR_NONE;
}

std::string Words(int error)
{
    return make_winsock_error(error).message() + " (" + std::to_string(error) + ")";
}

// The words of a look-up error that Connect returned. The look-ups below the chain report theirs
// through OnConnect (FailAtOnConnect); WSAEINVAL for a name comes only from a look-up that could
// not start.
std::string LookupWords(int error)
{
    if (error == win::WSAEINVAL)
        return "name has no address (" + std::to_string(error) + ")";
    return Words(error);
}

}  // namespace

std::string ChainSocket::Destination() const
{
    return HostBesidePort(m_chain.host) + " port " + std::to_string(m_chain.port);
}

std::string ChainSocket::ProxyName() const
{
    return std::string(ProxyKindName(m_chain.proxy.kind)) + " proxy " +
           HostBesidePort(m_chain.proxy.host) + ":" + std::to_string(m_chain.proxy.port);
}

std::string ChainSocket::ProxyRefusal() const
{
    std::string text = ProxyName() + " refused the connection to " + Destination();
    switch (m_proxyStatus) {
        case PROXY_ERR_AUTH_REQUIRED:
            return text + ": authentication required";
        case PROXY_ERR_AUTH_FAILED:
            return text + ": authentication failed";
        case PROXY_ERR_AUTH_TYPE_UNKNOWN:
            return text + ": no authentication method in common";
        default:
            break;
    }
    return m_proxyReply.empty() ? text : text + ": " + m_proxyReply;
}

// Connect returned at once with an error: nothing was sent anywhere.
void ChainSocket::FailAtConnect(int error)
{
    const bool viaProxy = m_chain.proxy.kind != ProxyKind::None;
    if (m_proxyStatus == PROXY_ERR_CANT_RESOLVE_HOST) {
        FailLater(Failure::HostNotResolved, error,
                  "could not resolve host " + m_chain.host + " (SOCKS4 carries no names)");
    } else if (m_proxyStatus == PROXY_ERR_REQUEST_FAILED) {
        FailLater(Failure::InvalidChain, error,
                  "the destination cannot be sent to the " + ProxyName() + ": " + Words(error));
    } else if (viaProxy) {
        const bool unresolved =
            IsLookupError(error) || (error == win::WSAEINVAL && IsName(m_chain.proxy.host));
        FailLater(unresolved ? Failure::ProxyNotResolved : Failure::ConnectFailed, error,
                  unresolved
                      ? "could not resolve proxy " + m_chain.proxy.host + ": " + LookupWords(error)
                      : "connect to proxy " + HostBesidePort(m_chain.proxy.host) + " port " +
                            std::to_string(m_chain.proxy.port) + ": " + Words(error));
    } else {
        const bool unresolved =
            IsLookupError(error) || (error == win::WSAEINVAL && IsName(m_chain.host));
        FailLater(unresolved ? Failure::HostNotResolved : Failure::ConnectFailed, error,
                  unresolved ? "could not resolve host " + m_chain.host + ": " + LookupWords(error)
                             : "connect to " + Destination() + ": " + Words(error));
    }
}

// OnConnect with an error: the TCP connection, a look-up or the proxy handshake failed.
void ChainSocket::FailAtOnConnect(int error)
{
    const bool viaProxy = m_chain.proxy.kind != ProxyKind::None;
    if (error == win::WSAETIMEDOUT) {
        Fail(Failure::TimedOut, error, TimeoutMessage());
    } else if (m_proxyStatus == PROXY_ERR_CANT_RESOLVE_HOST) {
        // The proxy layer's own look-up of the name, which SOCKS4 would have had to send.
        Fail(Failure::HostNotResolved, error,
             "could not resolve host " + m_chain.host + " (SOCKS4 carries no names)");
    } else if (viaProxy && m_proxyStatus != 0 && m_proxyStatus != PROXY_ERR_NO_CONNECTION) {
        Fail(Failure::ProxyRefused, error, ProxyRefusal());
    } else if (viaProxy) {
        const bool unresolved = IsLookupError(error);
        Fail(unresolved ? Failure::ProxyNotResolved : Failure::ConnectFailed, error,
             (unresolved ? "could not resolve proxy " + m_chain.proxy.host
                         : "connect to proxy " + HostBesidePort(m_chain.proxy.host) + " port " +
                               std::to_string(m_chain.proxy.port)) +
                 ": " + Words(error));
    } else if (IsLookupError(error)) {
        Fail(Failure::HostNotResolved, error,
             "could not resolve host " + m_chain.host + ": " + Words(error));
    } else {
        Fail(Failure::ConnectFailed, error, "connect to " + Destination() + ": " + Words(error));
    }
}

// The chain's clock ran out, or, before it could (or without one), the system gave up on the
// TCP connect.
std::string ChainSocket::TimeoutMessage() const
{
    const std::string text = "connection to " + Destination() + " timed out";
    const long long timeout = m_chain.connectTimeout.count();
    if (timeout <= 0 || std::chrono::steady_clock::now() - m_connectStart < m_chain.connectTimeout)
        return text;
    return text + " after " + std::to_string(timeout) + " ms";
}

// Decided now, reported from the queue: never from inside Open or a layer's own call.
void ChainSocket::FailLater(Failure failure, int error, std::string message)
{
    if (m_finished)
        return;
    m_finished = true;
    std::weak_ptr<ChainSocket> weak = weak_from_this();
    const int attempt = m_attempt;
    PostTask(m_window, [weak, attempt, failure, error, message = std::move(message)]() mutable {
        const std::shared_ptr<ChainSocket> socket = weak.lock();
        if (!socket || socket->m_attempt != attempt || socket->m_detached)
            return;
        HandlerScope scope(*socket);
        socket->m_finished = false;
        socket->Fail(failure, error, std::move(message));
    });
}

void ChainSocket::Fail(Failure failure, int error, std::string message)
{
    if (m_finished)
        return;
    Error report;
    report.failure = failure;
    report.code = make_winsock_error(error);
    report.message = std::move(message);
    report.proxyStatus = m_proxyStatus;
    report.proxyReply = m_proxyReply;
    report.proxyRefusalCode = m_proxy ? m_proxy->GetRefusalCode() : 0;
    report.stage = m_stage;
    Shut();
    if (!m_detached && handlers.error)
        handlers.error(report);
}

}  // namespace tavrel::detail
