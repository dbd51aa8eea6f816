// The per-thread dispatch window: its socket registry and the window procedure that routes
// socket notifications, layer events, lookup completions and timers.
#include "socket/SocketDispatchWindow.h"

#include <algorithm>
#include <vector>

#include "platform/kernel32.h"
#include "socket/ConnectClock.h"
#include "socket/HostLookup.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketLayer.h"
#include "socket/SystemSocket.h"

namespace tavrel {

namespace {

// The window class is registered by the first window of the process; a later registration
// fails with "already exists", which is fine. Any other refusal means no window can be made.
bool RegisterDispatchClass()
{
    win::WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.style = 0;
    wc.lpfnWndProc = &CSocketDispatchWindow::DispatchWindowProc;
    wc.hInstance = win::GetModuleHandleA(nullptr);
    wc.lpszClassName = DISPATCH_WINDOW_CLASS;
    if (win::RegisterClassExA(&wc) != 0)
        return true;
    return win::GetLastError() == win::ERROR_CLASS_ALREADY_EXISTS;
}

// Read and replaced under g_dispatchLock, which is held wherever a window object is made.
DispatchWindowMaker& WindowMaker()
{
    static DispatchWindowMaker maker;
    return maker;
}

win::HWND MakeDispatchWindow()
{
    if (const DispatchWindowMaker& maker = WindowMaker())
        return maker();
    return win::CreateWindowExA(0, DISPATCH_WINDOW_CLASS, DISPATCH_WINDOW_CLASS, 0, 0, 0, 0, 0,
                                nullptr, nullptr, win::GetModuleHandleA(nullptr), nullptr);
}

CSocketDispatchWindow* WindowObject(win::HWND hWnd)
{
    return reinterpret_cast<CSocketDispatchWindow*>(
        win::GetWindowLongPtrA(hWnd, win::GWL_USERDATA));
}

void DeliverToSocket(CLayeredSocket& socket, long event, int error)
{
    switch (event) {
        case win::FD_READ:
        case FD_FORCED_READ:
            socket.OnReceive(error);
            break;
        case win::FD_WRITE:
            socket.OnSend(error);
            break;
        case win::FD_ACCEPT:
            socket.OnAccept(error);
            break;
        case win::FD_CONNECT:
            socket.OnConnect(error);
            break;
        case win::FD_CLOSE:
            socket.OnClose(error);
            break;
        default:
            break;  // FD_OOB and anything unknown
    }
}

}  // namespace

CSocketDispatchWindow::CSocketDispatchWindow()
    : m_hDispatchWnd(nullptr),
      m_ppSlots(new CLayeredSocket*[SOCKET_SLOTS_INITIAL]()),
      m_capacity(SOCKET_SLOTS_INITIAL),
      m_nextFree(0),
      m_count(0)
{
    if (!RegisterDispatchClass())
        return;
    m_hDispatchWnd = MakeDispatchWindow();
    if (m_hDispatchWnd) {
        win::SetWindowLongPtrA(m_hDispatchWnd, win::GWL_USERDATA,
                               reinterpret_cast<win::LONG_PTR>(this));
    }
}

void SetDispatchWindowMaker(DispatchWindowMaker maker)
{
    win::EnterCriticalSection(&g_dispatchLock);
    WindowMaker() = std::move(maker);
    win::LeaveCriticalSection(&g_dispatchLock);
}

CSocketDispatchWindow::~CSocketDispatchWindow()
{
    delete[] m_ppSlots;
    m_ppSlots = nullptr;
    m_capacity = 0;
    m_count = 0;
    // Messages still queued for the window are discarded with it.
    if (m_hDispatchWnd)
        win::DestroyWindow(m_hDispatchWnd);
    m_hDispatchWnd = nullptr;
}

BOOL CSocketDispatchWindow::RegisterSocket(CLayeredSocket* socket, int& slotIndex)
{
    if (m_capacity == 0) {
        m_ppSlots = new CLayeredSocket*[SOCKET_SLOTS_INITIAL]();
        m_capacity = SOCKET_SLOTS_INITIAL;
    }
    if (slotIndex != -1)
        return TRUE;
    // Grow before the search while a few slots are still free; old sockets keep their indexes
    // and so their message numbers.
    if (m_count >= m_capacity - SOCKET_SLOTS_RESERVE && m_capacity < SOCKET_SLOTS_MAX) {
        const int grown = std::min(m_capacity + SOCKET_SLOTS_GROWTH, SOCKET_SLOTS_MAX);
        auto* slots = new CLayeredSocket*[grown]();
        std::copy(m_ppSlots, m_ppSlots + m_capacity, slots);
        delete[] m_ppSlots;
        m_ppSlots = slots;
        m_capacity = grown;
    }
    for (int probe = 0; probe < m_capacity; ++probe) {
        const int slot = (m_nextFree + probe) % m_capacity;
        if (m_ppSlots[slot])
            continue;
        m_ppSlots[slot] = socket;
        slotIndex = slot;
        ++m_count;
        m_nextFree = (slot + 1) % m_capacity;
        return TRUE;
    }
    return FALSE;
}

void CSocketDispatchWindow::UnregisterSocket(CLayeredSocket* socket)
{
    const int slot = socket->m_slotIndex;
    if (!socket->m_pThreadEntry || !socket->m_pThreadEntry->pWindow || slot == -1)
        return;
    if (slot < m_capacity && m_ppSlots[slot] == socket) {
        m_ppSlots[slot] = nullptr;
        --m_count;
    }
    socket->m_slotIndex = -1;
}

win::LRESULT CSocketDispatchWindow::DispatchWindowProc(win::HWND hWnd, win::UINT message,
                                                       win::WPARAM wParam, win::LPARAM lParam)
{
    if (message >= WM_SOCKET_EVENT_BASE) {
        if (CSocketDispatchWindow* window = WindowObject(hWnd)) {
            window->OnSocketNotification(message - WM_SOCKET_EVENT_BASE, wParam, lParam);
        }
        return 0;
    }
    if (message == WM_SOCKET_LAYER_EVENT) {
        OnLayerEvent(reinterpret_cast<CLayeredSocket*>(wParam),
                     reinterpret_cast<LayerEventRecord*>(lParam));
        return 0;
    }
    if (message == WM_SOCKET_LOOKUP_DONE) {
        if (CSocketDispatchWindow* window = WindowObject(hWnd)) {
            window->OnLookupDone(reinterpret_cast<win::HANDLE>(wParam), lParam);
        }
        return 0;
    }
    if (message == win::WM_TIMER) {
        if (CSocketDispatchWindow* window = WindowObject(hWnd)) {
            window->OnTimer(static_cast<win::UINT_PTR>(wParam));
        }
        return 0;
    }
    return win::DefWindowProcA(hWnd, message, wParam, lParam);
}

void CSocketDispatchWindow::OnSocketNotification(win::UINT slot, win::WPARAM wParam,
                                                 win::LPARAM lParam)
{
    if (slot >= static_cast<win::UINT>(m_capacity))
        return;
    CLayeredSocket* socket = m_ppSlots[slot];
    if (!socket || wParam == win::INVALID_SOCKET)
        return;
    const long event = win::WSAGETSELECTEVENT(lParam);
    int error = win::WSAGETSELECTERROR(lParam);
    // A closed socket, a slot handed to another socket since, or a socket accepted from this one
    // (it reports under the listener's number until it selects its own): not this socket's. A
    // second attempt racing the socket's own reports its connect under the socket's number.
    if (wParam != socket->m_socketHandle &&
        (event != win::FD_CONNECT || !CSystemSocket(*socket).IsRacer(wParam))) {
        return;
    }
    if (socket->m_pConnectClock->HasExpired())
        return;  // the connect timed out: the owner has heard its last event
    if (event == win::FD_READ) {
        unsigned long waiting = 0;
        if (!socket->IOCtl(win::FIONREAD, &waiting)) {
            error = CLayeredSocket::GetLastSocketError();
        } else if (waiting == 0 && error == 0) {
            return;
        }
    }
    // A failed attempt of a connect to several addresses goes on with the next one; only the end
    // of the last attempt goes further.
    if (event == win::FD_CONNECT && !CSystemSocket(*socket).ConnectEnded(wParam, error))
        return;
    if (socket->m_pBottomLayer) {
        socket->m_pBottomLayer->DispatchEvent(static_cast<int>(event), error);
        return;
    }
    if (event == win::FD_CONNECT)
        socket->m_pConnectClock->Outcome(error);
    DeliverToSocket(*socket, event, error);
}

void CSocketDispatchWindow::OnLayerEvent(CLayeredSocket* socket, LayerEventRecord* record)
{
    if (!record)
        return;
    // Destroying or closing a socket takes its queued layer events out of the queue, so the
    // socket and target layer named here are alive; a closed socket is still refused.
    if (socket && socket->m_socketHandle != win::INVALID_SOCKET &&
        !socket->m_pConnectClock->HasExpired()) {
        const long event = win::LOWORD(record->eventWord);
        const int error = win::HIWORD(record->eventWord);
        if (record->pTarget) {
            record->pTarget->DispatchEvent(static_cast<int>(event), error);
        } else {
            // The connect's outcome has reached the socket, whether it asked to hear it or not.
            if (event == win::FD_CONNECT)
                socket->m_pConnectClock->Outcome(error);
            if ((socket->m_eventMask & event) != 0)
                DeliverToSocket(*socket, event, error);
        }
    }
    delete record;
}

void CSocketDispatchWindow::OnLookupDone(win::HANDLE task, win::LPARAM lParam)
{
    // Task handles are unique in the process: the first socket or layer holding it is the one.
    for (int i = 0; i < m_capacity; ++i) {
        CLayeredSocket* socket = m_ppSlots[i];
        if (!socket)
            continue;
        if (socket->m_hLookupTask && socket->m_hLookupTask == task) {
            CompleteSocketLookup(*socket, lParam);
            return;
        }
        for (CSocketLayer* layer = socket->m_pTopLayer; layer; layer = layer->m_pLower) {
            if (layer->CompleteLookup(task, lParam))
                return;
        }
    }
    // None: cancelled by Close, or its socket or layer is gone.
}

void CSocketDispatchWindow::OnTimer(win::UINT_PTR id)
{
    // A connect clock's id is its socket's slot + 1, a race timer's SOCKET_SLOTS_MAX above that.
    const bool race = id > static_cast<win::UINT_PTR>(SOCKET_SLOTS_MAX);
    const win::UINT_PTR slot = (race ? id - SOCKET_SLOTS_MAX : id) - 1;
    if (id == 0 || slot >= static_cast<win::UINT_PTR>(m_capacity))
        return;
    CLayeredSocket* socket = m_ppSlots[slot];
    if (!socket)
        return;
    if (race) {
        CSystemSocket(*socket).RaceTimerFired(id);
    } else if (socket->m_pConnectClock->TimerFired(id)) {
        socket->TimeOutConnect();
    }
}

void CSocketDispatchWindow::CompleteSocketLookup(CLayeredSocket& socket, win::LPARAM lParam)
{
    std::vector<HostAddress> addresses;
    const int error = ReadLookupReply(socket.m_pLookupBuffer, lParam, addresses);
    // The lookup is over before anything runs that might close or reuse the socket.
    delete[] socket.m_pLookupBuffer;
    socket.m_pLookupBuffer = nullptr;
    socket.m_hLookupTask = nullptr;
    if (error != 0) {
        socket.m_pConnectClock->Outcome(error);
        socket.OnConnect(error);
        return;
    }
    // Each attempt through the socket's virtual Connect; failures at once go on to the next.
    if (!CSystemSocket(socket).ConnectToAny(addresses, socket.m_lookupPort)) {
        const int connectError = CLayeredSocket::GetLastSocketError();
        if (connectError != win::WSAEWOULDBLOCK) {
            socket.m_pConnectClock->Outcome(connectError);
            socket.OnConnect(connectError);
        }
    }
}

}  // namespace tavrel
