#include "proxy/ProxyReplies.h"

#include <cstring>

#include "proxy/ProxyLayer.h"
#include "proxy/ProxyWire.h"

namespace tavrel::proxyreply {

namespace pw = proxywire;

bool Socks4Granted(const std::uint8_t* reply)
{
    return reply[0] == pw::SOCKS4_REPLY_VERSION && reply[1] == pw::SOCKS4_GRANTED;
}

Socks5Method CheckSocks5Method(const std::uint8_t* reply, bool useCredentials, int* status)
{
    if (reply[0] != pw::SOCKS5_VERSION) {
        *status = PROXY_ERR_REQUEST_FAILED;
        return Socks5Method::Refused;
    }
    switch (reply[1]) {
        case pw::SOCKS5_METHOD_NONE:
            return Socks5Method::NoAuth;
        case pw::SOCKS5_METHOD_USER_PASSWORD:
            if (useCredentials)
                return Socks5Method::UserPassword;
            *status = PROXY_ERR_AUTH_REQUIRED;
            return Socks5Method::Refused;
        default:  // includes 255, "no acceptable method"
            *status = PROXY_ERR_AUTH_TYPE_UNKNOWN;
            return Socks5Method::Refused;
    }
}

int Socks5ReplyLength(const std::uint8_t* head)
{
    switch (head[pw::SOCKS5_REPLY_ATYP]) {
        case pw::SOCKS5_ATYP_IPV4:
            return pw::SOCKS5_IPV4_REPLY_LENGTH;
        case pw::SOCKS5_ATYP_IPV6:
            // IPv6 is framed as RFC 1928 says (dante answers with it when it reaches the
            // destination over IPv6); taking byte 4 as a length would eat tunnelled bytes.
            return pw::SOCKS5_IPV6_REPLY_LENGTH;
        default:
            return head[pw::SOCKS5_REPLY_ADDRESS] + pw::SOCKS5_DOMAIN_REPLY_EXTRA;
    }
}

void Socks5BoundAddress(const std::uint8_t* reply, int length, std::uint32_t* address,
                        std::uint32_t* port)
{
    // Only ATYP 1 carries an IPv4 address; a short name reply is shorter than 10 bytes, so the
    // port is always taken from the end instead of from fixed offsets.
    *address = 0;
    if (reply[pw::SOCKS5_REPLY_ATYP] == pw::SOCKS5_ATYP_IPV4 &&
        length >= pw::SOCKS5_IPV4_REPLY_LENGTH) {
        std::memcpy(address, reply + pw::SOCKS5_REPLY_ADDRESS, 4);
    }
    std::uint16_t p = 0;
    std::memcpy(&p, reply + length - 2, 2);
    *port = p;
}

HttpHeaderState CheckHttpHeader(const std::string& header, std::size_t newBytes,
                                HttpHeaderScan& scan, std::string* statusLine)
{
    static constexpr char kPrefix[] = "HTTP/";
    const std::size_t n = header.size() < 5 ? header.size() : 5;
    if (header.compare(0, n, kPrefix, n) != 0)
        return HttpHeaderState::NotHttp;

    if (!scan.statusLineDone) {
        // No CR LF before the new bytes, but one may straddle the old end.
        const std::size_t from = newBytes < header.size() ? header.size() - newBytes : 0;
        const std::size_t lineEnd = header.find("\r\n", from > 0 ? from - 1 : 0);
        if (lineEnd != std::string::npos) {
            scan.statusLineDone = true;
            const std::size_t space = header.find(' ');
            if (space == std::string::npos || space > lineEnd || header[space + 1] != '2') {
                if (statusLine)
                    *statusLine = header.substr(0, lineEnd);
                return HttpHeaderState::StatusRefused;
            }
        }
    }
    if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) {
        return HttpHeaderState::Complete;
    }
    return HttpHeaderState::NeedMore;
}

}  // namespace tavrel::proxyreply
