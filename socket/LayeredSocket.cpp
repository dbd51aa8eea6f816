// CLayeredSocket: operations go to the top layer when one is attached, else to the system socket.
#include "socket/LayeredSocket.h"

#include "socket/ConnectClock.h"
#include "socket/LastErrorKeeper.h"
#include "socket/SocketDispatchWindow.h"
#include "socket/SocketLayer.h"
#include "socket/SystemSocket.h"
#include "socket/SystemSocketState.h"

namespace tavrel {

CLayeredSocket::CLayeredSocket()
    : m_socketHandle(win::INVALID_SOCKET),
      m_slotIndex(-1),
      m_eventMask(0),
      m_pLookupBuffer(nullptr),
      m_hLookupTask(nullptr),
      m_lookupPort(0),
      m_pThreadEntry(nullptr),
      m_pTopLayer(nullptr),
      m_pBottomLayer(nullptr),
      m_pSystem(std::make_unique<SystemSocketState>()),
      m_pConnectClock(std::make_unique<CConnectClock>(*this))
{
}

CLayeredSocket::~CLayeredSocket()
{
    CLayeredSocket::Close();
    ReleaseDispatchWindow();
}

BOOL CLayeredSocket::Create(unsigned int port, int socketType, long eventMask,
                            const char* localAddress)
{
    return CreateOfFamily(win::AF_INET, port, socketType, eventMask, localAddress);
}

BOOL CLayeredSocket::Create(AddressFamily family, unsigned int port, int socketType, long eventMask,
                            const char* localAddress)
{
    const int systemFamily = family == AddressFamily::IPv6 ? win::AF_INET6 : win::AF_INET;
    return CreateOfFamily(systemFamily, port, socketType, eventMask, localAddress);
}

BOOL CLayeredSocket::CreateOfFamily(int family, unsigned int port, int socketType, long eventMask,
                                    const char* localAddress)
{
    if (m_socketHandle != win::INVALID_SOCKET) {
        win::WSASetLastError(win::WSAEALREADY);
        return FALSE;
    }
    // Read by CSystemSocket::Create, which the bottom layer reaches (or this call, without
    // layers).
    m_pSystem->family = family;
    if (!AcquireDispatchWindow()) {
        win::WSASetLastError(win::WSANOTINITIALISED);
        return FALSE;
    }
    if (m_pTopLayer)
        return m_pTopLayer->Create(port, socketType, eventMask, localAddress);
    return CSystemSocket(*this).Create(port, socketType, eventMask, localAddress);
}

BOOL CLayeredSocket::Bind(unsigned int port, const char* localAddress)
{
    return CSystemSocket(*this).Bind(port, localAddress);
}

BOOL CLayeredSocket::AsyncSelect(long eventMask)
{
    m_eventMask = eventMask;
    // With layers the bottom layer keeps all events selected; the mask applies at the top.
    if (m_pBottomLayer)
        return TRUE;
    return CSystemSocket(*this).Select(eventMask);
}

BOOL CLayeredSocket::IOCtl(long command, unsigned long* argument)
{
    return CSystemSocket(*this).IOCtl(command, argument);
}

int CLayeredSocket::GetLastSocketError()
{
    return win::WSAGetLastError();
}

win::HWND CLayeredSocket::GetDispatchWindowHandle() const
{
    if (!m_pThreadEntry || !m_pThreadEntry->pWindow)
        return nullptr;
    return m_pThreadEntry->pWindow->m_hDispatchWnd;
}

BOOL CLayeredSocket::Connect(const char* hostName, unsigned int port)
{
    // The clock starts before anything below runs; a connect that does not get under way stops
    // the clock it started.
    const bool clockStarted = m_socketHandle != win::INVALID_SOCKET && m_pConnectClock->Start();
    BOOL result = FALSE;
    if (m_pTopLayer) {
        result = m_pTopLayer->Connect(hostName, port);
    } else if (!hostName) {
        win::WSASetLastError(win::WSAEINVAL);
    } else if (HostAddress literal; HostAddress::Parse(hostName, literal)) {
        win::SOCKADDR_STORAGE address{};
        const int length = literal.ToSockAddr(port, address);
        result = CLayeredSocket::Connect(reinterpret_cast<const win::SOCKADDR*>(&address), length);
    } else {
        result = StartLookup(hostName, port);
    }
    if (clockStarted && !result && win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        LastErrorKeeper keep;
        m_pConnectClock->Stop();
    }
    return result;
}

BOOL CLayeredSocket::StartLookup(const char* hostName, unsigned int port)
{
    // One lookup at a time: a second one would share the result buffer with the first.
    if (m_hLookupTask) {
        win::WSASetLastError(win::WSAEALREADY);
        return FALSE;
    }
    // A buffer left by a lookup that failed to start is used again rather than lost. Every
    // address of the name, both families: the connect tries them in turn.
    if (!m_pLookupBuffer)
        m_pLookupBuffer = new char[ADDRESS_LOOKUP_BUFFER_SIZE];
    m_lookupPort = port;
    m_hLookupTask =
        win::WSAAsyncGetAddrInfo(GetDispatchWindowHandle(), WM_SOCKET_LOOKUP_DONE, hostName, 0,
                                 win::AF_UNSPEC, m_pLookupBuffer, ADDRESS_LOOKUP_BUFFER_SIZE);
    if (!m_hLookupTask)
        return FALSE;
    win::WSASetLastError(win::WSAEWOULDBLOCK);
    return TRUE;
}

BOOL CLayeredSocket::Connect(const win::SOCKADDR* address, int addressLength)
{
    const bool clockStarted = m_socketHandle != win::INVALID_SOCKET && m_pConnectClock->Start();
    const BOOL result = m_pTopLayer ? m_pTopLayer->Connect(address, addressLength)
                                    : CSystemSocket(*this).Connect(address, addressLength);
    if (clockStarted && !result && win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        LastErrorKeeper keep;
        m_pConnectClock->Stop();
    }
    return result;
}

int CLayeredSocket::Send(const void* buffer, int length, int flags)
{
    if (RefuseAfterTimeout())
        return win::SOCKET_ERROR;
    if (m_pTopLayer)
        return m_pTopLayer->Send(buffer, length, flags);
    return CSystemSocket(*this).Send(buffer, length, flags);
}

int CLayeredSocket::Receive(void* buffer, int length, int flags)
{
    if (RefuseAfterTimeout())
        return win::SOCKET_ERROR;
    if (m_pTopLayer)
        return m_pTopLayer->Receive(buffer, length, flags);
    return CSystemSocket(*this).Receive(buffer, length, flags);
}

BOOL CLayeredSocket::Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength)
{
    if (m_pTopLayer)
        return m_pTopLayer->Accept(newSocket, address, addressLength);
    return CSystemSocket(*this).Accept(newSocket, address, addressLength);
}

BOOL CLayeredSocket::Listen(int backlog)
{
    if (m_pTopLayer)
        return m_pTopLayer->Listen(backlog);
    return CSystemSocket(*this).Listen(backlog);
}

BOOL CLayeredSocket::ShutDown(int how)
{
    if (m_pTopLayer)
        return m_pTopLayer->ShutDown(how);
    return CSystemSocket(*this).ShutDown(how);
}

BOOL CLayeredSocket::GetPeerName(std::string& peerAddress, unsigned int& peerPort)
{
    if (m_pTopLayer)
        return m_pTopLayer->GetPeerName(peerAddress, peerPort);
    return CSystemSocket(*this).GetPeerName(peerAddress, peerPort);
}

BOOL CLayeredSocket::GetPeerName(win::SOCKADDR* address, int* addressLength)
{
    if (m_pTopLayer)
        return m_pTopLayer->GetPeerName(address, addressLength);
    return CSystemSocket(*this).GetPeerName(address, addressLength);
}

BOOL CLayeredSocket::GetSockName(std::string& localAddress, unsigned int& localPort)
{
    return CSystemSocket(*this).GetSockName(localAddress, localPort);
}

BOOL CLayeredSocket::GetSockName(win::SOCKADDR* address, int* addressLength)
{
    return CSystemSocket(*this).GetSockName(address, addressLength);
}

void CLayeredSocket::Close()
{
    if (m_pTopLayer)
        m_pTopLayer->Close();
    // Before the slot is given back: the clock's timer is named after it.
    m_pConnectClock->Reset();
    CSystemSocket(*this).Close();
    DetachAllLayers();
    CancelOwnLookup();
    DropQueuedLayerEvents();
}

void CLayeredSocket::CancelOwnLookup()
{
    if (m_hLookupTask)
        win::WSACancelAsyncRequest(m_hLookupTask);
    delete[] m_pLookupBuffer;
    m_pLookupBuffer = nullptr;
    m_hLookupTask = nullptr;
}

void CLayeredSocket::DropQueuedLayerEvents()
{
    // Layer events still queued for this socket name it and its layers by address. Once it is
    // closed they are refused anyway, and once it is destroyed a new socket may live at the same
    // address: take them out of the queue now and free their records, so they never reach it.
    const win::HWND window = GetDispatchWindowHandle();
    if (!window)
        return;
    const auto self = reinterpret_cast<win::WPARAM>(this);
    win::RemoveQueuedMessages(
        [window, self](const win::MSG& msg) {
            return msg.hwnd == window && msg.message == WM_SOCKET_LAYER_EVENT && msg.wParam == self;
        },
        [](const win::MSG& msg) { delete reinterpret_cast<LayerEventRecord*>(msg.lParam); });
}

BOOL CLayeredSocket::AttachLayer(CSocketLayer* layer)
{
    if (m_socketHandle != win::INVALID_SOCKET || !layer)
        return FALSE;
    if (!m_pTopLayer) {
        layer->JoinChain(nullptr, this);
        m_pTopLayer = layer;
    } else {
        layer = m_pBottomLayer->AppendBelow(layer, this);
    }
    m_pBottomLayer = layer;
    // Until DetachAllLayers the socket holds the layer: a layer that ends first unlinks itself.
    layer->m_bInChain = true;
    return TRUE;
}

void CLayeredSocket::DetachAllLayers()
{
    // The layers keep their links and states (their owner deletes them), but take no more events
    // or look-ups, and their destructors leave this socket alone.
    if (m_pTopLayer)
        m_pTopLayer->LeaveChain();
    m_pTopLayer = nullptr;
    m_pBottomLayer = nullptr;
}

void CLayeredSocket::OnAccept(int)
{
}
void CLayeredSocket::OnClose(int)
{
}
void CLayeredSocket::OnConnect(int)
{
}
void CLayeredSocket::OnReceive(int)
{
}
void CLayeredSocket::OnSend(int)
{
}

int CLayeredSocket::OnLayerNotification(CSocketLayer*, int, int, std::intptr_t)
{
    return 0;
}

}  // namespace tavrel
