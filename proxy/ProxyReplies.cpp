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

bool Socks5HeadGranted(const std::uint8_t* head)
{
    return head[pw::SOCKS5_REPLY_VERSION] == pw::SOCKS5_VERSION &&
           head[pw::SOCKS5_REPLY_CODE] == pw::SOCKS5_SUCCEEDED;
}

int Socks5ReplyLength(const std::uint8_t* head)
{
    switch (head[pw::SOCKS5_REPLY_ATYP]) {
        case pw::SOCKS5_ATYP_IPV4:
            return pw::SOCKS5_IPV4_REPLY_LENGTH;
        case pw::SOCKS5_ATYP_DOMAIN:
            return head[pw::SOCKS5_REPLY_ADDRESS] + pw::SOCKS5_DOMAIN_REPLY_EXTRA;
        case pw::SOCKS5_ATYP_IPV6:
            // IPv6 is framed as RFC 1928 says (dante answers with it when it reaches the
            // destination over IPv6); taking byte 4 as a length would eat tunnelled bytes.
            return pw::SOCKS5_IPV6_REPLY_LENGTH;
        default:
            return 0;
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

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "HTTP/1.d SP ddd" followed by the end of the line or a space and the reason phrase.
bool WellFormedStatusLine(const std::string& line)
{
    if (line.size() < pw::HTTP_STATUS_LINE_MIN || line[pw::HTTP_VERSION_LENGTH] != ' ')
        return false;
    for (std::size_t i = pw::HTTP_STATUS_CODE_AT; i < pw::HTTP_STATUS_LINE_MIN; ++i) {
        if (!IsDigit(line[i]))
            return false;
    }
    return line.size() == pw::HTTP_STATUS_LINE_MIN || line[pw::HTTP_STATUS_LINE_MIN] == ' ';
}

// The byte at `at` keeps the header on the way to "HTTP/1." and a digit.
bool VersionPrefixHolds(char c, std::size_t at)
{
    constexpr std::size_t prefix = sizeof pw::HTTP_VERSION_PREFIX - 1;
    if (at < prefix)
        return c == pw::HTTP_VERSION_PREFIX[at];
    return at > prefix || IsDigit(c);
}

// The line that ends at the LF at `lf`, without the LF and one CR before it.
std::string LineBefore(const std::string& header, std::size_t lineStart, std::size_t lf)
{
    std::size_t end = lf;
    if (end > lineStart && header[end - 1] == '\r')
        --end;
    return header.substr(lineStart, end - lineStart);
}

}  // namespace

HttpHeaderState FeedHttpHeader(std::string& header, const char* bytes, std::size_t length,
                               HttpHeaderScan& scan, std::string* statusLine)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (header.size() >= HTTP_MAX_REPLY_HEADER)
            return HttpHeaderState::TooLong;
        const char c = bytes[i];
        const std::size_t at = header.size();
        header.push_back(c);
        if (c == '\0')
            return HttpHeaderState::NotHttp;
        if (!scan.statusLineDone && at < pw::HTTP_VERSION_LENGTH && !VersionPrefixHolds(c, at))
            return HttpHeaderState::NotHttp;
        if (c != '\n')
            continue;
        const std::size_t lineStart = scan.lineStart;
        scan.lineStart = at + 1;
        if (scan.statusLineDone) {
            if (at == lineStart || (at == lineStart + 1 && header[lineStart] == '\r'))
                return HttpHeaderState::Complete;  // the empty line
            continue;
        }
        std::string line = LineBefore(header, lineStart, at);
        if (!WellFormedStatusLine(line) ||
            line[pw::HTTP_STATUS_CODE_AT] != pw::HTTP_SUCCESS_CLASS) {
            if (statusLine)
                *statusLine = std::move(line);
            return HttpHeaderState::StatusRefused;
        }
        scan.statusLineDone = true;
    }
    return HttpHeaderState::NeedMore;
}

}  // namespace tavrel::proxyreply
