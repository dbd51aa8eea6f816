// What a CLayeredSocket keeps about its system socket beyond the handle: its family, what a
// replacement socket needs (type, local port and address), how far the handle's connect has
// come, and the addresses a connect by name has still to try. Internal to the socket core.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "socket/HostLookup.h"
#include "socket/SocketDefs.h"

namespace tavrel {

// Without an answer from one address in this time, the next one starts beside it (RFC 8305's
// recommended Connection Attempt Delay).
inline constexpr unsigned int CONNECTION_ATTEMPT_DELAY_MS = 250;

// The race timer's id in the dispatch window: above every connect clock's (slot + 1).
inline win::UINT_PTR RaceTimerId(int slot)
{
    return static_cast<win::UINT_PTR>(SOCKET_SLOTS_MAX) + static_cast<win::UINT_PTR>(slot) + 1;
}

// How far the system socket's own connect has come. A handle gets one connect attempt: after a
// failed one (or for an address of the other family) the next attempt takes a new system socket.
enum class ConnectStage { Fresh, Connecting, Failed, Connected, Listening };

struct SystemSocketState {
    int family = win::AF_INET;  // of the handle: win::AF_INET or win::AF_INET6
    int socketType = win::SOCK_STREAM;
    unsigned int localPort = 0;               // as bound, host byte order
    std::optional<std::string> localAddress;  // as bound; none for the any-address
    ConnectStage stage = ConnectStage::Fresh;
    // A connect to several addresses: those still to try, in order, and the port for all.
    std::vector<HostAddress> pending;
    unsigned int pendingPort = 0;
    // A second attempt racing the first: its handle (reporting only its connect) and family.
    win::SOCKET racer = win::INVALID_SOCKET;
    int racerFamily = 0;
    bool raceTimerArmed = false;

    // A new handle's: nothing bound, nothing tried.
    static SystemSocketState Fresh(int family, int socketType)
    {
        SystemSocketState state;
        state.family = family;
        state.socketType = socketType;
        return state;
    }
};

}  // namespace tavrel
