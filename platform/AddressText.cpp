// Winsock's lenient dotted-address parser (inet_addr) and byte order. No POSIX network header
// here: this file defines htons and friends, which are macros there.
#include <bit>

#include "platform/winsock.h"

namespace win {

static_assert(std::endian::native == std::endian::little, "byte order below assumes it");

namespace {

// One part of a dotted address: decimal, octal (leading 0) or hex (leading 0x), as inet_addr takes.
bool ParsePart(const char*& p, std::uint64_t& value)
{
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int d;
        const char c = *p;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        if (d >= base)
            return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFu)
            return false;
    }
    return digits > 0;
}

}  // namespace

std::uint32_t inet_addr(const char* cp)
{
    if (cp == nullptr || *cp == '\0')
        return INADDR_NONE;
    std::uint64_t parts[4];
    int count = 0;
    const char* p = cp;
    for (;;) {
        if (count == 4 || !ParsePart(p, parts[count]))
            return INADDR_NONE;
        ++count;
        if (*p == '\0')
            break;
        if (*p != '.')
            return INADDR_NONE;  // trailing text is an error, not ignored
        ++p;
    }
    // The last part fills the remaining bytes: a, a.b (b 24 bits), a.b.c (c 16 bits), a.b.c.d.
    const unsigned lastBits = 32 - 8 * static_cast<unsigned>(count - 1);
    std::uint64_t host = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF)
            return INADDR_NONE;
        host |= parts[i] << (24 - 8 * i);
    }
    if (lastBits < 32 && parts[count - 1] >= (std::uint64_t{1} << lastBits))
        return INADDR_NONE;
    host |= parts[count - 1];
    return htonl(static_cast<std::uint32_t>(host));
}

std::uint16_t htons(std::uint16_t v)
{
    return __builtin_bswap16(v);
}
std::uint16_t ntohs(std::uint16_t v)
{
    return __builtin_bswap16(v);
}
std::uint32_t htonl(std::uint32_t v)
{
    return __builtin_bswap32(v);
}
std::uint32_t ntohl(std::uint32_t v)
{
    return __builtin_bswap32(v);
}

}  // namespace win
