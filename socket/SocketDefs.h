// Definitions shared by the socket core, its layers and their users.
#pragma once

#include "platform/user32.h"
#include "platform/winsock.h"
#include "platform/ws2tcpip.h"

namespace tavrel {

using win::BOOL;
using win::FALSE;
using win::TRUE;

// A read event a layer raises itself; skips the zero-bytes-waiting filter.
inline constexpr long FD_FORCED_READ = 0x8000;
inline constexpr long FD_ALL_EVENTS = 0x3F;

enum LayerState : int {
    LAYER_NOTSOCK = 0,
    LAYER_UNCONNECTED = 1,
    LAYER_CONNECTING = 2,
    LAYER_LISTENING = 3,
    LAYER_CONNECTED = 4,
    LAYER_CLOSED = 5,
    LAYER_ABORTED = 6,
};

// OnLayerNotification kinds.
inline constexpr int NOTIFY_STATE_CHANGE = 0;  // code = new state, detail = old state
inline constexpr int NOTIFY_LAYER_STATUS = 1;  // code and detail belong to the reporting layer

inline constexpr win::UINT WM_SOCKET_LAYER_EVENT = win::WM_USER;      // 0x400
inline constexpr win::UINT WM_SOCKET_LOOKUP_DONE = win::WM_USER + 1;  // 0x401
inline constexpr win::UINT WM_SOCKET_EVENT_BASE = win::WM_USER + 2;   // 0x402 + slot

inline constexpr int SOCKET_SLOTS_INITIAL = 512;
inline constexpr int SOCKET_SLOTS_GROWTH = 512;
inline constexpr int SOCKET_SLOTS_RESERVE = 10;
inline constexpr int SOCKET_SLOTS_MAX = 48126;  // highest socket message 0x402 + 48125 = 0xBFFF

inline constexpr int HOST_LOOKUP_BUFFER_SIZE = win::MAXGETHOSTSTRUCT;
// Every address of a name (WSAAsyncGetAddrInfo) fits a buffer of this size.
inline constexpr int ADDRESS_LOOKUP_BUFFER_SIZE = win::MAXGETADDRINFOSTRUCT;

// Our own names: AF_INET and AF_INET6 are macros wherever the system's socket headers came first.
enum class AddressFamily { IPv4, IPv6 };

}  // namespace tavrel
