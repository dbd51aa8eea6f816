// CSystemSocket: the socket calls on a CLayeredSocket's handle, for the socket and its chain.
#include "socket/SystemSocket.h"

#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketDispatchWindow.h"

namespace tavrel {

BOOL CSystemSocket::Create(unsigned int port, int socketType, long eventMask,
                           const char* localAddress)
{
    // Held already after the socket's own Create; a chain's bottom may be created directly.
    if (!m_owner.AcquireDispatchWindow()) {
        win::WSASetLastError(win::WSANOTINITIALISED);
        return FALSE;
    }
    const win::SOCKET handle = win::socket(win::AF_INET, socketType, 0);
    if (handle == win::INVALID_SOCKET)
        return FALSE;
    m_owner.m_socketHandle = handle;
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
    // FD_FORCED_READ is ours, not the system's: it never reaches the selection.
    return win::WSAAsyncSelect(m_owner.m_socketHandle, m_owner.GetDispatchWindowHandle(),
                               WM_SOCKET_EVENT_BASE + static_cast<win::UINT>(m_owner.m_slotIndex),
                               events & FD_ALL_EVENTS) == 0;
}

BOOL CSystemSocket::Bind(unsigned int port, const char* localAddress)
{
    win::SOCKADDR_IN address{};
    address.sin_family = win::AF_INET;
    address.sin_port = win::htons(static_cast<std::uint16_t>(port));
    if (!localAddress) {
        address.sin_addr.s_addr = win::htonl(win::INADDR_ANY);
    } else {
        // INADDR_NONE also refuses the dotted broadcast address, as the system's parser does.
        address.sin_addr.s_addr = win::inet_addr(localAddress);
        if (address.sin_addr.s_addr == win::INADDR_NONE) {
            win::WSASetLastError(win::WSAEINVAL);
            return FALSE;
        }
    }
    return win::bind(m_owner.m_socketHandle, reinterpret_cast<const win::SOCKADDR*>(&address),
                     sizeof(address)) == 0;
}

BOOL CSystemSocket::Connect(const win::SOCKADDR* address, int addressLength)
{
    return win::connect(m_owner.m_socketHandle, address, addressLength) != win::SOCKET_ERROR;
}

BOOL CSystemSocket::Listen(int backlog)
{
    return win::listen(m_owner.m_socketHandle, backlog) == 0;
}

BOOL CSystemSocket::Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength)
{
    const win::SOCKET handle = win::accept(m_owner.m_socketHandle, address, addressLength);
    if (handle == win::INVALID_SOCKET)
        return FALSE;
    return CSystemSocket(newSocket).Adopt(handle);
}

BOOL CSystemSocket::Adopt(win::SOCKET handle)
{
    if (!m_owner.AcquireDispatchWindow()) {
        win::closesocket(handle);
        win::WSASetLastError(win::WSANOTINITIALISED);
        return FALSE;
    }
    m_owner.m_socketHandle = handle;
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
    win::SOCKADDR_IN address{};
    int length = sizeof(address);
    if (!GetPeerName(reinterpret_cast<win::SOCKADDR*>(&address), &length))
        return FALSE;
    peerPort = win::ntohs(address.sin_port);
    peerAddress = win::inet_ntoa(address.sin_addr);
    return TRUE;
}

BOOL CSystemSocket::GetPeerName(win::SOCKADDR* address, int* addressLength)
{
    return win::getpeername(m_owner.m_socketHandle, address, addressLength) == 0;
}

BOOL CSystemSocket::IOCtl(long command, unsigned long* argument)
{
    return win::ioctlsocket(m_owner.m_socketHandle, command, argument) != win::SOCKET_ERROR;
}

void CSystemSocket::Close()
{
    if (m_owner.m_socketHandle == win::INVALID_SOCKET)
        return;
    win::closesocket(m_owner.m_socketHandle);
    if (m_owner.m_pThreadEntry && m_owner.m_pThreadEntry->pWindow)
        m_owner.m_pThreadEntry->pWindow->UnregisterSocket(&m_owner);
    m_owner.m_socketHandle = win::INVALID_SOCKET;
}

}  // namespace tavrel
