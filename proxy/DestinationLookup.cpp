// Where CProxyLayer finds the address of a destination given by name: an address literal is used
// as it stands; a name goes to the proxy as given when the proxy resolves names, and is otherwise
// looked up locally first, through the dispatch window, so the thread never waits for the
// resolver. What the look-up finds decides what the request carries (ProxyWire.h).
#include <cstring>

#include "proxy/ProxyLayer.h"
#include "socket/LayeredSocket.h"

namespace tavrel {

using win::WSAGetLastError;
using win::WSASetLastError;

namespace {

constexpr char kSocks4NoName[] = "SOCKS4 cannot carry a destination name to the proxy";

const HostAddress* FirstIPv6(const std::vector<HostAddress>& addresses)
{
    for (const HostAddress& address : addresses) {
        if (address.family == AddressFamily::IPv6)
            return &address;
    }
    return nullptr;
}

win::IN6_ADDR In6Of(const HostAddress& address)
{
    win::IN6_ADDR in6{};
    std::memcpy(in6.u.Byte, address.bytes.data(), sizeof in6.u.Byte);
    return in6;
}

}  // namespace

BOOL CProxyLayer::Connect(const char* hostName, unsigned int port)
{
    if (m_type == PROXY_NONE)
        return ForwardConnect(hostName, port);
    if (!hostName) {
        WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    if (IsLookupPending()) {
        // One connect at a time, as the system refuses a second one in progress.
        WSASetLastError(win::WSAEALREADY);
        return FALSE;
    }
    const std::string name(hostName);
    if (RefuseUnsendable(name, false))
        return FALSE;
    const std::uint32_t netPort = win::htons(static_cast<std::uint16_t>(port));
    HostAddress literal;
    if (HostAddress::Parse(hostName, literal)) {
        // Known by address and by name: SOCKS sends the address, HTTP the name.
        if (literal.family == AddressFamily::IPv4)
            return BeginHandshake(HANDSHAKE_CONNECT, literal.IPv4(), netPort, name);
        // An address, not a name: HTTP writes it in brackets.
        return BeginHandshake(HANDSHAKE_CONNECT, 0, netPort, std::nullopt, In6Of(literal));
    }
    return m_resolveThroughProxy ? SendNameToProxy(name, netPort)
                                 : LookUpDestination(name, netPort);
}

BOOL CProxyLayer::SendNameToProxy(const std::string& name, std::uint32_t port)
{
    if (m_type == PROXY_SOCKS4) {
        Refuse(win::WSAEINVAL, kSocks4NoName);
        return FALSE;
    }
    if (!BeginHandshake(HANDSHAKE_CONNECT, 0, port, name) &&
        WSAGetLastError() != win::WSAEWOULDBLOCK) {
        return FALSE;
    }
    return TRUE;
}

BOOL CProxyLayer::LookUpDestination(const std::string& name, std::uint32_t port)
{
    // What can be refused now is refused now: a SOCKS5 name that did not resolve would be sent
    // behind one length byte, and no resolver answers for a name that long.
    if (RefuseUnsendable(name, true) || RefuseWithoutProxyHost())
        return FALSE;
    if (!StartLookup(name.c_str())) {
        ReportStatus(PROXY_ERR_NO_CONNECTION);  // NotifyOwner keeps the look-up's error
        return FALSE;
    }
    m_destAddress = 0;
    m_destAddress6.reset();
    m_destPort = port;
    m_destHost = name;
    m_tunnelOpened = false;
    m_handshake = HANDSHAKE_CONNECT;  // Send and Receive wait from now on
    // Connecting from now on, as the connect to the proxy would have made the layer at once:
    // the owner hears of it at the same point of its Connect call.
    ChangeState(LAYER_CONNECTING);
    WSASetLastError(win::WSAEWOULDBLOCK);
    return FALSE;
}

void CProxyLayer::OnLookupDone(int error, const std::vector<HostAddress>& addresses)
{
    // Only a connect still waiting for its look-up takes the answer.
    if (m_handshake != HANDSHAKE_CONNECT || m_step != 0 || !m_destHost)
        return;
    const std::string name = *m_destHost;
    const std::uint32_t port = m_destPort;
    const HostAddress* v4 = error == 0 ? FirstIPv4(addresses) : nullptr;
    const HostAddress* v6 = error == 0 ? FirstIPv6(addresses) : nullptr;
    BOOL started = FALSE;
    if (v4) {
        started = BeginHandshake(HANDSHAKE_CONNECT, v4->IPv4(), port, name);
    } else if (v6 && m_type != PROXY_SOCKS4A) {
        // SOCKS4 refuses it there as it refuses an IPv6 literal.
        started = BeginHandshake(HANDSHAKE_CONNECT, 0, port, name, In6Of(*v6));
    } else if (m_type == PROXY_SOCKS4) {
        // SOCKS4 cannot carry the name: the connect fails as a name sent to the proxy fails at
        // Connect, here through the connect event.
        FailHandshake(PROXY_ERR_CANT_RESOLVE_HOST, 0, win::WSAEINVAL);
        return;
    } else {
        // The proxy resolves the name (SOCKS4A also one with IPv6 addresses only).
        started = BeginHandshake(HANDSHAKE_CONNECT, 0, port, name);
    }
    const int failure = WSAGetLastError();
    if (!started && failure != win::WSAEWOULDBLOCK) {
        EndHandshake();
        PostUp(win::FD_CONNECT, failure);  // its status has been reported
    }
}

}  // namespace tavrel
