// CConnectClock, and what the socket does when it runs out.
#include "socket/ConnectClock.h"

#include <algorithm>

#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketLayer.h"
#include "socket/SystemSocket.h"

namespace tavrel {

namespace {

bool Contains(const std::vector<const CSocketLayer*>& layers, const CSocketLayer* layer)
{
    return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

}  // namespace

bool CConnectClock::Start()
{
    if (m_running)
        return false;
    m_expired = false;
    if (m_timeoutMs == 0)
        return false;
    m_running = true;
    m_ownerConnected = false;
    m_left = std::chrono::milliseconds(m_timeoutMs);
    m_due = Clock::now() + m_left;
    if (m_pausers.empty())
        Arm(m_left);
    return true;
}

void CConnectClock::Stop()
{
    Disarm();
    m_running = false;
}

void CConnectClock::Outcome(int error)
{
    if (!m_running)
        return;
    m_ownerConnected = error == 0;
    if (error != 0 || m_holders.empty())
        Stop();
}

void CConnectClock::Hold(const CSocketLayer* layer)
{
    if (!Contains(m_holders, layer))
        m_holders.push_back(layer);
}

void CConnectClock::Release(const CSocketLayer* layer)
{
    std::erase(m_holders, layer);
    if (m_running && m_ownerConnected && m_holders.empty())
        Stop();
}

void CConnectClock::Pause(const CSocketLayer* layer, bool paused)
{
    if (paused) {
        if (Contains(m_pausers, layer))
            return;
        m_pausers.push_back(layer);
        if (m_running && m_pausers.size() == 1) {
            m_left = std::max(std::chrono::milliseconds(0),
                              std::chrono::ceil<std::chrono::milliseconds>(m_due - Clock::now()));
            Disarm();
        }
        return;
    }
    const auto before = m_pausers.size();
    std::erase(m_pausers, layer);
    if (before != 0 && m_pausers.empty())
        Resume();
}

void CConnectClock::Forget(const CSocketLayer* layer)
{
    Pause(layer, false);
    Release(layer);
}

void CConnectClock::Resume()
{
    if (!m_running)
        return;
    m_due = Clock::now() + m_left;
    Arm(m_left);
}

bool CConnectClock::TimerFired(win::UINT_PTR id)
{
    if (!m_hTimerWindow || id != m_timerId)
        return false;
    if (!m_running || !m_pausers.empty()) {
        Disarm();
        return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_due - Clock::now());
    if (left.count() > 0) {
        Arm(left);
        return false;
    }
    Stop();
    m_expired = true;
    return true;
}

void CConnectClock::Reset()
{
    Stop();
    m_expired = false;
    m_ownerConnected = false;
    m_holders.clear();
    m_pausers.clear();
}

void CConnectClock::Arm(std::chrono::milliseconds after)
{
    // The slot names the socket in its window for as long as the socket is registered, and the
    // clock is reset before the slot is given back.
    Disarm();
    const win::HWND window = m_owner.GetDispatchWindowHandle();
    if (!window || m_owner.m_slotIndex < 0)
        return;
    LastErrorKeeper keep;
    const auto id = static_cast<win::UINT_PTR>(m_owner.m_slotIndex) + 1;
    const auto elapse = static_cast<win::UINT>(std::max<std::int64_t>(after.count(), 1));
    if (win::SetTimer(window, id, elapse, nullptr) != 0) {
        m_hTimerWindow = window;
        m_timerId = id;
    }
}

void CConnectClock::Disarm()
{
    if (!m_hTimerWindow)
        return;
    LastErrorKeeper keep;
    win::KillTimer(m_hTimerWindow, m_timerId);
    m_hTimerWindow = nullptr;
    m_timerId = 0;
}

// ---- The socket's side.

void CLayeredSocket::SetConnectTimeout(unsigned int milliseconds)
{
    m_pConnectClock->SetTimeout(milliseconds);
}

unsigned int CLayeredSocket::GetConnectTimeout() const
{
    return m_pConnectClock->Timeout();
}

bool CLayeredSocket::RefuseAfterTimeout() const
{
    // No data moves on a connect that timed out, whatever completes below it afterwards.
    if (!m_pConnectClock->HasExpired())
        return false;
    win::WSASetLastError(win::WSAETIMEDOUT);
    return true;
}

void CLayeredSocket::TimeOutConnect()
{
    // Nothing of the attempt may reach the owner after its OnConnect(WSAETIMEDOUT): the look-ups
    // end, the system socket reports nothing more, the layer events still queued go, every layer
    // is aborted (its sticky error drops whatever else arrives), and the dispatch window passes
    // nothing for this socket until Close or the next Connect.
    CancelOwnLookup();
    CSystemSocket(*this).AbandonConnect();
    DropQueuedLayerEvents();
    std::vector<CSocketLayer*> chain;
    for (CSocketLayer* layer = m_pBottomLayer; layer; layer = layer->m_pUpper)
        chain.push_back(layer);
    // Bottom first, as a failed connect climbs; each change is reported to the owner, who may
    // close the socket from there.
    for (CSocketLayer* layer : chain) {
        if (m_socketHandle == win::INVALID_SOCKET || !layer->m_bInChain)
            return;
        layer->AbortConnect(win::WSAETIMEDOUT);
    }
    if (m_socketHandle != win::INVALID_SOCKET && (m_eventMask & win::FD_CONNECT) != 0)
        OnConnect(win::WSAETIMEDOUT);
}

}  // namespace tavrel
