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

// Total length of a SOCKS5 request reply (layout in ProxyWire.h), given its first five bytes:
// ATYP 1: 4 address bytes (10 in all); ATYP 4: 16 (22 in all); otherwise a length byte L and
// L bytes (L + 7 in all).
int Socks5ReplyLength(const std::uint8_t* head);

// Bound address of a complete SOCKS5 reply: the IPv4 address for ATYP 1 (0 for other types),
// and the port from the reply's last two bytes; both network byte order.
void Socks5BoundAddress(const std::uint8_t* reply, int length, std::uint32_t* address,
                        std::uint32_t* port);

enum class HttpHeaderState {
    NeedMore,       // keep reading, one byte at a time
    Complete,       // 2xx status and the empty line that ends the header
    NotHttp,        // does not begin with "HTTP/"
    StatusRefused,  // status line complete and not 2xx (or without a space)
};
// What earlier checks of the same header found, so that each check looks only at new bytes.
struct HttpHeaderScan {
    bool statusLineDone = false;  // the first CR LF has been seen and its status accepted
};
// Examines the response header collected so far, of which the last `newBytes` came with this
// read; for StatusRefused, *statusLine receives the status line without its CR LF. The cost is
// independent of the header's length, so a proxy sending an endless line cannot stall the thread.
HttpHeaderState CheckHttpHeader(const std::string& header, std::size_t newBytes,
                                HttpHeaderScan& scan, std::string* statusLine);

}  // namespace tavrel::proxyreply
#pragma GCC visibility pop
