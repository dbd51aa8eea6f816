// The results of asynchronous look-ups as they are laid out in the caller's buffer: a hostent for
// WSAAsyncGetHostByName, a chain of ADDRINFOA for WSAAsyncGetAddrInfo. Each is self-contained:
// every pointer points into the same buffer, so the caller owns all of it.
#include "platform/PlatformInternal.h"
#include "platform/ws2tcpip.h"

#include <algorithm>
#include <cstring>

namespace win::detail {
namespace {

// Integer division drops the remainder, so adding a - 1 first rounds up: 33 with a = 4 gives 36 /
// 4 * 4 = 36, while 32 stays 32.
std::size_t AlignUp(std::size_t n, std::size_t a)
{
    return (n + a - 1) / a * a;
}

// Any family but AF_INET6 counts as IPv4. WriteSockaddr branches the same way, so the space
// reserved here matches the bytes it writes.
std::size_t SockaddrSize(int family)
{
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The structure is built zeroed in a local and then copied, so no stale bytes of the caller's
// buffer show through. Only the port is converted; the address bytes are copied as they stand.
void WriteSockaddr(char* at, const ResolvedAddress& a, std::uint16_t port)
{
    if (a.family == AF_INET6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(sin6.sin6_addr.u.Byte, a.bytes, 16);
        std::memcpy(at, &sin6, sizeof sin6);
        return;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr.s_addr, a.bytes, 4);
    std::memcpy(at, &sin, sizeof sin);
}

}  // namespace

// Returns the bytes needed whether or not anything was written. A null or too small buffer is left
// untouched, which lets gethostbyname measure first and WriteResult report the size with
// WSAENOBUFS.
std::size_t BuildHostent(char* buf, std::size_t buflen, const char* name,
                         const std::uint32_t* addrs, std::size_t count)
{
    // hostent | aliases {null} | address pointers {..., null} | addresses | name
    const std::size_t aliasesAt = AlignUp(sizeof(hostent), alignof(char*));
    const std::size_t listAt = aliasesAt + sizeof(char*);
    // The extra slot holds the list's terminating null. With a 32-byte hostent, 8-byte pointers
    // and two addresses, the list starts at 40, the addresses at 64 and the name at 72.
    const std::size_t addrsAt = listAt + (count + 1) * sizeof(char*);
    const std::size_t nameAt = addrsAt + count * 4;
    const std::size_t nameLen = std::strlen(name);
    const std::size_t needed = nameAt + nameLen + 1;
    if (buf == nullptr || needed > buflen)
        return needed;
    auto** aliases = reinterpret_cast<char**>(buf + aliasesAt);
    auto** list = reinterpret_cast<char**>(buf + listAt);
    aliases[0] = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        char* slot = buf + addrsAt + i * 4;
        std::memcpy(slot, &addrs[i], 4);
        list[i] = slot;
    }
    list[count] = nullptr;
    std::memcpy(buf + nameAt, name, nameLen + 1);
    auto* he = reinterpret_cast<hostent*>(buf);
    he->h_name = buf + nameAt;
    he->h_aliases = aliases;
    he->h_addrtype = AF_INET;
    he->h_length = 4;
    he->h_addr_list = list;
    return needed;
}

// Same size contract as BuildHostent. Addresses beyond MAXGETADDRINFOADDRESSES are left out, which
// also keeps addrAt within bounds.
std::size_t BuildAddrInfo(char* buf, std::size_t buflen, const Resolved& r, std::uint16_t port)
{
    // entries | socket addresses | canonical name
    const std::size_t count =
        std::min(r.addrs.size(), static_cast<std::size_t>(MAXGETADDRINFOADDRESSES));
    std::size_t addrAt[MAXGETADDRINFOADDRESSES];
    std::size_t at = count * sizeof(addrinfo);
    for (std::size_t i = 0; i < count; ++i) {
        // The stricter sockaddr_in6 alignment serves both families, so mixed lists need no special
        // case.
        at = AlignUp(at, alignof(sockaddr_in6));
        addrAt[i] = at;
        at += SockaddrSize(r.addrs[i].family);
    }
    const std::size_t nameAt = at;
    const std::size_t needed = nameAt + r.name.size() + 1;
    if (buf == nullptr || needed > buflen)
        return needed;
    std::memcpy(buf + nameAt, r.name.c_str(), r.name.size() + 1);
    auto* entries = reinterpret_cast<addrinfo*>(buf);
    for (std::size_t i = 0; i < count; ++i) {
        WriteSockaddr(buf + addrAt[i], r.addrs[i], port);
        addrinfo& e = entries[i];
        e.ai_flags = 0;
        e.ai_family = r.addrs[i].family;
        e.ai_socktype = SOCK_STREAM;
        e.ai_protocol = IPPROTO_TCP;
        e.ai_addrlen = SockaddrSize(r.addrs[i].family);
        // Only the head of the chain carries the name.
        e.ai_canonname = i == 0 ? buf + nameAt : nullptr;
        e.ai_addr = reinterpret_cast<sockaddr*>(buf + addrAt[i]);
        e.ai_next = i + 1 < count ? &entries[i + 1] : nullptr;
    }
    return needed;
}

}  // namespace win::detail
