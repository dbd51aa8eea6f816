// CSystemSocket: the socket calls on a CLayeredSocket's handle, for the socket and its chain.
// The connect and the sockets it makes for other addresses are in SystemSocketConnect.cpp.
#include "socket/SystemSocket.h"

#include <cstring>

#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketDispatchWindow.h"
#include "socket/SystemSocketState.h"

namespace tavrel {

namespace {

// An address as text and its port, from a system call's answer of either family.
BOOL AddressText(const win::SOCKADDR_STORAGE& address, std::string& text, unsigned int& port)
{
    if (address.ss_family == win::AF_INET) {
        win::SOCKADDR_IN in{};
        std::memcpy(&in, &address, sizeof in);
        port = win::ntohs(in.sin_port);
        text = win::inet_ntoa(in.sin_addr);
        return TRUE;
    }
    if (address.ss_family == win::AF_INET6) {
        win::SOCKADDR_IN6 in6{};
        std::memcpy(&in6, &address, sizeof in6);
        char buffer[win::INET6_ADDRSTRLEN];
        if (!win::inet_ntop(win::AF_INET6, &in6.sin6_addr, buffer, sizeof buffer))
            return FALSE;
        port = win::ntohs(in6.sin6_port);
        text = buffer;
        return TRUE;
    }
    win::WSASetLastError(win::WSAEAFNOSUPPORT);
    return FALSE;
}

}  // namespace

SystemSocketState& CSystemSocket::State() const
{
    return *m_owner.m_pSystem;
}

BOOL CSystemSocket::Create(unsigned int port, int socketType, long eventMask,
                           const char* localAddress)
{
    // Held already after the socket's own Create; a chain's bottom may be created directly.
    if (!m_owner.AcquireDispatchWindow()) {
        win::WSASetLastError(win::WSANOTINITIALISED);
        return FALSE;
    }
    SystemSocketState& state = State();
    const win::SOCKET handle = win::socket(state.family, socketType, 0);
    if (handle == win::INVALID_SOCKET)
        return FALSE;
    m_owner.m_socketHandle = handle;
    state = SystemSocketState::Fresh(state.family, socketType);
    if (!Register())
        return FALSE;
    // With layers AsyncSelect only records the mask, which then applies where events reach the
    // socket; the system socket always reports every event to the chain.
    const bool layered = m_owner.m_pBottomLayer != nullptr;
    if (m_owner.AsyncSelect(eventMask) && (!layered || Select(FD_ALL_EVENTS)) &&
        Bind(port, localAddress)) {
        return TRUE;
    }
    LastErrorKeeper keep;
    m_owner.Close();  // also detaches every layer
    return FALSE;
}

BOOL CSystemSocket::Register()
{
    const DispatchThreadEntry* entry = m_owner.m_pThreadEntry;
    if (entry && entry->pWindow && entry->pWindow->RegisterSocket(&m_owner, m_owner.m_slotIndex))
        return TRUE;
    // No free slot: without one the socket would be selected with the message just below
    // WM_SOCKET_EVENT_BASE, which is the lookup completion. Refuse and undo what was made.
    m_owner.Close();
    win::WSASetLastError(win::WSAEMFILE);
    return FALSE;
}

BOOL CSystemSocket::Select(long events)
{
    return SelectHandle(m_owner.m_socketHandle, events);
}

BOOL CSystemSocket::SelectHandle(win::SOCKET handle, long events)
{
    // FD_FORCED_READ is ours, not the system's: it never reaches the selection.
    return win::WSAAsyncSelect(handle, m_owner.GetDispatchWindowHandle(),
                               WM_SOCKET_EVENT_BASE + static_cast<win::UINT>(m_owner.m_slotIndex),
                               events & FD_ALL_EVENTS) == 0;
}

long CSystemSocket::Selection() const
{
    // With layers the system socket reports every event to the chain; without, the owner's mask.
    return m_owner.m_pBottomLayer ? FD_ALL_EVENTS : m_owner.m_eventMask;
}

BOOL CSystemSocket::Bind(unsigned int port, const char* localAddress)
{
    SystemSocketState& state = State();
    if (!BindHandle(m_owner.m_socketHandle, state.family, port, localAddress))
        return FALSE;
    state.localPort = port;
    state.localAddress =
        localAddress ? std::optional<std::string>(localAddress) : std::optional<std::string>();
    return TRUE;
}

BOOL CSystemSocket::BindHandle(win::SOCKET handle, int family, unsigned int port,
                               const char* localAddress)
{
    HostAddress local;  // the any-address of either family
    if (family == win::AF_INET6)
        local.family = AddressFamily::IPv6;
    // INADDR_NONE also refuses the dotted broadcast address, as the system's parser does.
    if (localAddress &&
        (!HostAddress::Parse(localAddress, local) || local.SystemFamily() != family)) {
        win::WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    win::SOCKADDR_STORAGE address{};
    const int length = local.ToSockAddr(port, address);
    return win::bind(handle, reinterpret_cast<const win::SOCKADDR*>(&address), length) == 0;
}

BOOL CSystemSocket::Listen(int backlog)
{
    if (win::listen(m_owner.m_socketHandle, backlog) != 0)
        return FALSE;
    State().stage = ConnectStage::Listening;
    return TRUE;
}

BOOL CSystemSocket::Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength)
{
    const win::SOCKET handle = win::accept(m_owner.m_socketHandle, address, addressLength);
    if (handle == win::INVALID_SOCKET)
        return FALSE;
    return CSystemSocket(newSocket).Adopt(handle, State());
}

BOOL CSystemSocket::Adopt(win::SOCKET handle, const SystemSocketState& listener)
{
    if (!m_owner.AcquireDispatchWindow()) {
        win::closesocket(handle);
        win::WSASetLastError(win::WSANOTINITIALISED);
        return FALSE;
    }
    m_owner.m_socketHandle = handle;
    State() = SystemSocketState::Fresh(listener.family, listener.socketType);
    State().stage = ConnectStage::Connected;
    // No events are selected here: the caller selects them with AsyncSelect.
    return Register();
}

int CSystemSocket::Send(const void* buffer, int length, int flags)
{
    return win::send(m_owner.m_socketHandle, static_cast<const char*>(buffer), length, flags);
}

int CSystemSocket::Receive(void* buffer, int length, int flags)
{
    return win::recv(m_owner.m_socketHandle, static_cast<char*>(buffer), length, flags);
}

BOOL CSystemSocket::ShutDown(int how)
{
    return win::shutdown(m_owner.m_socketHandle, how) == 0;
}

BOOL CSystemSocket::GetPeerName(std::string& peerAddress, unsigned int& peerPort)
{
    win::SOCKADDR_STORAGE address{};
    int length = sizeof(address);
    if (!GetPeerName(reinterpret_cast<win::SOCKADDR*>(&address), &length))
        return FALSE;
    return AddressText(address, peerAddress, peerPort);
}

BOOL CSystemSocket::GetPeerName(win::SOCKADDR* address, int* addressLength)
{
    return win::getpeername(m_owner.m_socketHandle, address, addressLength) == 0;
}

BOOL CSystemSocket::GetSockName(std::string& localAddress, unsigned int& localPort)
{
    win::SOCKADDR_STORAGE address{};
    int length = sizeof(address);
    if (!GetSockName(reinterpret_cast<win::SOCKADDR*>(&address), &length))
        return FALSE;
    return AddressText(address, localAddress, localPort);
}

BOOL CSystemSocket::GetSockName(win::SOCKADDR* address, int* addressLength)
{
    return win::getsockname(m_owner.m_socketHandle, address, addressLength) == 0;
}

BOOL CSystemSocket::IOCtl(long command, unsigned long* argument)
{
    return win::ioctlsocket(m_owner.m_socketHandle, command, argument) != win::SOCKET_ERROR;
}

void CSystemSocket::Close()
{
    EndRace();
    State().pending.clear();
    if (m_owner.m_socketHandle == win::INVALID_SOCKET)
        return;
    win::closesocket(m_owner.m_socketHandle);
    if (m_owner.m_pThreadEntry && m_owner.m_pThreadEntry->pWindow)
        m_owner.m_pThreadEntry->pWindow->UnregisterSocket(&m_owner);
    m_owner.m_socketHandle = win::INVALID_SOCKET;
}

}  // namespace tavrel
