// Socket-free checks of proxy replies: each looks at the bytes collected so far and says whether
// more are needed, and how many, or what the reply means. No side effects, so the layer, the tests
// and the fuzzers share them.
#pragma once

#include <cstdint>
#include <string>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel::proxyreply {

// SOCKS4 reply (8 bytes): version 0 and result 90 (granted).
bool Socks4Granted(const std::uint8_t* reply);

enum class Socks5Method { NoAuth, UserPassword, Refused };
// Method selection reply (2 bytes). Refused sets *status to the layer's status code.
Socks5Method CheckSocks5Method(const std::uint8_t* reply, bool useCredentials, int* status);

// A SOCKS5 request or bind reply head (its first five bytes) that grants: version 5, reply code 0.
bool Socks5HeadGranted(const std::uint8_t* head);

// Total length of a SOCKS5 request reply (layout in ProxyWire.h), given its first five bytes:
// ATYP 1: 4 address bytes (10 in all); ATYP 3: a length byte L and L bytes (L + 7 in all);
// ATYP 4: 16 (22 in all). 0 for any other address type: its length cannot be known.
int Socks5ReplyLength(const std::uint8_t* head);

// Bound address of a complete SOCKS5 reply: the IPv4 address for ATYP 1 (0 for other types),
// and the port from the reply's last two bytes; both network byte order.
void Socks5BoundAddress(const std::uint8_t* reply, int length, std::uint32_t* address,
                        std::uint32_t* port);

// A proxy reply header longer than this is refused: one that never ends would otherwise grow
// without bound. Proxies send well under 8 KiB.
inline constexpr std::size_t HTTP_MAX_REPLY_HEADER = 64 * 1024;

enum class HttpHeaderState {
    NeedMore,       // keep reading, one byte at a time
    Complete,       // 2xx status and the empty line that ends the header
    NotHttp,        // not "HTTP/1." and a digit, or a NUL byte anywhere in the header
    StatusRefused,  // status line complete and not "HTTP/1.d ddd", or not 2xx
    TooLong,        // more than HTTP_MAX_REPLY_HEADER bytes without the end of the header
};
// What the header's earlier bytes showed, so that each byte is looked at once.
struct HttpHeaderScan {
    std::size_t lineStart = 0;    // where the line being read begins in the header
    bool statusLineDone = false;  // the status line has ended and grants the tunnel
};
// Appends the bytes of one read to the header collected so far and examines each, in order:
// every byte counts against the limit, a line ends at LF (a CR before it is not part of the
// line), and the header ends at its first empty line. Stops at the first byte that decides;
// for StatusRefused, *statusLine receives the status line without its line end.
HttpHeaderState FeedHttpHeader(std::string& header, const char* bytes, std::size_t length,
                               HttpHeaderScan& scan, std::string* statusLine);

}  // namespace tavrel::proxyreply
#pragma GCC visibility pop
