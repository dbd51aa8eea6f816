// Helpers for the tests of both address families: loopback addresses in the stand-in's layout, a
// port nobody listens on, and socket addresses as text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ws2tcpip.h"
#include "tests/common/PosixLoopback.h"

namespace tavrel::test {

// [::1]:port as Winsock lays it out.
win::SOCKADDR_IN6 Loopback6(std::uint16_t port);
// A loopback port of the family that nobody listens on (a listener's, closed again).
std::uint16_t ClosedPort(Loopback where);
// "127.0.0.1", "::1" ...: the address of a socket address of either family, without the port.
std::string AddressText(const win::SOCKADDR* address, int addressLength);

}  // namespace tavrel::test
