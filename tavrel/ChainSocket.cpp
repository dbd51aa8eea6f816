#include "tavrel/ChainSocket.h"

#include <algorithm>
#include <limits>

#include "tavrel/EntryWindow.h"
#include "tavrel/StatusText.h"

namespace tavrel::detail {

namespace {

constexpr int kReadChunk = 16384;
// Bytes one read event hands on before it yields to the loop; what is left is announced again.
constexpr std::size_t kReadBudget = 256 * 1024;

int ToProxyType(ProxyKind kind)
{
    switch (kind) {
        case ProxyKind::None:
            return PROXY_NONE;
        case ProxyKind::Socks4:
            return PROXY_SOCKS4;
        case ProxyKind::Socks4a:
            return PROXY_SOCKS4A;
        case ProxyKind::Socks5:
            return PROXY_SOCKS5;
        case ProxyKind::Http:
            return PROXY_HTTP11;
    }
    return PROXY_NONE;
}

// Layers still on the stack (they called their owner) are deleted once the queue has moved on.
template <typename Layer>
void Retire(std::unique_ptr<Layer>& layer, bool inHandler)
{
    if (!layer)
        return;
    if (inHandler)
        ReleaseLater(std::shared_ptr<Layer>(std::move(layer)));
    layer.reset();
}

}  // namespace

ChainSocket::HandlerScope::HandlerScope(ChainSocket& socket)
    : m_socket(socket), m_self(socket.weak_from_this().lock())
{
    ++m_socket.m_handlerDepth;
}

ChainSocket::HandlerScope::~HandlerScope()
{
    --m_socket.m_handlerDepth;
    if (m_self && m_self.use_count() == 1)
        ReleaseLater(std::move(m_self));
}

ChainSocket::ChainSocket() = default;

ChainSocket::~ChainSocket()
{
    m_detached = true;
    Close();
}

bool ChainSocket::Open(const Chain& chain)
{
    if (IsOpen())
        return false;
    Shut();
    ++m_attempt;
    m_chain = chain;
    m_stage = Stage::Connecting;
    m_finished = false;
    m_proxyStatus = 0;
    m_proxyReply.clear();
    m_lastAlert.clear();
    m_verifyResult = 0;
    m_pinMismatch = false;
    m_sendBuffer.clear();
    m_sendStart = 0;
    m_shutdownRequested = false;
    m_shutdownDone = false;
    m_window = EntryWindowOfThisThread();
    const std::string why = CheckChain(chain);
    if (!why.empty()) {
        FailLater(Failure::InvalidChain, win::WSAEINVAL, why);
        return true;
    }
    HandlerScope scope(*this);
    // The owner may close or drop the connection from a status line of any step.
    const int attempt = m_attempt;
    if (BuildChain() && attempt == m_attempt && !m_finished)
        StartConnect();
    return true;
}

bool ChainSocket::BuildChain()
{
    m_proxy = std::make_unique<CProxyLayer>();
    m_ssl = std::make_unique<CSslLayer>();
    if (m_chain.tls.enabled)
        AttachLayer(m_ssl.get());
    const ProxySettings& proxy = m_chain.proxy;
    if (proxy.kind != ProxyKind::None) {
        const int type = ToProxyType(proxy.kind);
        if (proxy.user.empty()) {
            m_proxy->ConfigureProxy(type, proxy.host.c_str(), proxy.port);
        } else {
            m_proxy->ConfigureProxy(type, proxy.host.c_str(), proxy.port, proxy.user.c_str(),
                                    proxy.password.c_str());
        }
        m_proxy->SetResolveThroughProxy(proxy.resolveThroughProxy);
        AttachLayer(m_proxy.get());
    }
    const int attempt = m_attempt;
    if (!Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, nullptr)) {
        const int error = GetLastSocketError();
        FailLater(Failure::ConnectFailed, error, "cannot create a socket");
        return false;
    }
    if (attempt != m_attempt || m_finished)
        return false;
    return !m_chain.tls.enabled || ConfigureTls();
}

bool ChainSocket::ConfigureTls()
{
    // A session that cannot start would leave the layer transparent: the bytes would travel in
    // the clear. Its failure line has been reported already.
    const int attempt = m_attempt;
    // CheckChain has refused settings the layer would not take.
    m_ssl->SetClientSettings(LayerSettings(m_chain));
    if (m_ssl->StartClientSession())
        return true;
    if (attempt != m_attempt)
        return false;
    FailLater(Failure::TlsFailed, win::WSAECONNABORTED,
              "TLS could not be set up" + (m_lastAlert.empty() ? "" : ": " + m_lastAlert));
    return false;
}

void ChainSocket::StartConnect()
{
    // The socket's own clock covers the look-up, the TCP connect and every handshake, and stands
    // still while the TLS layer waits for a certificate answer.
    const long long timeout = m_chain.connectTimeout.count();
    SetConnectTimeout(static_cast<unsigned int>(
        std::clamp<long long>(timeout, 0, std::numeric_limits<unsigned int>::max())));
    m_connectStart = std::chrono::steady_clock::now();
    const int attempt = m_attempt;
    const BOOL started = Connect(m_chain.host.c_str(), m_chain.port);
    const int error = GetLastSocketError();
    if (attempt != m_attempt || m_finished)
        return;
    if (started || error == win::WSAEWOULDBLOCK) {
        OwnLine(kLineConnecting);
        return;
    }
    OwnLine(m_chain.proxy.kind != ProxyKind::None ? kLineCantConnectProxy : kLineCantConnectServer);
    FailAtConnect(error);
}

bool ChainSocket::QueueSend(std::string_view data)
{
    if (m_stage != Stage::Connected || m_shutdownRequested)
        return false;
    if (m_sendStart == m_sendBuffer.size()) {
        m_sendBuffer.clear();
        m_sendStart = 0;
    }
    m_sendBuffer.append(data);
    HandlerScope scope(*this);
    FlushSendBuffer();
    return true;
}

void ChainSocket::ShutdownSend()
{
    if (m_stage != Stage::Connected || m_shutdownRequested)
        return;
    m_shutdownRequested = true;
    HandlerScope scope(*this);
    FlushSendBuffer();
}

// Hands on what the chain takes; true while the connection stays usable.
bool ChainSocket::FlushSendBuffer()
{
    const bool hadPending = Pending() > 0;
    while (Pending() > 0) {
        const std::size_t chunk = std::min<std::size_t>(Pending(), 1 << 20);
        const int sent =
            CLayeredSocket::Send(m_sendBuffer.data() + m_sendStart, static_cast<int>(chunk), 0);
        if (sent == win::SOCKET_ERROR) {
            const int error = GetLastSocketError();
            if (error == win::WSAEWOULDBLOCK)
                return true;  // the chain announces room with FD_WRITE
            FinishClosed(error);
            return false;
        }
        m_sendStart += static_cast<std::size_t>(sent);
    }
    m_sendBuffer.clear();
    m_sendStart = 0;
    if (m_shutdownRequested && !m_shutdownDone) {
        m_shutdownDone = true;
        ShutDown(win::SD_SEND);
    }
    if (hadPending && !m_detached && handlers.drained)
        handlers.drained();
    return true;
}

void ChainSocket::Shut()
{
    Close();
    Retire(m_ssl, InHandler());
    Retire(m_proxy, InHandler());
    if (IsOpen())
        m_stage = Stage::Closed;
    m_finished = true;
}

void ChainSocket::CloseByOwner()
{
    ++m_attempt;
    Shut();
}

void ChainSocket::Detach()
{
    m_detached = true;
    CloseByOwner();
}

void ChainSocket::ReportConnected()
{
    m_stage = Stage::Connected;
    if (!m_detached && handlers.connected)
        handlers.connected();
}

void ChainSocket::OnConnect(int errorCode)
{
    HandlerScope scope(*this);
    if (m_finished)
        return;
    // With TLS the connect timeout may come after the OnConnect(0) of the TCP connection (or the
    // proxy's tunnel), while the handshake runs.
    if (errorCode != 0) {
        if (errorCode == win::WSAETIMEDOUT)
            OwnLine(kLineTimedOut);
        OwnLine(kLineCouldNotConnect);
        FailAtOnConnect(errorCode);
        return;
    }
    OwnLine(kLineConnected);
    if (m_chain.tls.enabled)
        m_stage = Stage::Tls;
    else
        ReportConnected();
}

void ChainSocket::OnReceive(int errorCode)
{
    HandlerScope scope(*this);
    if (m_finished)
        return;
    if (errorCode != 0) {
        FinishClosed(errorCode);
        return;
    }
    ReadAvailable(kReadBudget);
}

// Reads and hands on up to `budget` bytes; false once the connection has ended (or its owner
// closed it from the data handler).
bool ChainSocket::ReadAvailable(std::size_t budget)
{
    char buffer[kReadChunk];
    const int attempt = m_attempt;
    std::size_t handed = 0;
    while (handed < budget) {
        const int received = Receive(buffer, kReadChunk, 0);
        if (received > 0) {
            handed += static_cast<std::size_t>(received);
            if (!m_detached && handlers.data)
                handlers.data(std::string_view(buffer, static_cast<std::size_t>(received)));
            if (m_finished || m_attempt != attempt)
                return false;
            continue;
        }
        const int error = received == 0 ? 0 : GetLastSocketError();
        if (received < 0 && error == win::WSAEWOULDBLOCK)
            return true;
        FinishClosed(error);
        return false;
    }
    return true;
}

void ChainSocket::OnSend(int errorCode)
{
    HandlerScope scope(*this);
    if (m_finished || m_stage != Stage::Connected)
        return;
    if (errorCode != 0) {
        FinishClosed(errorCode);
        return;
    }
    FlushSendBuffer();
}

void ChainSocket::OnClose(int errorCode)
{
    HandlerScope scope(*this);
    if (m_finished)
        return;
    if (m_stage != Stage::Connected) {
        Fail(m_stage == Stage::Tls ? Failure::TlsFailed : Failure::ConnectFailed,
             errorCode != 0 ? errorCode : win::WSAECONNABORTED,
             "connection to " + Destination() + " closed during the " +
                 (m_stage == Stage::Tls ? "TLS handshake" : "connect"));
        return;
    }
    // Whatever arrived before the close is handed on first.
    if (errorCode == 0 && !ReadAvailable(static_cast<std::size_t>(-1)))
        return;
    FinishClosed(errorCode);
}

void ChainSocket::FinishClosed(int errorCode)
{
    if (m_finished)
        return;
    if (m_stage != Stage::Connected) {
        Fail(Failure::ConnectFailed, errorCode != 0 ? errorCode : win::WSAECONNABORTED,
             "connection to " + Destination() + " ended before it was set up");
        return;
    }
    Shut();
    if (!m_detached && handlers.closed)
        handlers.closed(errorCode != 0 ? make_winsock_error(errorCode) : std::error_code());
}

}  // namespace tavrel::detail
