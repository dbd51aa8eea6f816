// Look-up answers read in one place, and the asynchronous look-up the socket and layers use.
#include "socket/HostLookup.h"

#include <cstring>
#include <string>

#include "socket/LastErrorKeeper.h"

namespace tavrel {

HostAddress HostAddress::FromIPv4(std::uint32_t networkOrder)
{
    HostAddress address;
    address.family = AddressFamily::IPv4;
    std::memcpy(address.bytes.data(), &networkOrder, 4);
    return address;
}

HostAddress HostAddress::FromIPv6(const win::in6_addr& in6)
{
    HostAddress address;
    address.family = AddressFamily::IPv6;
    std::memcpy(address.bytes.data(), in6.u.Byte, 16);
    return address;
}

// Takes literals only and asks no name server. On false, the caller's address is left as it was.
bool HostAddress::Parse(const char* text, HostAddress& address)
{
    if (!text)
        return false;
    // inet_addr first: it is what the socket has always read as an IPv4 address.
    const std::uint32_t dotted = win::inet_addr(text);
    if (dotted != win::INADDR_NONE) {
        address = FromIPv4(dotted);
        return true;
    }
    std::string v6(text);
    // Accepts the bracketed form used in URLs: "[::1]" has 5 characters, and substr(1, 3) leaves
    // "::1". A bare "[]" keeps its brackets and fails below.
    if (v6.size() > 2 && v6.front() == '[' && v6.back() == ']')
        v6 = v6.substr(1, v6.size() - 2);
    win::in6_addr in6{};
    if (win::inet_pton(win::AF_INET6, v6.c_str(), &in6) != 1)
        return false;
    address = FromIPv6(in6);
    return true;
}

// Reads the first four bytes without looking at the family, so the result is an IPv4 address only
// when family is IPv4.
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

// Returns the length that belongs with the filled structure, which differs by family. The port is
// given in host order and swapped here.
int HostAddress::ToSockAddr(unsigned int port, win::SOCKADDR_STORAGE& address) const
{
    address = {};
    if (family == AddressFamily::IPv4) {
        const win::SOCKADDR_IN in = ToSockAddrIn(port);
        std::memcpy(&address, &in, sizeof in);
        return sizeof in;
    }
    win::SOCKADDR_IN6 in6{};
    in6.sin6_family = win::AF_INET6;
    in6.sin6_port = win::htons(static_cast<std::uint16_t>(port));
    std::memcpy(in6.sin6_addr.u.Byte, bytes.data(), 16);
    std::memcpy(&address, &in6, sizeof in6);
    return sizeof in6;
}

int HostAddress::SystemFamily() const
{
    return family == AddressFamily::IPv6 ? win::AF_INET6 : win::AF_INET;
}

// Type and length apply to the whole hostent, so one that is not IPv4 yields an empty list. A null
// pointer ends the entries.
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

std::vector<HostAddress> HostAddressesOf(const win::ADDRINFOA* info)
{
    std::vector<HostAddress> addresses;
    for (; info; info = info->ai_next) {
        if (!info->ai_addr)
            continue;
        // The length is checked before the copy, so a truncated entry is skipped rather than read
        // past its end.
        if (info->ai_family == win::AF_INET && info->ai_addrlen >= sizeof(win::SOCKADDR_IN)) {
            win::SOCKADDR_IN in{};
            std::memcpy(&in, info->ai_addr, sizeof in);
            addresses.push_back(HostAddress::FromIPv4(in.sin_addr.s_addr));
        } else if (info->ai_family == win::AF_INET6 &&
                   info->ai_addrlen >= sizeof(win::SOCKADDR_IN6)) {
            win::SOCKADDR_IN6 in6{};
            std::memcpy(&in6, info->ai_addr, sizeof in6);
            addresses.push_back(HostAddress::FromIPv6(in6.sin6_addr));
        }
    }
    return addresses;
}

// The pointer refers into the caller's vector and is valid only until that vector changes or is
// destroyed.
const HostAddress* FirstIPv4(const std::vector<HostAddress>& addresses)
{
    for (const HostAddress& address : addresses) {
        if (address.family == AddressFamily::IPv4)
            return &address;
    }
    return nullptr;
}

// Alternates the families, starting with that of the first address and keeping the order within
// each. With A and B as IPv6 and C, D and E as IPv4, the input A B C D E becomes A C B D E.
std::vector<HostAddress> InterleaveFamilies(const std::vector<HostAddress>& addresses)
{
    if (addresses.empty())
        return {};
    std::vector<HostAddress> first, other;
    for (const HostAddress& address : addresses)
        (address.family == addresses.front().family ? first : other).push_back(address);
    std::vector<HostAddress> order;
    order.reserve(addresses.size());
    // Runs to the end of the longer list; once the shorter is used up, the rest follow one after
    // another.
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size())
            order.push_back(first[i]);
        if (i < other.size())
            order.push_back(other[i]);
    }
    return order;
}

// Returns 0 only with at least one usable address. On a reported error the buffer is not read, and
// the list stays empty.
int ReadLookupReply(const char* buffer, win::LPARAM reply, std::vector<HostAddress>& addresses)
{
    addresses.clear();
    if (const int error = win::WSAGETASYNCERROR(reply))
        return error;
    addresses = HostAddressesOf(reinterpret_cast<const win::ADDRINFOA*>(buffer));
    return addresses.empty() ? win::WSANO_DATA : 0;
}

BOOL CHostLookup::Start(win::HWND window, const char* hostName)
{
    if (m_hTask) {
        win::WSASetLastError(win::WSAEALREADY);  // one buffer, one look-up
        return FALSE;
    }
    if (!hostName) {
        win::WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    // The request keeps writing to this buffer after Start returns, so it is a member and lives
    // until Finish or Cancel.
    m_buffer.reset(new char[ADDRESS_LOOKUP_BUFFER_SIZE]);
    m_hTask = win::WSAAsyncGetAddrInfo(window, WM_SOCKET_LOOKUP_DONE, hostName, 0, win::AF_UNSPEC,
                                       m_buffer.get(), ADDRESS_LOOKUP_BUFFER_SIZE);
    if (m_hTask)
        return TRUE;
    m_buffer.reset();
    return FALSE;
}

void CHostLookup::Cancel()
{
    if (!m_hTask)
        return;
    // Housekeeping: whoever cancels reports its own error, not the cancellation's.
    LastErrorKeeper keep;
    // Cancelled before the buffer is released, because the pending request still holds a pointer
    // to it.
    win::WSACancelAsyncRequest(m_hTask);
    m_hTask = nullptr;
    m_buffer.reset();
}

// The addresses are copied out before the buffer they were read from is freed. Clearing the task
// lets Start be called again, on failure too.
int CHostLookup::Finish(win::LPARAM reply, std::vector<HostAddress>& addresses)
{
    const int error = ReadLookupReply(m_buffer.get(), reply, addresses);
    m_hTask = nullptr;
    m_buffer.reset();
    return error;
}

}  // namespace tavrel
