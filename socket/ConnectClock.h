// The connect timeout of a CLayeredSocket: one clock over the look-up, every TCP attempt, every
// proxy handshake and the TLS handshake, on a timer of the socket's dispatch window (WM_TIMER,
// id = slot + 1), so it costs no thread and fires inside any loop that pumps the queue.
// Internal to the socket core.
//
// The clock starts with Connect and stops when the connect's outcome has reached the owner and
// no layer holds it. A layer whose handshake goes on after it has passed the connect up (TLS)
// holds it until the handshake is done; a layer waiting for its owner (a certificate decision)
// pauses it, since the user is no slow network.
#pragma once

#include <chrono>
#include <vector>

#include "socket/SocketDefs.h"

namespace tavrel {

class CLayeredSocket;
class CSocketLayer;

class CConnectClock {
public:
    explicit CConnectClock(CLayeredSocket& owner) : m_owner(owner) {}
    ~CConnectClock() { Disarm(); }
    CConnectClock(const CConnectClock&) = delete;
    CConnectClock& operator=(const CConnectClock&) = delete;

    // For the next Start; 0: no timeout.
    void SetTimeout(unsigned int milliseconds) { m_timeoutMs = milliseconds; }
    unsigned int Timeout() const { return m_timeoutMs; }

    // A connect begins: true when this call started the clock (none runs yet and a timeout is
    // set). Also ends the silence after an expiry.
    bool Start();
    // The connect that started it failed at once: no outcome will come.
    void Stop();
    // The connect's outcome reached the owner: a failure ends the clock, a success once no layer
    // holds it.
    void Outcome(int error);

    void Hold(const CSocketLayer* layer);
    void Release(const CSocketLayer* layer);
    void Pause(const CSocketLayer* layer, bool paused);
    // A layer that leaves the chain: it holds and pauses nothing any more.
    void Forget(const CSocketLayer* layer);

    // A WM_TIMER with this id: true when the clock has run out now (it has stopped, and the
    // owner is to be told). A timer that fires early is armed again for the rest.
    bool TimerFired(win::UINT_PTR id);
    // Ran out, and no Close or new Connect since: nothing of the attempt may reach the owner.
    bool HasExpired() const { return m_expired; }
    // Close: no clock, no holds, no pauses.
    void Reset();

private:
    using Clock = std::chrono::steady_clock;

    void Arm(std::chrono::milliseconds after);
    void Disarm();
    void Resume();

    CLayeredSocket& m_owner;
    unsigned int m_timeoutMs = 0;
    bool m_running = false;
    bool m_expired = false;
    bool m_ownerConnected = false;  // a successful outcome arrived while a layer held the clock
    Clock::time_point m_due{};
    std::chrono::milliseconds m_left{0};  // what remains while paused
    std::vector<const CSocketLayer*> m_holders;
    std::vector<const CSocketLayer*> m_pausers;
    win::HWND m_hTimerWindow = nullptr;  // set while a timer is armed
    win::UINT_PTR m_timerId = 0;
};

}  // namespace tavrel
