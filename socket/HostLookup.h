// Asynchronous host look-ups through a dispatch window, and the addresses they give: one place
// that reads a look-up's answer, for the socket's own look-up and for the layers'.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "socket/SocketDefs.h"

namespace tavrel {

// One address a name resolved to, in network byte order, tagged with its family so that a list
// can carry IPv6 addresses beside IPv4 ones.
struct HostAddress {
    AddressFamily family = AddressFamily::IPv4;
    std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4

    static HostAddress FromIPv4(std::uint32_t networkOrder);
    static HostAddress FromIPv6(const win::in6_addr& address);
    // An address written as text: dotted IPv4 as inet_addr reads it, or IPv6 in RFC 4291 text,
    // also between brackets ("[::1]"). False for anything else (a name to look up).
    static bool Parse(const char* text, HostAddress& address);

    std::uint32_t IPv4() const;  // network byte order; IPv4 only
    // The address to connect to, with the port in host byte order; IPv4 only.
    win::SOCKADDR_IN ToSockAddrIn(unsigned int port) const;
    // The address to connect to in either family; returns its length (16 or 28).
    int ToSockAddr(unsigned int port, win::SOCKADDR_STORAGE& address) const;
    // win::AF_INET or win::AF_INET6.
    int SystemFamily() const;

    bool operator==(const HostAddress&) const = default;
};

// The addresses of a host entry in its order; an entry whose length does not fit its family is
// skipped.
std::vector<HostAddress> HostAddressesOf(const win::hostent* host);
// The addresses of an ADDRINFOA chain in its order; entries of other families are skipped.
std::vector<HostAddress> HostAddressesOf(const win::ADDRINFOA* info);
// The first IPv4 address of a list, or null when it holds none.
const HostAddress* FirstIPv4(const std::vector<HostAddress>& addresses);
// The order to try addresses in: the family of the first address first, then the families taking
// turns, each in the resolver's order (RFC 8305, section 4).
std::vector<HostAddress> InterleaveFamilies(const std::vector<HostAddress>& addresses);
// Reads a look-up's completion: its error, else the addresses of the ADDRINFOA chain written into
// its buffer (with at least one address; a reply without any is WSANO_DATA).
int ReadLookupReply(const char* buffer, win::LPARAM reply, std::vector<HostAddress>& addresses);

// One asynchronous look-up of every address of a name, both families (WSAAsyncGetAddrInfo with
// WM_SOCKET_LOOKUP_DONE to a dispatch window). It owns the result buffer while the look-up is
// pending and cancels the look-up when it is cancelled or destroyed, so a completion never
// reaches a destroyed owner.
class CHostLookup {
public:
    CHostLookup() = default;
    ~CHostLookup() { Cancel(); }
    CHostLookup(const CHostLookup&) = delete;
    CHostLookup& operator=(const CHostLookup&) = delete;

    // FALSE with the last error when the look-up cannot start: WSAEALREADY while one is pending,
    // WSAEINVAL without a name, else the platform's refusal.
    BOOL Start(win::HWND window, const char* hostName);
    void Cancel();
    bool IsPending() const { return m_hTask != nullptr; }
    bool Matches(win::HANDLE task) const { return m_hTask != nullptr && m_hTask == task; }
    // Ends the look-up with its completion's reply word; returns ReadLookupReply's answer. The
    // look-up is over before this returns, so the caller may start the next one.
    int Finish(win::LPARAM reply, std::vector<HostAddress>& addresses);

private:
    std::unique_ptr<char[]> m_buffer;  // ADDRESS_LOOKUP_BUFFER_SIZE bytes while pending
    win::HANDLE m_hTask = nullptr;
};

}  // namespace tavrel
