// CLayeredSocket: operations go to the top layer when one is attached, else to the system socket.
#include "socket/LayeredSocket.h"

#include <cstring>

#include "socket/SocketDispatchWindow.h"
#include "socket/SocketLayer.h"

namespace tavrel {

namespace {

// Keeps the thread's last socket error across cleanup that makes socket calls of its own.
class LastErrorKeeper {
public:
    LastErrorKeeper() : m_error(win::WSAGetLastError()) {}
    ~LastErrorKeeper() { win::WSASetLastError(m_error); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    int m_error;
};

}  // namespace

CLayeredSocket::CLayeredSocket()
    : m_socketHandle(win::INVALID_SOCKET),
      m_slotIndex(-1),
      m_eventMask(0),
      m_pLookupBuffer(nullptr),
      m_hLookupTask(nullptr),
      m_lookupPort(0),
      m_pThreadEntry(nullptr),
      m_pTopLayer(nullptr),
      m_pBottomLayer(nullptr)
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
    if (m_socketHandle != win::INVALID_SOCKET) {
        win::WSASetLastError(win::WSAEALREADY);
        return FALSE;
    }
    if (!AcquireDispatchWindow()) {
        win::WSASetLastError(win::WSANOTINITIALISED);
        return FALSE;
    }
    if (m_pTopLayer)
        return m_pTopLayer->Create(port, socketType, eventMask, localAddress);
    const win::SOCKET handle = win::socket(win::AF_INET, socketType, 0);
    if (handle == win::INVALID_SOCKET)
        return FALSE;
    m_socketHandle = handle;
    if (!RegisterWithWindow())
        return FALSE;
    if (!AsyncSelect(eventMask) || !Bind(port, localAddress)) {
        LastErrorKeeper keep;
        Close();
        return FALSE;
    }
    return TRUE;
}

BOOL CLayeredSocket::RegisterWithWindow()
{
    if (m_pThreadEntry && m_pThreadEntry->pWindow &&
        m_pThreadEntry->pWindow->RegisterSocket(this, m_slotIndex)) {
        return TRUE;
    }
    // No free slot: without one the socket would be selected with the message just below
    // WM_SOCKET_EVENT_BASE, which is the lookup completion. Refuse and undo what was made.
    Close();
    win::WSASetLastError(win::WSAEMFILE);
    return FALSE;
}

BOOL CLayeredSocket::Bind(unsigned int port, const char* localAddress)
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
    return win::bind(m_socketHandle, reinterpret_cast<const win::SOCKADDR*>(&address),
                     sizeof(address)) == 0;
}

BOOL CLayeredSocket::AsyncSelect(long eventMask)
{
    m_eventMask = eventMask;
    // With layers the bottom layer keeps all events selected; the mask applies at the top.
    if (m_pBottomLayer)
        return TRUE;
    // FD_FORCED_READ is ours, not the system's: it never reaches the selection.
    return win::WSAAsyncSelect(m_socketHandle, GetDispatchWindowHandle(),
                               WM_SOCKET_EVENT_BASE + static_cast<win::UINT>(m_slotIndex),
                               eventMask & FD_ALL_EVENTS) == 0;
}

BOOL CLayeredSocket::IOCtl(long command, unsigned long* argument)
{
    return win::ioctlsocket(m_socketHandle, command, argument) != win::SOCKET_ERROR;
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
    if (m_pTopLayer)
        return m_pTopLayer->Connect(hostName, port);
    if (!hostName) {
        win::WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    win::SOCKADDR_IN address{};
    address.sin_addr.s_addr = win::inet_addr(hostName);
    if (address.sin_addr.s_addr != win::INADDR_NONE) {
        address.sin_family = win::AF_INET;
        address.sin_port = win::htons(static_cast<std::uint16_t>(port));
        return CLayeredSocket::Connect(reinterpret_cast<const win::SOCKADDR*>(&address),
                                       sizeof(address));
    }
    return StartLookup(hostName, port);
}

BOOL CLayeredSocket::StartLookup(const char* hostName, unsigned int port)
{
    // One lookup at a time: a second one would share the result buffer with the first.
    if (m_hLookupTask) {
        win::WSASetLastError(win::WSAEALREADY);
        return FALSE;
    }
    // A buffer left by a lookup that failed to start is used again rather than lost.
    if (!m_pLookupBuffer)
        m_pLookupBuffer = new char[HOST_LOOKUP_BUFFER_SIZE];
    m_lookupPort = port;
    m_hLookupTask = win::WSAAsyncGetHostByName(GetDispatchWindowHandle(), WM_SOCKET_LOOKUP_DONE,
                                               hostName, m_pLookupBuffer, HOST_LOOKUP_BUFFER_SIZE);
    if (!m_hLookupTask)
        return FALSE;
    win::WSASetLastError(win::WSAEWOULDBLOCK);
    return TRUE;
}

BOOL CLayeredSocket::Connect(const win::SOCKADDR* address, int addressLength)
{
    if (m_pTopLayer)
        return m_pTopLayer->Connect(address, addressLength);
    return win::connect(m_socketHandle, address, addressLength) != win::SOCKET_ERROR;
}

int CLayeredSocket::Send(const void* buffer, int length, int flags)
{
    if (m_pTopLayer)
        return m_pTopLayer->Send(buffer, length, flags);
    return win::send(m_socketHandle, static_cast<const char*>(buffer), length, flags);
}

int CLayeredSocket::Receive(void* buffer, int length, int flags)
{
    if (m_pTopLayer)
        return m_pTopLayer->Receive(buffer, length, flags);
    return win::recv(m_socketHandle, static_cast<char*>(buffer), length, flags);
}

BOOL CLayeredSocket::Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength)
{
    if (m_pTopLayer)
        return m_pTopLayer->Accept(newSocket, address, addressLength);
    const win::SOCKET handle = win::accept(m_socketHandle, address, addressLength);
    if (handle == win::INVALID_SOCKET)
        return FALSE;
    return newSocket.AdoptAccepted(handle);
}

BOOL CLayeredSocket::AdoptAccepted(win::SOCKET handle)
{
    if (!AcquireDispatchWindow()) {
        win::closesocket(handle);
        win::WSASetLastError(win::WSANOTINITIALISED);
        return FALSE;
    }
    m_socketHandle = handle;
    // No events are selected here: the caller selects them with AsyncSelect.
    return RegisterWithWindow();
}

BOOL CLayeredSocket::Listen(int backlog)
{
    if (m_pTopLayer)
        return m_pTopLayer->Listen(backlog);
    return win::listen(m_socketHandle, backlog) == 0;
}

BOOL CLayeredSocket::ShutDown(int how)
{
    if (m_pTopLayer)
        return m_pTopLayer->ShutDown(how);
    return win::shutdown(m_socketHandle, how) == 0;
}

BOOL CLayeredSocket::GetPeerName(std::string& peerAddress, unsigned int& peerPort)
{
    if (m_pTopLayer)
        return m_pTopLayer->GetPeerName(peerAddress, peerPort);
    return QueryPeerName(m_socketHandle, peerAddress, peerPort);
}

BOOL CLayeredSocket::GetPeerName(win::SOCKADDR* address, int* addressLength)
{
    if (m_pTopLayer)
        return m_pTopLayer->GetPeerName(address, addressLength);
    return win::getpeername(m_socketHandle, address, addressLength) == 0;
}

BOOL CLayeredSocket::QueryPeerName(win::SOCKET handle, std::string& peerAddress,
                                   unsigned int& peerPort)
{
    win::SOCKADDR_IN address{};
    int length = sizeof(address);
    if (win::getpeername(handle, reinterpret_cast<win::SOCKADDR*>(&address), &length) != 0) {
        return FALSE;
    }
    peerPort = win::ntohs(address.sin_port);
    peerAddress = win::inet_ntoa(address.sin_addr);
    return TRUE;
}

void CLayeredSocket::Close()
{
    if (m_pTopLayer)
        m_pTopLayer->Close();
    if (m_socketHandle != win::INVALID_SOCKET) {
        win::closesocket(m_socketHandle);
        if (m_pThreadEntry && m_pThreadEntry->pWindow) {
            m_pThreadEntry->pWindow->UnregisterSocket(this);
        }
        m_socketHandle = win::INVALID_SOCKET;
    }
    DetachAllLayers();
    if (m_hLookupTask)
        win::WSACancelAsyncRequest(m_hLookupTask);
    delete[] m_pLookupBuffer;
    m_pLookupBuffer = nullptr;
    m_hLookupTask = nullptr;
    DropQueuedLayerEvents();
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
    // The layers keep their links and states (their owner deletes them), but their destructors
    // leave this socket alone.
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
