// The Winsock 1.1 subset the socket core calls, on Linux sockets and epoll.
//
// Everything lives in namespace win so the core never reaches a POSIX socket call by accident (a
// stray ::recv would bypass the FD_READ re-enabling rule).
//
// Several names here are macros in the POSIX headers (AF_INET, INADDR_ANY, FIONREAD, htons ...).
// This header sets those macros aside while it declares its own names and restores them at its
// end, so it may be included before or after <sys/socket.h>, <netinet/in.h>, <arpa/inet.h>,
// <sys/ioctl.h> or <netdb.h>. Where the system's macro is in scope it wins: such code writes the
// WIN_ names (WIN_FIONREAD), or calls the functions as (win::htons)(x).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#pragma push_macro("AF_INET")
#pragma push_macro("SOCK_STREAM")
#pragma push_macro("SOCK_DGRAM")
#pragma push_macro("INADDR_ANY")
#pragma push_macro("INADDR_NONE")
#pragma push_macro("INADDR_LOOPBACK")
#pragma push_macro("FIONREAD")
#pragma push_macro("FIONBIO")
#pragma push_macro("htons")
#pragma push_macro("ntohs")
#pragma push_macro("htonl")
#pragma push_macro("ntohl")
#undef AF_INET
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef INADDR_ANY
#undef INADDR_NONE
#undef INADDR_LOOPBACK
#undef FIONREAD
#undef FIONBIO
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace win {

// Opaque, never reused within the process (not the file descriptor, which Linux hands out again).
using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr std::uint32_t INADDR_ANY = 0x00000000u;
inline constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFFu;
inline constexpr std::uint32_t INADDR_LOOPBACK = 0x7F000001u;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

inline constexpr long WIN_FIONREAD = 0x4004667F;  // Winsock's value, not Linux's 0x541B
inline constexpr long FIONREAD = WIN_FIONREAD;
inline constexpr long WIN_FIONBIO = static_cast<long>(0x8004667Eu);  // Winsock's value, not 0x5421
inline constexpr long FIONBIO = WIN_FIONBIO;

// Notification bits (one bit per message, never OR-ed together in one lParam).
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

inline constexpr int MAXGETHOSTSTRUCT = 1024;

// Error numbers: Winsock's (BSD errno + 10000), never Linux errno + 10000.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

struct in_addr {
    std::uint32_t s_addr;  // network byte order
};

struct sockaddr {
    std::uint16_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    std::uint16_t sin_family;
    std::uint16_t sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;

// One layout for producer and consumer; everything it points to lies in the same buffer.
struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;  // addresses in network byte order
};
using HOSTENT = hostent;

constexpr LPARAM WSAMAKESELECTREPLY(unsigned event, unsigned error)
{
    return static_cast<LPARAM>(static_cast<std::uint32_t>(MAKELONG(event, error)));
}
constexpr LPARAM WSAMAKEASYNCREPLY(unsigned buflen, unsigned error)
{
    return static_cast<LPARAM>(static_cast<std::uint32_t>(MAKELONG(buflen, error)));
}
constexpr WORD WSAGETSELECTEVENT(LPARAM l)
{
    return LOWORD(static_cast<std::uintptr_t>(l));
}
constexpr WORD WSAGETSELECTERROR(LPARAM l)
{
    return HIWORD(static_cast<std::uintptr_t>(l));
}
constexpr WORD WSAGETASYNCBUFLEN(LPARAM l)
{
    return LOWORD(static_cast<std::uintptr_t>(l));
}
constexpr WORD WSAGETASYNCERROR(LPARAM l)
{
    return HIWORD(static_cast<std::uintptr_t>(l));
}

int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);

std::uint32_t inet_addr(const char* cp);  // INADDR_NONE on malformed text
char* inet_ntoa(in_addr in);              // thread-local buffer
std::uint16_t htons(std::uint16_t v);
std::uint16_t ntohs(std::uint16_t v);
std::uint32_t htonl(std::uint32_t v);
std::uint32_t ntohl(std::uint32_t v);

// Blocking and thread-safe: the result lives in a thread-local buffer valid until the next call
// on the same thread. Null with WSAHOST_NOT_FOUND and the other 1100x codes on failure.
hostent* gethostbyname(const char* name);

// Selection on the window's owning thread. Posts `msg` with wParam = s and
// lParam = WSAMAKESELECTREPLY(event, error), one event per message, re-enabled as Winsock does.
int WSAAsyncSelect(SOCKET s, HWND hWnd, UINT msg, long events);

// Resolves on a worker thread; the hostent is written into buf on the window's thread just before
// the completion message (wParam = task handle, lParam = WSAMAKEASYNCREPLY(len, error)) is
// delivered. Returns null with the last error set when the lookup cannot start.
HANDLE WSAAsyncGetHostByName(HWND hWnd, UINT msg, const char* name, char* buf, int buflen);
int WSACancelAsyncRequest(HANDLE asyncTaskHandle);

// Test hook in place of the system resolver: returns 0 and fills addrs (network byte order), or
// one of WSAHOST_NOT_FOUND .. WSANO_DATA. An empty function restores the system resolver. It
// replaces a hook set by SetAddressResolverHook (ws2tcpip.h), which answers IPv6 too.
using ResolverHook = std::function<int(const std::string& name, std::vector<std::uint32_t>& addrs)>;
void SetResolverHook(ResolverHook hook);

}  // namespace win
#pragma GCC visibility pop

#pragma pop_macro("AF_INET")
#pragma pop_macro("SOCK_STREAM")
#pragma pop_macro("SOCK_DGRAM")
#pragma pop_macro("INADDR_ANY")
#pragma pop_macro("INADDR_NONE")
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("FIONREAD")
#pragma pop_macro("FIONBIO")
#pragma pop_macro("htons")
#pragma pop_macro("ntohs")
#pragma pop_macro("htonl")
#pragma pop_macro("ntohl")
