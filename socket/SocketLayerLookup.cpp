// CSocketLayer's host look-ups: the layer's own (StartLookup, OnLookupDone) and the bottom of the
// chain's connect by name. Both go through the dispatch window, so the thread never waits for the
// resolver; the window finds the layer by its task when the look-up completes.
#include "socket/LayeredSocket.h"
#include "socket/SocketLayer.h"
#include "socket/SystemSocket.h"

namespace tavrel {

CSystemSocket CSocketLayer::System() const
{
    return CSystemSocket(*m_pOwner);
}

BOOL CSocketLayer::StartLookup(const char* hostName)
{
    if (!m_bInChain || !m_pOwner || m_pOwner->GetHandle() == win::INVALID_SOCKET) {
        win::WSASetLastError(win::WSAENOTSOCK);
        return FALSE;
    }
    return m_lookup.Start(m_pOwner->GetDispatchWindowHandle(), hostName);
}

void CSocketLayer::CancelLookup()
{
    m_lookup.Cancel();
}

void CSocketLayer::OnLookupDone(int, const std::vector<HostAddress>&)
{
}

void CSocketLayer::CancelLookups()
{
    m_lookup.Cancel();
    m_connectLookup.Cancel();
}

bool CSocketLayer::CompleteLookup(win::HANDLE task, win::LPARAM reply)
{
    std::vector<HostAddress> addresses;
    if (m_lookup.Matches(task)) {
        const int error = m_lookup.Finish(reply, addresses);
        OnLookupDone(error, addresses);
        return true;
    }
    if (m_connectLookup.Matches(task)) {
        const int error = m_connectLookup.Finish(reply, addresses);
        ConnectResolved(error, addresses);
        return true;
    }
    return false;
}

BOOL CSocketLayer::ConnectAtBottom(const char* hostName, unsigned int port)
{
    if (!hostName) {
        win::WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    // Without a system socket the answer would find nobody to connect (and the window, which
    // finds look-ups through the registered sockets, would never deliver it).
    if (!m_pOwner || m_pOwner->GetHandle() == win::INVALID_SOCKET) {
        win::WSASetLastError(win::WSAENOTSOCK);
        return FALSE;
    }
    // One system socket, one connect: a second one while the name resolves is refused as the
    // system refuses a second connect in progress.
    if (m_connectLookup.IsPending()) {
        win::WSASetLastError(win::WSAEALREADY);
        return FALSE;
    }
    HostAddress literal;
    if (HostAddress::Parse(hostName, literal)) {
        win::SOCKADDR_STORAGE address{};
        const int length = literal.ToSockAddr(port, address);
        return System().Connect(reinterpret_cast<const win::SOCKADDR*>(&address), length);
    }
    if (!m_connectLookup.Start(m_pOwner->GetDispatchWindowHandle(), hostName))
        return FALSE;
    m_connectPort = port;
    // Under way, as a connect in progress is: the outcome arrives as FD_CONNECT.
    win::WSASetLastError(win::WSAEWOULDBLOCK);
    return FALSE;
}

void CSocketLayer::ConnectResolved(int error, const std::vector<HostAddress>& addresses)
{
    // Only a layer still waiting for its connect takes the answer.
    if (m_state != LAYER_CONNECTING || m_stickyError != 0)
        return;
    // A failed look-up fails the connect with the look-up's error, as it does for the socket
    // without layers. Every address is tried in turn.
    int failure = error;
    if (failure == 0) {
        const bool started = System().ConnectToAny(addresses, m_connectPort) ||
                             win::WSAGetLastError() == win::WSAEWOULDBLOCK;
        failure = started ? 0 : win::WSAGetLastError();
    }
    // A connect that cannot start ends as one the network refused: FD_CONNECT with the error
    // through this layer's state machine, and so up the chain.
    if (failure != 0)
        DispatchEvent(win::FD_CONNECT, failure);
}

}  // namespace tavrel
