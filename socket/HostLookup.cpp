// Host entries read in one place.
#include "socket/HostLookup.h"

#include <cstring>

namespace tavrel {

HostAddress HostAddress::FromIPv4(std::uint32_t networkOrder)
{
    HostAddress address;
    address.family = win::AF_INET;
    std::memcpy(address.bytes.data(), &networkOrder, 4);
    return address;
}

std::uint32_t HostAddress::IPv4() const
{
    std::uint32_t networkOrder = 0;
    std::memcpy(&networkOrder, bytes.data(), 4);
    return networkOrder;
}

win::SOCKADDR_IN HostAddress::ToSockAddrIn(unsigned int port) const
{
    win::SOCKADDR_IN address{};
    address.sin_family = win::AF_INET;
    address.sin_port = win::htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = IPv4();
    return address;
}

std::vector<HostAddress> HostAddressesOf(const win::hostent* host)
{
    std::vector<HostAddress> addresses;
    if (!host || !host->h_addr_list)
        return addresses;
    for (char** entry = host->h_addr_list; *entry; ++entry) {
        if (host->h_addrtype == win::AF_INET && host->h_length == 4) {
            std::uint32_t networkOrder = 0;
            std::memcpy(&networkOrder, *entry, 4);
            addresses.push_back(HostAddress::FromIPv4(networkOrder));
        }
    }
    return addresses;
}

const HostAddress* FirstIPv4(const std::vector<HostAddress>& addresses)
{
    for (const HostAddress& address : addresses) {
        if (address.family == win::AF_INET)
            return &address;
    }
    return nullptr;
}

int ReadLookupReply(const char* buffer, win::LPARAM reply, std::vector<HostAddress>& addresses)
{
    addresses.clear();
    if (const int error = win::WSAGETASYNCERROR(reply))
        return error;
    addresses = HostAddressesOf(reinterpret_cast<const win::hostent*>(buffer));
    return addresses.empty() ? win::WSANO_DATA : 0;
}

}  // namespace tavrel
