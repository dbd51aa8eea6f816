// IPv6 beside the Winsock 1.1 subset, with Winsock's names and layouts: AF_INET6 sockets,
// SOCKADDR_IN6 and SOCKADDR_STORAGE, inet_pton/inet_ntop, and an asynchronous look-up that
// returns every address of a name in both families.
//
// The socket calls of winsock.h (bind, connect, accept, getpeername, getsockname) take either
// family; an address must be of the socket's own family (else WSAEAFNOSUPPORT) and as long as its
// structure (else WSAEFAULT). An AF_INET6 socket carries IPv6 only, as Winsock's do by default: it
// never sees IPv4-mapped addresses.
//
// Like winsock.h, this header sets aside the POSIX macros of its names (AF_INET6, AF_UNSPEC,
// INET6_ADDRSTRLEN ...) and restores them at its end, so the include order does not matter; code
// that sees the system's AF_INET6 writes WIN_AF_INET6. The bytes of an in6_addr are u.Byte (glibc
// makes s6_addr a macro of its own layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winsock.h"

#pragma push_macro("AF_UNSPEC")
#pragma push_macro("AF_INET6")
#pragma push_macro("IPPROTO_TCP")
#pragma push_macro("INET_ADDRSTRLEN")
#pragma push_macro("INET6_ADDRSTRLEN")
#undef AF_UNSPEC
#undef AF_INET6
#undef IPPROTO_TCP
#undef INET_ADDRSTRLEN
#undef INET6_ADDRSTRLEN

namespace win {

inline constexpr int AF_UNSPEC = 0;
inline constexpr int WIN_AF_INET6 = 23;  // Winsock's value, not Linux's 10
inline constexpr int AF_INET6 = WIN_AF_INET6;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int WSA_INVALID_PARAMETER = 87;

// Winsock's sizes, with room for a scope and a port; the texts themselves are shorter.
inline constexpr int INET_ADDRSTRLEN = 22;
inline constexpr int INET6_ADDRSTRLEN = 65;

struct in6_addr {
    union {
        BYTE Byte[16];
        WORD Word[8];  // network byte order
    } u;
};
using IN6_ADDR = in6_addr;
inline constexpr in6_addr in6addr_any{};
inline constexpr in6_addr in6addr_loopback{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

struct sockaddr_in6 {
    std::uint16_t sin6_family;  // AF_INET6
    std::uint16_t sin6_port;    // network byte order
    std::uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    std::uint32_t sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
using SOCKADDR_IN6 = sockaddr_in6;

// Room for an address of either family; cast to sockaddr_in or sockaddr_in6 by ss_family.
struct sockaddr_storage {
    std::uint16_t ss_family;
    char ss_pad1[6];
    std::int64_t ss_align;
    char ss_pad2[112];
};
static_assert(sizeof(sockaddr_storage) == 128);
using SOCKADDR_STORAGE = sockaddr_storage;

// Strict text: four decimal parts for AF_INET, RFC 4291 text for AF_INET6. Returns 1 and writes
// an in_addr or in6_addr; 0 for malformed text; -1 with WSAEAFNOSUPPORT for another family, or
// with WSAEFAULT for a null argument.
int inet_pton(int family, const char* text, void* addr);
// The usual text (RFC 5952 for IPv6: lower case, the longest zero run as ::). Returns buf, or null
// with WSAEAFNOSUPPORT for another family and WSA_INVALID_PARAMETER for a null or short buffer.
const char* inet_ntop(int family, const void* addr, char* buf, std::size_t size);

// One address of a look-up, in Winsock's layout (ai_canonname before ai_addr).
struct addrinfo {
    int ai_flags;
    int ai_family;    // AF_INET or AF_INET6
    int ai_socktype;  // SOCK_STREAM
    int ai_protocol;  // IPPROTO_TCP
    std::size_t ai_addrlen;
    char* ai_canonname;  // on the first entry only
    sockaddr* ai_addr;   // a sockaddr_in or sockaddr_in6 with the port asked for
    addrinfo* ai_next;
};
using ADDRINFOA = addrinfo;

// A buffer this size holds the longest answer: at most MAXGETADDRINFOADDRESSES addresses (later
// ones are dropped) and the canonical name.
inline constexpr int MAXGETADDRINFOADDRESSES = 32;
inline constexpr int MAXGETADDRINFOSTRUCT = 4096;

// Looks up every address of `name` on the look-up worker, in the system's preferred order: both
// families with AF_UNSPEC, or only AF_INET or AF_INET6. Works as WSAAsyncGetHostByName does: it
// returns a task handle (null with the last error set when it cannot start: WSAEINVAL for no
// window, WSAEFAULT for a null name or a null or misaligned buffer, WSAEAFNOSUPPORT for another
// family); WSACancelAsyncRequest cancels it until its result is written. The result is written
// into buf on the window's thread just before `msg` is delivered with wParam = the task handle and
// lParam = WSAMAKEASYNCREPLY(bytes, error). On success buf starts with the first ADDRINFOA of a
// chain that lies wholly inside buf; every address carries `port` (host order). Errors: the
// 1100x codes, or WSAENOBUFS with the size needed in the low word (nothing is written then).
HANDLE WSAAsyncGetAddrInfo(HWND hWnd, UINT msg, const char* name, std::uint16_t port, int family,
                           char* buf, int buflen);

// Test hook in place of the system resolver for every look-up: returns 0 and fills `addresses`
// with numeric text of either family in the order to hand out, or one of WSAHOST_NOT_FOUND ..
// WSANO_DATA. Text that is no address fails the look-up with WSANO_RECOVERY. The host-entry
// calls see only the IPv4 answers (WSANO_DATA when there are none). It replaces a hook set by
// SetResolverHook, which in turn replaces it; an empty function restores the system resolver.
using AddressResolverHook =
    std::function<int(const std::string& name, std::vector<std::string>& addresses)>;
void SetAddressResolverHook(AddressResolverHook hook);

}  // namespace win

#pragma pop_macro("AF_UNSPEC")
#pragma pop_macro("AF_INET6")
#pragma pop_macro("IPPROTO_TCP")
#pragma pop_macro("INET_ADDRSTRLEN")
#pragma pop_macro("INET6_ADDRSTRLEN")
