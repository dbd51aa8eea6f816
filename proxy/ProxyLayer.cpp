// The proxy layer's frame: settings, interception of the socket operations, and the shared
// completion and failure of every handshake. The protocol steps are in SocksNegotiation.cpp and
// HttpConnectNegotiation.cpp.
#include "proxy/ProxyLayer.h"

#include <cstring>

#include "socket/LayeredSocket.h"

namespace tavrel {

using win::WSAGetLastError;
using win::WSASetLastError;

namespace {

std::optional<std::string> CopyText(const char* text)
{
    if (!text)
        return std::nullopt;
    return std::string(text);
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
      m_tunnelOpened(false),
      m_readBudget(0),
      m_readPosted(false),
      m_resolveThroughProxy(false)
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

BOOL CProxyLayer::Connect(const win::SOCKADDR* address, int addressLength)
{
    if (m_type == PROXY_NONE)
        return ForwardConnect(address, addressLength);
    if (address && address->sa_family == win::AF_INET6) {
        if (addressLength < static_cast<int>(sizeof(win::SOCKADDR_IN6))) {
            WSASetLastError(win::WSAEFAULT);
            return FALSE;
        }
        const auto* in6 = reinterpret_cast<const win::SOCKADDR_IN6*>(address);
        return BeginHandshake(HANDSHAKE_CONNECT, 0, in6->sin6_port, std::nullopt, in6->sin6_addr);
    }
    if (!address || addressLength < static_cast<int>(sizeof(win::SOCKADDR_IN))) {
        WSASetLastError(win::WSAEINVAL);  // the destination must be a whole IPv4 address
        return FALSE;
    }
    const auto* in = reinterpret_cast<const win::SOCKADDR_IN*>(address);
    return BeginHandshake(HANDSHAKE_CONNECT, in->sin_addr.s_addr, in->sin_port, std::nullopt);
}

BOOL CProxyLayer::Listen(int backlog)
{
    if (m_type == PROXY_NONE)
        return ForwardListen(backlog);
    // The kept destination name goes along: a bind for address 0 sends it.
    if (!BeginHandshake(HANDSHAKE_BIND, static_cast<std::uint32_t>(backlog), 0, m_destHost) &&
        WSAGetLastError() != win::WSAEWOULDBLOCK) {
        return FALSE;
    }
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

std::string CProxyLayer::DestinationAddressText() const
{
    char text[win::INET6_ADDRSTRLEN] = "";
    if (m_destAddress6) {
        win::inet_ntop(win::AF_INET6, &*m_destAddress6, text, sizeof text);
    } else {
        win::inet_ntop(win::AF_INET, &m_destAddress, text, sizeof text);
    }
    return text;
}

bool CProxyLayer::RefusePeerName() const
{
    if (m_state == LAYER_NOTSOCK) {
        WSASetLastError(win::WSAENOTSOCK);
        return true;
    }
    const bool known = m_destAddress != 0 || m_destAddress6.has_value();
    if (m_state != LAYER_CONNECTED || !known || m_destPort == 0) {
        WSASetLastError(win::WSAENOTCONN);
        return true;
    }
    return false;
}

BOOL CProxyLayer::GetPeerName(std::string& peerAddress, unsigned int& peerPort)
{
    if (m_type == PROXY_NONE)
        return ForwardGetPeerName(peerAddress, peerPort);
    if (RefusePeerName())
        return FALSE;
    std::string proxyAddress;
    unsigned int proxyPort = 0;
    const BOOL result = ForwardGetPeerName(proxyAddress, proxyPort);
    if (result) {
        peerPort = win::ntohs(static_cast<std::uint16_t>(m_destPort));
        peerAddress = DestinationAddressText();
    }
    return result;
}

BOOL CProxyLayer::GetPeerName(win::SOCKADDR* address, int* addressLength)
{
    if (m_type == PROXY_NONE)
        return ForwardGetPeerName(address, addressLength);
    if (RefusePeerName())
        return FALSE;
    const int capacity = addressLength ? *addressLength : 0;
    if (m_destAddress6 && capacity < static_cast<int>(sizeof(win::SOCKADDR_IN6))) {
        WSASetLastError(win::WSAEFAULT);
        return FALSE;
    }
    const BOOL result = ForwardGetPeerName(address, addressLength);
    if (!result || !address || !addressLength)
        return result;
    if (m_destAddress6) {
        win::SOCKADDR_IN6 in6{};
        in6.sin6_family = win::AF_INET6;
        in6.sin6_port = static_cast<std::uint16_t>(m_destPort);
        in6.sin6_addr = *m_destAddress6;
        std::memcpy(address, &in6, sizeof in6);
        *addressLength = sizeof in6;
    } else if (address->sa_family != win::AF_INET &&
               capacity >= static_cast<int>(sizeof(win::SOCKADDR_IN))) {
        // The proxy is reached over IPv6: the IPv4 destination needs an address of its own.
        win::SOCKADDR_IN in{};
        in.sin_family = win::AF_INET;
        in.sin_port = static_cast<std::uint16_t>(m_destPort);
        in.sin_addr.s_addr = m_destAddress;
        std::memcpy(address, &in, sizeof in);
        *addressLength = sizeof in;
    } else if (*addressLength >= 8) {
        // Port and address lie in bytes 2-7; a shorter buffer is left as the lower layer filled
        // it.
        auto* in = reinterpret_cast<win::SOCKADDR_IN*>(address);
        in->sin_port = static_cast<std::uint16_t>(m_destPort);
        in->sin_addr.s_addr = m_destAddress;
    }
    return result;
}

void CProxyLayer::Close()
{
    m_tunnelOpened = false;
    m_readPosted = false;  // closing takes the socket's queued layer events away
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
    const bool ownRead = errorCode == 0 && m_readPosted;
    if (ownRead)
        m_readPosted = false;
    if (m_handshake == HANDSHAKE_NONE) {
        // The read this layer posted to itself (or one that came instead of it) finds the
        // handshake over: the completion has already told the layer above to read.
        if (!ownRead)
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
    RunReplyStep(PROXY_READ_BUDGET);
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
    // before the close are examined first, all of them: no read event follows a close. The
    // header limit bounds what that can be.
    if (errorCode == 0 && m_step != 0)
        RunReplyStep(static_cast<int>(proxyreply::HTTP_MAX_REPLY_HEADER) + 1);
    if (m_handshake != HANDSHAKE_NONE) {
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0,
                      errorCode != 0 ? errorCode : win::WSAECONNABORTED);
    } else if (m_tunnelOpened) {
        PostUp(win::FD_CLOSE, 0);  // the tunnel opened in the last bytes: the close is its own
    }
}

}  // namespace tavrel
