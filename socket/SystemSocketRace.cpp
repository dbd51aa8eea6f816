// CSystemSocket's race between two addresses (a simple form of RFC 8305's Happy Eyeballs): when
// the owner's attempt has had CONNECTION_ATTEMPT_DELAY_MS without an answer and more addresses
// wait, the next one starts on a second system socket, in the owner's slot with the owner's
// selection and bind. Whichever connects first is the owner's system socket; the other closes.
// At most two attempts are under way; one that fails gives its place to the next address at once.
#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"
#include "socket/SystemSocket.h"
#include "socket/SystemSocketState.h"

namespace tavrel {

bool CSystemSocket::IsRacer(win::SOCKET handle) const
{
    return handle != win::INVALID_SOCKET && handle == State().racer;
}

void CSystemSocket::ArmRace()
{
    SystemSocketState& state = State();
    // Only where the outcome of each attempt is heard: a socket without layers that did not
    // select FD_CONNECT would never learn which attempt won.
    if (state.racer != win::INVALID_SOCKET || (Selection() & win::FD_CONNECT) == 0)
        return;
    LastErrorKeeper keep;
    state.raceTimerArmed =
        win::SetTimer(m_owner.GetDispatchWindowHandle(), RaceTimerId(m_owner.m_slotIndex),
                      CONNECTION_ATTEMPT_DELAY_MS, nullptr) != 0;
}

void CSystemSocket::RaceTimerFired(win::UINT_PTR id)
{
    SystemSocketState& state = State();
    if (!state.raceTimerArmed || id != RaceTimerId(m_owner.m_slotIndex))
        return;
    {
        LastErrorKeeper keep;
        win::KillTimer(m_owner.GetDispatchWindowHandle(), id);
    }
    state.raceTimerArmed = false;
    if (state.stage == ConnectStage::Connecting && state.racer == win::INVALID_SOCKET)
        StartRacer();
}

void CSystemSocket::StartRacer()
{
    SystemSocketState& state = State();
    LastErrorKeeper keep;
    while (!state.pending.empty()) {
        const HostAddress next = state.pending.front();
        state.pending.erase(state.pending.begin());
        const int family = next.SystemFamily();
        const win::SOCKET handle = win::socket(family, state.socketType, 0);
        if (handle == win::INVALID_SOCKET)
            continue;
        win::SOCKADDR_STORAGE address{};
        const int length = next.ToSockAddr(state.pendingPort, address);
        const std::optional<std::string> local = state.localAddress;
        const bool underWay =
            SelectHandle(handle, Selection()) &&
            BindHandle(handle, family, state.localPort, local ? local->c_str() : nullptr) &&
            (win::connect(handle, reinterpret_cast<const win::SOCKADDR*>(&address), length) !=
                 win::SOCKET_ERROR ||
             win::WSAGetLastError() == win::WSAEWOULDBLOCK);
        if (underWay) {
            state.racer = handle;
            state.racerFamily = family;
            return;
        }
        win::closesocket(handle);
    }
}

bool CSystemSocket::RacerEnded(int& error)
{
    SystemSocketState& state = State();
    if (error != 0) {
        {
            LastErrorKeeper keep;
            win::closesocket(state.racer);
        }
        state.racer = win::INVALID_SOCKET;
        StartRacer();  // the next address takes its place at once
        return false;
    }
    // The racer won: it becomes the owner's system socket, the owner's attempt closes.
    {
        LastErrorKeeper keep;
        win::closesocket(m_owner.m_socketHandle);
    }
    m_owner.m_socketHandle = state.racer;
    state.family = state.racerFamily;
    state.racer = win::INVALID_SOCKET;
    state.stage = ConnectStage::Connected;
    EndRace();
    state.pending.clear();
    return true;
}

bool CSystemSocket::PromoteRacer()
{
    SystemSocketState& state = State();
    if (state.racer == win::INVALID_SOCKET)
        return false;
    {
        LastErrorKeeper keep;
        win::closesocket(m_owner.m_socketHandle);
    }
    m_owner.m_socketHandle = state.racer;
    state.family = state.racerFamily;
    state.racer = win::INVALID_SOCKET;
    state.stage = ConnectStage::Connecting;
    if (!state.pending.empty())
        ArmRace();
    return true;
}

void CSystemSocket::EndRace()
{
    SystemSocketState& state = State();
    LastErrorKeeper keep;
    if (state.racer != win::INVALID_SOCKET)
        win::closesocket(state.racer);
    state.racer = win::INVALID_SOCKET;
    if (state.raceTimerArmed)
        win::KillTimer(m_owner.GetDispatchWindowHandle(), RaceTimerId(m_owner.m_slotIndex));
    state.raceTimerArmed = false;
}

}  // namespace tavrel
