// CSocketLayer: the chain links, the forwarding operations, the state machine and event posting.
#include "socket/SocketLayer.h"

#include "socket/ConnectClock.h"
#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketDispatchWindow.h"
#include "socket/SystemSocket.h"

namespace tavrel {

namespace {

// The refusals that Send, Receive and ShutDown share; 0 when the layer may pass data.
int TransferRefusal(int state, int stickyError)
{
    // The sticky error outranks the state, so a failed layer keeps answering with the error that
    // ended it. States not listed pass: LAYER_CLOSED with no sticky error returns 0, and data that
    // arrived before the peer's close can still be read.
    if (stickyError != 0)
        return stickyError;
    switch (state) {
        case LAYER_NOTSOCK:
            return win::WSAENOTSOCK;
        case LAYER_UNCONNECTED:
        case LAYER_CONNECTING:
        case LAYER_LISTENING:
            return win::WSAENOTCONN;
        default:
            return 0;
    }
}

}  // namespace

// The layer starts without an owner. Events and notifications tolerate that, but System()
// dereferences m_pOwner, so an operation that reaches the bottom of the chain needs JoinChain
// first.
CSocketLayer::CSocketLayer()
    : m_pOwner(nullptr),
      m_state(LAYER_NOTSOCK),
      m_stickyError(0),
      m_pLower(nullptr),
      m_pUpper(nullptr),
      m_bInChain(false),
      m_connectPort(0)
{
}

// The owner is touched only while m_bInChain is set. After LeaveChain the m_pOwner pointer is
// still there, but the socket behind it may have ended first.
CSocketLayer::~CSocketLayer()
{
    CancelLookups();
    if (m_bInChain)
        Unlink();
}

// Sets this layer's own links only: the caller points the neighbour above at it, as AppendBelow
// does. It also leaves m_bInChain alone, and until that is set StartLookup refuses and the connect
// clock calls do nothing.
void CSocketLayer::JoinChain(CSocketLayer* upper, CLayeredSocket* owner)
{
    m_pLower = nullptr;
    m_pUpper = upper;
    m_pOwner = owner;
}

void CSocketLayer::LeaveChain()
{
    for (CSocketLayer* layer = this; layer; layer = layer->m_pLower) {
        layer->CancelLookups();
        layer->m_bInChain = false;
    }
}

void CSocketLayer::Unlink()
{
    // The owner may be half destroyed (these layers were its members): only its chain pointers
    // and its queue are touched here, none of its handlers.
    const win::HWND window = m_pOwner->GetDispatchWindowHandle();
    if (window) {
        // Events already queued for this layer would otherwise be delivered to a destroyed object.
        // Each queued record is owned by its message, so removing the message must also delete the
        // record.
        const auto self = this;
        win::RemoveQueuedMessages(
            [window, self](const win::MSG& msg) {
                // The order of the tests matters: lParam points to a LayerEventRecord only in this
                // window's layer events, so it is dereferenced last.
                return msg.hwnd == window && msg.message == WM_SOCKET_LAYER_EVENT &&
                       reinterpret_cast<const LayerEventRecord*>(msg.lParam)->pTarget == self;
            },
            [](const win::MSG& msg) { delete reinterpret_cast<LayerEventRecord*>(msg.lParam); });
    }
    // For a chain A, B, C from the top, removing B links A to C and leaves the owner's ends alone.
    // Removing C makes B the bottom, and removing a sole layer sets both ends to null.
    if (m_pUpper)
        m_pUpper->m_pLower = m_pLower;
    if (m_pLower)
        m_pLower->m_pUpper = m_pUpper;
    if (m_pOwner->m_pTopLayer == this)
        m_pOwner->m_pTopLayer = m_pLower;
    if (m_pOwner->m_pBottomLayer == this)
        m_pOwner->m_pBottomLayer = m_pUpper;
    // The clock's holds and pauses are made with the layer's pointer, so it must be told before
    // that pointer dies.
    m_pOwner->m_pConnectClock->Forget(this);
    m_bInChain = false;
}

// May be called on any layer of the chain, since it walks down to the lowest one first. The owner
// argument is ignored in favour of the lowest layer's owner. The owner's m_pBottomLayer and the
// new layer's m_bInChain are not set here.
CSocketLayer* CSocketLayer::AppendBelow(CSocketLayer* newLayer, CLayeredSocket*)
{
    CSocketLayer* lowest = this;
    while (lowest->m_pLower)
        lowest = lowest->m_pLower;
    newLayer->JoinChain(lowest, lowest->m_pOwner);
    lowest->m_pLower = newLayer;
    return newLayer;
}

// ---- Upward events: straight to the upper layer, at the top to the owner through its mask.

void CSocketLayer::OnAccept(int errorCode)
{
    // The upper handler is called directly, not through DispatchEvent, so the climb itself changes
    // neither the upper layer's state nor its sticky error. The same holds for the other handlers
    // below.
    if (m_pUpper) {
        m_pUpper->OnAccept(errorCode);
    } else if (m_pOwner && (m_pOwner->m_eventMask & win::FD_ACCEPT)) {
        m_pOwner->OnAccept(errorCode);
    }
}

void CSocketLayer::OnClose(int errorCode)
{
    if (m_pUpper) {
        m_pUpper->OnClose(errorCode);
    } else if (m_pOwner && (m_pOwner->m_eventMask & win::FD_CLOSE)) {
        m_pOwner->OnClose(errorCode);
    }
}

void CSocketLayer::OnConnect(int errorCode)
{
    // Returning here leaves the clock to the top layer, so one climb reports one outcome.
    if (m_pUpper) {
        m_pUpper->OnConnect(errorCode);
        return;
    }
    if (!m_pOwner)
        return;
    // The connect's outcome has reached the top, whether the owner asked to hear it or not.
    m_pOwner->m_pConnectClock->Outcome(errorCode);
    if (m_pOwner->m_eventMask & win::FD_CONNECT)
        m_pOwner->OnConnect(errorCode);
}

void CSocketLayer::OnReceive(int errorCode)
{
    // A forced read climbs as a read, so the owner's FD_READ bit decides here too.
    if (m_pUpper) {
        m_pUpper->OnReceive(errorCode);
    } else if (m_pOwner && (m_pOwner->m_eventMask & win::FD_READ)) {
        m_pOwner->OnReceive(errorCode);
    }
}

void CSocketLayer::OnSend(int errorCode)
{
    if (m_pUpper) {
        m_pUpper->OnSend(errorCode);
    } else if (m_pOwner && (m_pOwner->m_eventMask & win::FD_WRITE)) {
        m_pOwner->OnSend(errorCode);
    }
}

// ---- Downward operations: the base forwards each to its Forward* counterpart.

BOOL CSocketLayer::Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength)
{
    return ForwardAccept(newSocket, address, addressLength);
}
void CSocketLayer::Close()
{
    ForwardClose();
}
BOOL CSocketLayer::Connect(const win::SOCKADDR* address, int addressLength)
{
    return ForwardConnect(address, addressLength);
}
BOOL CSocketLayer::Connect(const char* hostName, unsigned int port)
{
    return ForwardConnect(hostName, port);
}
BOOL CSocketLayer::Create(unsigned int port, int socketType, long eventMask,
                          const char* localAddress)
{
    return ForwardCreate(port, socketType, eventMask, localAddress);
}
BOOL CSocketLayer::GetPeerName(std::string& peerAddress, unsigned int& peerPort)
{
    return ForwardGetPeerName(peerAddress, peerPort);
}
BOOL CSocketLayer::GetPeerName(win::SOCKADDR* address, int* addressLength)
{
    return ForwardGetPeerName(address, addressLength);
}
BOOL CSocketLayer::Listen(int backlog)
{
    return ForwardListen(backlog);
}
int CSocketLayer::Receive(void* buffer, int length, int flags)
{
    return ForwardReceive(buffer, length, flags);
}
int CSocketLayer::Send(const void* buffer, int length, int flags)
{
    return ForwardSend(buffer, length, flags);
}
BOOL CSocketLayer::ShutDown(int how)
{
    return ForwardShutDown(how);
}

BOOL CSocketLayer::OnCloseFromBelow(int)
{
    return FALSE;
}

// ---- Forwarding operations.

BOOL CSocketLayer::ForwardCreate(unsigned int port, int socketType, long eventMask,
                                 const char* localAddress)
{
    // The lower layer's virtual Create is called, so its override gets its turn. States therefore
    // change from the bottom up, as each call returns successfully.
    const BOOL result = m_pLower ? m_pLower->Create(port, socketType, eventMask, localAddress)
                                 : System().Create(port, socketType, eventMask, localAddress);
    if (result)
        ChangeState(LAYER_UNCONNECTED);
    return result;
}

BOOL CSocketLayer::ForwardConnect(const char* hostName, unsigned int port)
{
    const BOOL result =
        m_pLower ? m_pLower->Connect(hostName, port) : ConnectAtBottom(hostName, port);
    // Even an immediate success gives LAYER_CONNECTING, because DispatchEvent accepts FD_CONNECT
    // in that state alone. A name still being resolved also arrives here as WSAEWOULDBLOCK, and
    // ConnectResolved later relies on this state.
    if (result || win::WSAGetLastError() == win::WSAEWOULDBLOCK)
        ChangeState(LAYER_CONNECTING);
    return result;
}

BOOL CSocketLayer::ForwardConnect(const win::SOCKADDR* address, int addressLength)
{
    BOOL result = FALSE;
    if (m_pLower) {
        result = m_pLower->Connect(address, addressLength);
    } else if (m_connectLookup.IsPending()) {
        win::WSASetLastError(win::WSAEALREADY);  // the connect by name is under way
    } else {
        result = System().Connect(address, addressLength);
    }
    if (result || win::WSAGetLastError() == win::WSAEWOULDBLOCK)
        ChangeState(LAYER_CONNECTING);
    return result;
}

BOOL CSocketLayer::ForwardListen(int backlog)
{
    const BOOL result = m_pLower ? m_pLower->Listen(backlog) : System().Listen(backlog);
    if (result)
        ChangeState(LAYER_LISTENING);
    return result;
}

BOOL CSocketLayer::ForwardAccept(CLayeredSocket& newSocket, win::SOCKADDR* address,
                                 int* addressLength)
{
    if (m_pLower)
        return m_pLower->Accept(newSocket, address, addressLength);
    return System().Accept(newSocket, address, addressLength);
}

int CSocketLayer::ForwardSend(const void* buffer, int length, int flags)
{
    // Only this layer is checked here; a lower layer checks itself when its own Send gets this
    // far. A layer still connecting thus answers WSAENOTCONN without the system socket being
    // asked.
    if (const int refusal = TransferRefusal(m_state, m_stickyError)) {
        win::WSASetLastError(refusal);
        return win::SOCKET_ERROR;
    }
    if (m_pLower)
        return m_pLower->Send(buffer, length, flags);
    return System().Send(buffer, length, flags);
}

int CSocketLayer::ForwardReceive(void* buffer, int length, int flags)
{
    if (const int refusal = TransferRefusal(m_state, m_stickyError)) {
        win::WSASetLastError(refusal);
        return win::SOCKET_ERROR;
    }
    if (m_pLower)
        return m_pLower->Receive(buffer, length, flags);
    return System().Receive(buffer, length, flags);
}

BOOL CSocketLayer::ForwardShutDown(int how)
{
    // Every layer from here down must agree; their own ShutDown overrides are not asked.
    for (const CSocketLayer* layer = this; layer; layer = layer->m_pLower) {
        if (const int refusal = TransferRefusal(layer->m_state, layer->m_stickyError)) {
            win::WSASetLastError(refusal);
            return FALSE;
        }
    }
    // Reached only after the whole walk, so a refusal from any layer leaves the system socket
    // untouched.
    return System().ShutDown(how);
}

void CSocketLayer::ForwardClose()
{
    // The socket closes the system socket itself once its top layer's Close returns.
    CancelLookups();
    // From here Send and Receive are refused, and DispatchEvent runs no handler for events still
    // queued, since none of its cases accepts LAYER_NOTSOCK. The owner hears of each layer's
    // change before the layer below is closed.
    ChangeState(LAYER_NOTSOCK);
    if (m_pLower)
        m_pLower->Close();
}

BOOL CSocketLayer::ForwardGetPeerName(std::string& peerAddress, unsigned int& peerPort)
{
    if (m_pLower)
        return m_pLower->GetPeerName(peerAddress, peerPort);
    return System().GetPeerName(peerAddress, peerPort);
}

BOOL CSocketLayer::ForwardGetPeerName(win::SOCKADDR* address, int* addressLength)
{
    if (m_pLower)
        return m_pLower->GetPeerName(address, addressLength);
    return System().GetPeerName(address, addressLength);
}

// ---- The state machine, posting and notifications.

void CSocketLayer::DispatchEvent(int event, int error)
{
    // After the first error nothing more is dispatched, so a layer reports at most one failure
    // this way.
    if (m_stickyError != 0)
        return;
    // Any event with an error makes it sticky, also one the switch below then drops.
    m_stickyError = error;
    const bool failed = error != 0;
    switch (event) {
        case win::FD_READ:
        case FD_FORCED_READ:
            if (m_state != LAYER_CONNECTED)
                return;
            // The state changes before the handler runs, so the handler already sees the layer as
            // aborted. No member is used after the handler returns, as it may have closed the
            // socket.
            if (failed)
                ChangeState(LAYER_ABORTED);
            OnReceive(error);
            return;
        case win::FD_WRITE:
            if (m_state != LAYER_CONNECTED)
                return;
            if (failed)
                ChangeState(LAYER_ABORTED);
            OnSend(error);
            return;
        case win::FD_ACCEPT:
            if (m_state != LAYER_LISTENING)
                return;
            ChangeState(failed ? LAYER_ABORTED : LAYER_CONNECTED);
            OnAccept(error);
            return;
        case win::FD_CONNECT:
            if (m_state != LAYER_CONNECTING)
                return;
            // Example: a refused connect arrives with error 10061. It becomes the sticky error,
            // the state goes to LAYER_ABORTED and OnConnect(10061) runs; an FD_CLOSE that follows
            // stops at the sticky test above.
            ChangeState(failed ? LAYER_ABORTED : LAYER_CONNECTED);
            OnConnect(error);
            return;
        case win::FD_CLOSE:
            if (m_state != LAYER_CONNECTED)
                return;
            // The hook may take the close over, or its owner may close the socket meanwhile.
            if (OnCloseFromBelow(error) || m_state != LAYER_CONNECTED)
                return;
            // A close without error keeps the sticky error at 0, so Receive still passes; one with
            // an error blocks further transfers.
            ChangeState(failed ? LAYER_ABORTED : LAYER_CLOSED);
            OnClose(error);
            return;
        default:
            return;  // FD_OOB and unknown codes
    }
}

BOOL CSocketLayer::PostLayerEvent(int event, int error, BOOL toUpper)
{
    if (!m_pOwner || m_pOwner->GetHandle() == win::INVALID_SOCKET)
        return FALSE;
    // This layer's own state follows at once, not when the message is delivered. A successful
    // FD_CONNECT changes nothing here.
    if (event & win::FD_CONNECT) {
        if (error != 0) {
            ChangeState(LAYER_ABORTED);
            m_stickyError = error;
        }
    } else if (event & win::FD_CLOSE) {
        ChangeState(error != 0 ? LAYER_ABORTED : LAYER_CLOSED);
        if (error != 0)
            m_stickyError = error;
    }
    // Example: FD_CLOSE (0x20) with error 10054 (0x2746) packs to 0x27460020. An error must fit in
    // 16 bits, as higher bits are shifted out.
    auto* record = new LayerEventRecord{
        toUpper ? m_pUpper : this,
        (static_cast<std::uint32_t>(event) & 0xFFFFu) | (static_cast<std::uint32_t>(error) << 16)};
    const BOOL posted = win::PostMessageA(
        m_pOwner->GetDispatchWindowHandle(), WM_SOCKET_LAYER_EVENT,
        reinterpret_cast<win::WPARAM>(m_pOwner), reinterpret_cast<win::LPARAM>(record));
    // Once posted, the record belongs to the message queue; only a failed post leaves it to be
    // freed here.
    if (!posted)
        delete record;
    return posted;
}

void CSocketLayer::ChangeState(int newState)
{
    // The new state is stored before the owner is told, so its handler reads the new value from
    // GetState. Setting the same state again is silent.
    const int oldState = m_state;
    m_state = newState;
    if (oldState != newState)
        NotifyOwner(NOTIFY_STATE_CHANGE, newState, oldState);
}

void CSocketLayer::HoldConnectClock()
{
    // m_pOwner alone is not enough: it survives LeaveChain, while the socket may not.
    if (m_pOwner && m_bInChain)
        m_pOwner->m_pConnectClock->Hold(this);
}

void CSocketLayer::ReleaseConnectClock()
{
    if (m_pOwner && m_bInChain)
        m_pOwner->m_pConnectClock->Release(this);
}

void CSocketLayer::PauseConnectClock(bool paused)
{
    if (m_pOwner && m_bInChain)
        m_pOwner->m_pConnectClock->Pause(this, paused);
}

void CSocketLayer::AbortConnect(int error)
{
    CancelLookups();
    if (m_stickyError != 0)
        return;  // failed already, and said so
    // Set before the state change, so an owner reacting to the notification already finds
    // transfers refused with this error, and a late FD_CONNECT is dropped. Only this layer is
    // affected, and no On* handler is called.
    m_stickyError = error;
    ChangeState(LAYER_ABORTED);
}

int CSocketLayer::NotifyOwner(int kind, int code, std::intptr_t detail)
{
    if (!m_pOwner)
        return 0;
    // Callers depend on this: ForwardConnect changes state just before returning, and its caller
    // must still find WSAEWOULDBLOCK as the last error.
    LastErrorKeeper keep;
    return m_pOwner->OnLayerNotification(this, kind, code, detail);
}

}  // namespace tavrel
