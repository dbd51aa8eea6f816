// The addresses a host look-up gives: one place that reads a host entry.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "socket/SocketDefs.h"

namespace tavrel {

// One address a name resolved to, in network byte order, tagged with its family so that a list
// can carry IPv6 addresses beside IPv4 ones.
struct HostAddress {
    int family = win::AF_INET;
    std::array<std::uint8_t, 16> bytes{};  // AF_INET: the first 4

    static HostAddress FromIPv4(std::uint32_t networkOrder);
    std::uint32_t IPv4() const;  // network byte order; AF_INET only
    // The address to connect to, with the port in host byte order; AF_INET only.
    win::SOCKADDR_IN ToSockAddrIn(unsigned int port) const;

    bool operator==(const HostAddress&) const = default;
};

// The addresses of a host entry in its order; an entry whose length does not fit its family is
// skipped.
std::vector<HostAddress> HostAddressesOf(const win::hostent* host);
// The first IPv4 address of a list, or null when it holds none.
const HostAddress* FirstIPv4(const std::vector<HostAddress>& addresses);
// Reads a look-up's completion: its error, else the addresses written into its buffer (with at
// least one address; a reply without any is WSANO_DATA).
int ReadLookupReply(const char* buffer, win::LPARAM reply, std::vector<HostAddress>& addresses);

}  // namespace tavrel
