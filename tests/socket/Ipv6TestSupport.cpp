#include "tests/socket/Ipv6TestSupport.h"

#include <unistd.h>

namespace tavrel::test {

win::SOCKADDR_IN6 Loopback6(std::uint16_t port)
{
    win::SOCKADDR_IN6 address{};
    address.sin6_family = win::WIN_AF_INET6;
    address.sin6_port = (win::htons)(port);
    address.sin6_addr = win::in6addr_loopback;
    return address;
}

std::uint16_t ClosedPort(Loopback where)
{
    std::uint16_t port = 0;
    const int fd = PosixListen(1, port, where);
    if (fd >= 0)
        ::close(fd);
    return port;
}

std::string AddressText(const win::SOCKADDR* address, int addressLength)
{
    char text[64] = "?";
    if (address && address->sa_family == win::WIN_AF_INET6 &&
        addressLength >= static_cast<int>(sizeof(win::SOCKADDR_IN6))) {
        const auto* in6 = reinterpret_cast<const win::SOCKADDR_IN6*>(address);
        win::inet_ntop(win::WIN_AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else if (address && addressLength >= static_cast<int>(sizeof(win::SOCKADDR_IN))) {
        const auto* in = reinterpret_cast<const win::SOCKADDR_IN*>(address);
        win::inet_ntop(in->sin_family, &in->sin_addr, text, sizeof text);
    }
    return text;
}

}  // namespace tavrel::test
