// The proxy layer's frame: settings, interception of the socket operations, and the shared
// completion and failure of every handshake. The protocol steps are in SocksNegotiation.cpp and
// HttpConnectNegotiation.cpp.
#include "proxy/ProxyLayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "socket/LayeredSocket.h"

namespace tavrel {

using win::WSAGetLastError;
using win::WSASetLastError;

namespace {

constexpr int kSocks5FieldMax = 255;  // SOCKS5 length bytes

std::optional<std::string> CopyText(const char* text)
{
    if (!text)
        return std::nullopt;
    return std::string(text);
}

std::string DottedAddress(std::uint32_t address)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

CProxyLayer::CProxyLayer()
    : m_replyLength(0),
      m_replyCount(0),
      m_step(0),
      m_handshake(HANDSHAKE_NONE),
      m_destPort(0),
      m_destAddress(0),
      m_type(PROXY_NONE),
      m_proxyPort(0),
      m_useCredentials(FALSE),
      m_tunnelOpened(false)
{
}

CProxyLayer::~CProxyLayer()
{
    WipeSecret(m_password);
}

void CProxyLayer::WipeSecret(std::optional<std::string>& secret)
{
    // The password should not linger in freed heap memory.
    if (secret && !secret->empty()) {
        volatile char* p = secret->data();
        for (std::size_t i = 0; i < secret->size(); ++i)
            p[i] = 0;
    }
    secret.reset();
}

// --- Settings ------------------------------------------------------------------------------------

void CProxyLayer::ConfigureProxy(int type)
{
    m_type = type;
}

void CProxyLayer::ConfigureProxy(int type, const char* host, int port)
{
    WipeSecret(m_password);
    m_user.reset();
    m_type = type;
    m_proxyHost = CopyText(host);
    m_proxyPort = port;
    m_useCredentials = FALSE;
}

void CProxyLayer::ConfigureProxy(int type, const char* host, int port, const char* user,
                                 const char* password)
{
    ConfigureProxy(type, host, port);
    m_user = CopyText(user);
    m_password = CopyText(password);
    m_useCredentials = TRUE;
}

// --- Interception --------------------------------------------------------------------------------

BOOL CProxyLayer::ConnectToProxy()
{
    // After Close (or with only a type configured) there is no proxy host: refuse instead of
    // handing a missing name to the resolver.
    if (!m_proxyHost) {
        ReportStatus(PROXY_ERR_NO_CONNECTION);
        WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    const BOOL result =
        ForwardConnect(m_proxyHost->c_str(), static_cast<unsigned int>(m_proxyPort));
    if (!result && WSAGetLastError() != win::WSAEWOULDBLOCK) {
        ReportStatus(PROXY_ERR_NO_CONNECTION);  // NotifyOwner keeps the forwarded error
        return FALSE;
    }
    return result;
}

BOOL CProxyLayer::RefuseUnsendable(const std::optional<std::string>& sentName)
{
    // SOCKS5 carries names, user names and passwords behind one length byte: refuse what does
    // not fit before anything is sent, rather than cut it.
    if (m_type != PROXY_SOCKS5)
        return FALSE;
    auto tooLong = [](const std::optional<std::string>& s) {
        return s && s->size() > static_cast<std::size_t>(kSocks5FieldMax);
    };
    const bool refuse =
        tooLong(sentName) || (m_useCredentials && (tooLong(m_user) || tooLong(m_password)));
    if (!refuse)
        return FALSE;
    ReportStatus(PROXY_ERR_REQUEST_FAILED);
    WSASetLastError(win::WSAEINVAL);
    return TRUE;
}

BOOL CProxyLayer::Connect(const win::SOCKADDR* address, int addressLength)
{
    if (m_type == PROXY_NONE)
        return ForwardConnect(address, addressLength);
    if (!address || addressLength < static_cast<int>(sizeof(win::SOCKADDR_IN))) {
        WSASetLastError(win::WSAEINVAL);  // the destination must be a whole IPv4 address
        return FALSE;
    }
    const auto* in = reinterpret_cast<const win::SOCKADDR_IN*>(address);
    m_destAddress = in->sin_addr.s_addr;
    m_destPort = in->sin_port;
    m_destHost.reset();
    m_tunnelOpened = false;
    if (RefuseUnsendable(std::nullopt))
        return FALSE;
    m_handshake = HANDSHAKE_CONNECT;
    const BOOL result = ConnectToProxy();
    if (!result && WSAGetLastError() != win::WSAEWOULDBLOCK)
        EndHandshake();
    return result;
}

BOOL CProxyLayer::Connect(const char* hostName, unsigned int port)
{
    if (m_type == PROXY_NONE)
        return ForwardConnect(hostName, port);
    if (!hostName) {
        WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    std::uint32_t address = win::inet_addr(hostName);
    if (address == win::INADDR_NONE) {
        const win::hostent* host = win::gethostbyname(hostName);
        if (host && host->h_length == 4 && host->h_addr_list && host->h_addr_list[0]) {
            std::memcpy(&address, host->h_addr_list[0], 4);
        }
    }
    if (address != win::INADDR_NONE) {
        win::SOCKADDR_IN sa{};
        sa.sin_family = win::AF_INET;
        sa.sin_port = win::htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = address;
        const BOOL result =
            CProxyLayer::Connect(reinterpret_cast<const win::SOCKADDR*>(&sa), sizeof sa);
        const int error = WSAGetLastError();
        if (result || error == win::WSAEWOULDBLOCK)
            m_destHost = std::string(hostName);
        WSASetLastError(error);
        return result;
    }
    if (m_type == PROXY_SOCKS4) {
        ReportStatus(PROXY_ERR_CANT_RESOLVE_HOST);
        WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    // The proxy resolves the name.
    if (RefuseUnsendable(std::string(hostName)))
        return FALSE;
    if (!ConnectToProxy() && WSAGetLastError() != win::WSAEWOULDBLOCK)
        return FALSE;
    m_destHost = std::string(hostName);
    m_tunnelOpened = false;
    m_destPort = win::htons(static_cast<std::uint16_t>(port));
    m_destAddress = 0;
    m_handshake = HANDSHAKE_CONNECT;
    return TRUE;
}

BOOL CProxyLayer::Listen(int backlog)
{
    if (m_type == PROXY_NONE)
        return ForwardListen(backlog);
    const auto expectedPeer = static_cast<std::uint32_t>(backlog);
    if (RefuseUnsendable(expectedPeer == 0 ? m_destHost : std::nullopt))
        return FALSE;
    if (!ConnectToProxy() && WSAGetLastError() != win::WSAEWOULDBLOCK)
        return FALSE;
    m_tunnelOpened = false;
    m_destPort = 0;
    m_destAddress = expectedPeer;
    m_handshake = HANDSHAKE_BIND;
    return TRUE;
}

BOOL CProxyLayer::Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength)
{
    if (m_type == PROXY_NONE)
        return ForwardAccept(newSocket, address, addressLength);
    if (address && addressLength)
        GetPeerName(address, addressLength);
    return TRUE;
}

int CProxyLayer::Receive(void* buffer, int length, int flags)
{
    if (m_handshake != HANDSHAKE_NONE) {
        WSASetLastError(win::WSAEWOULDBLOCK);
        return win::SOCKET_ERROR;
    }
    return ForwardReceive(buffer, length, flags);
}

int CProxyLayer::Send(const void* buffer, int length, int flags)
{
    if (m_handshake != HANDSHAKE_NONE) {
        WSASetLastError(win::WSAEWOULDBLOCK);
        return win::SOCKET_ERROR;
    }
    return ForwardSend(buffer, length, flags);
}

BOOL CProxyLayer::GetPeerName(std::string& peerAddress, unsigned int& peerPort)
{
    if (m_type == PROXY_NONE)
        return ForwardGetPeerName(peerAddress, peerPort);
    if (m_state == LAYER_NOTSOCK) {
        WSASetLastError(win::WSAENOTSOCK);
        return FALSE;
    }
    if (m_state != LAYER_CONNECTED || m_destAddress == 0 || m_destPort == 0) {
        WSASetLastError(win::WSAENOTCONN);
        return FALSE;
    }
    std::string proxyAddress;
    unsigned int proxyPort = 0;
    const BOOL result = ForwardGetPeerName(proxyAddress, proxyPort);
    if (result) {
        peerPort = win::ntohs(static_cast<std::uint16_t>(m_destPort));
        peerAddress = DottedAddress(m_destAddress);
    }
    return result;
}

BOOL CProxyLayer::GetPeerName(win::SOCKADDR* address, int* addressLength)
{
    if (m_type == PROXY_NONE)
        return ForwardGetPeerName(address, addressLength);
    if (m_state == LAYER_NOTSOCK) {
        WSASetLastError(win::WSAENOTSOCK);
        return FALSE;
    }
    if (m_state != LAYER_CONNECTED || m_destAddress == 0 || m_destPort == 0) {
        WSASetLastError(win::WSAENOTCONN);
        return FALSE;
    }
    const BOOL result = ForwardGetPeerName(address, addressLength);
    // Port and address lie in bytes 2-7; a shorter buffer is left as the lower layer filled it.
    if (result && address && addressLength && *addressLength >= 8) {
        auto* in = reinterpret_cast<win::SOCKADDR_IN*>(address);
        in->sin_port = static_cast<std::uint16_t>(m_destPort);
        in->sin_addr.s_addr = m_destAddress;
    }
    return result;
}

void CProxyLayer::Close()
{
    m_tunnelOpened = false;
    m_proxyHost.reset();
    m_user.reset();
    WipeSecret(m_password);
    m_destHost.reset();
    DiscardReply();
    EndHandshake();
    ForwardClose();
}

// --- Events --------------------------------------------------------------------------------------

void CProxyLayer::OnConnect(int errorCode)
{
    if (m_type == PROXY_NONE) {
        PostUp(win::FD_CONNECT, errorCode);
        return;
    }
    if (m_handshake == HANDSHAKE_NONE)
        return;
    if (errorCode != 0) {
        FailHandshake(PROXY_ERR_NO_CONNECTION, 0, errorCode);
        return;
    }
    if (m_step != 0)
        return;
    DiscardReply();
    SendFirstRequest();
}

void CProxyLayer::OnReceive(int errorCode)
{
    if (m_handshake == HANDSHAKE_NONE) {
        PostUp(win::FD_READ, errorCode);
        return;
    }
    if (m_step == 0)
        return;
    if (errorCode != 0) {
        // A read error during the handshake goes into the final event only: an FD_READ with the
        // error posted first would make the error sticky above, and the layer above would then
        // drop its FD_CONNECT and wait for ever.
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, errorCode);
        return;
    }
    RunReplyStep();
}

void CProxyLayer::OnClose(int errorCode)
{
    if (m_type == PROXY_NONE) {
        CSocketLayer::OnClose(errorCode);
        return;
    }
    if (m_handshake == HANDSHAKE_NONE) {
        // Posted, not called: it must reach the layer above behind the completion events that
        // this layer may just have posted, and through that layer's state machine.
        PostUp(win::FD_CLOSE, errorCode);
        return;
    }
    // A proxy that closes during the handshake (ssh -D answers every failure so) ends it with
    // an error; otherwise the layer above would stay connecting for ever. Bytes that arrived
    // before the close are examined first.
    if (errorCode == 0 && m_step != 0)
        RunReplyStep();
    if (m_handshake != HANDSHAKE_NONE) {
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0,
                      errorCode != 0 ? errorCode : win::WSAECONNABORTED);
    } else if (m_tunnelOpened) {
        PostUp(win::FD_CLOSE, 0);  // the tunnel opened in the last bytes: the close is its own
    }
}

// --- Handshake frame -----------------------------------------------------------------------------

int CProxyLayer::FinalEvent() const
{
    // The HTTP reply step reports a bind's end with FD_CONNECT as well.
    const bool httpReply = m_type == PROXY_HTTP11 && m_step == static_cast<int>(HttpStep::Header);
    if (m_handshake == HANDSHAKE_BIND && !httpReply)
        return win::FD_ACCEPT;
    return win::FD_CONNECT;
}

void CProxyLayer::PostUp(int event, int error)
{
    if (m_pOwner)
        PostLayerEvent(event, error, TRUE);
}

void CProxyLayer::ReportStatus(int code, std::intptr_t detail)
{
    if (m_pOwner)
        NotifyOwner(NOTIFY_LAYER_STATUS, code, detail);
}

void CProxyLayer::DiscardReply()
{
    m_reply.clear();
    m_reply.shrink_to_fit();
    m_httpHeader.reset();
    m_httpScan = {};
    m_replyLength = 0;
    m_replyCount = 0;
}

void CProxyLayer::EndHandshake()
{
    m_step = 0;
    m_handshake = HANDSHAKE_NONE;
}

void CProxyLayer::CompleteHandshake()
{
    const int finalEvent = FinalEvent();
    EndHandshake();
    DiscardReply();
    m_tunnelOpened = true;
    PostUp(finalEvent, 0);
    PostUp(win::FD_READ, 0);
    PostUp(win::FD_WRITE, 0);
}

void CProxyLayer::FailHandshake(int code, std::intptr_t detail, int error)
{
    // Taken before the owner runs: it may close the layer from its notification handler.
    const int finalEvent = FinalEvent();
    ReportStatus(code, detail);
    PostUp(finalEvent, error);
    EndHandshake();
    DiscardReply();
}

bool CProxyLayer::SendFirstRequest()
{
    std::vector<std::uint8_t> message;
    std::string text;
    switch (m_type) {
        case PROXY_SOCKS4:
        case PROXY_SOCKS4A:
            message = BuildSocks4Request();
            break;
        case PROXY_SOCKS5:
            message = BuildSocks5MethodRequest();
            break;
        case PROXY_HTTP11:
            if (!BuildHttpRequest(text)) {
                FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
                return false;
            }
            message.assign(text.begin(), text.end());
            std::fill(text.begin(), text.end(), '\0');  // may carry the credentials
            break;
        default:
            FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
            return false;
    }
    return SendLaterRequest(message, 1);
}

bool CProxyLayer::SendLaterRequest(std::vector<std::uint8_t>& message, int nextStep)
{
    const int length = static_cast<int>(message.size());
    const int sent = ForwardSend(message.data(), length, 0);
    int error = WSAGetLastError();
    std::fill(message.begin(), message.end(), std::uint8_t{0});  // may carry the credentials
    if (sent == length) {
        DiscardReply();
        SetStep(nextStep);
        return true;
    }
    // Partial sends are never continued. A would-block here is a failure of the handshake,
    // and the final event must not carry it: callers take WSAEWOULDBLOCK for "under way".
    if (sent != win::SOCKET_ERROR || error == win::WSAEWOULDBLOCK)
        error = win::WSAECONNABORTED;
    FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, error);
    return false;
}

void CProxyLayer::RunReplyStep()
{
    switch (m_type) {
        case PROXY_SOCKS4:
        case PROXY_SOCKS4A:
            Socks4ReplyStep();
            break;
        case PROXY_SOCKS5:
            Socks5ReplyStep();
            break;
        case PROXY_HTTP11:
            HttpReplyStep();
            break;
        default:
            break;
    }
}

bool CProxyLayer::ReadReplyPart(int expected)
{
    if (m_reply.size() < static_cast<std::size_t>(expected))
        m_reply.resize(expected, 0);
    const int received = ForwardReceive(m_reply.data() + m_replyCount, expected - m_replyCount, 0);
    if (received == win::SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error != win::WSAEWOULDBLOCK)
            FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, error);
        return false;
    }
    if (received == 0) {
        // The proxy closed before its reply was complete; every later read would say the same.
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
        return false;
    }
    m_replyCount += received;
    return m_replyCount >= expected;
}

}  // namespace tavrel
