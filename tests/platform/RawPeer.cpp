#include "tests/platform/RawPeer.h"

#include "tests/common/PosixLoopback.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavrel::test::raw {

int Listen(unsigned& port)
{
    std::uint16_t bound = 0;
    const int fd = PosixListen(16, bound);
    port = bound;
    return fd;
}

int Accept(int listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int Connect(unsigned port)
{
    return PosixConnect(static_cast<std::uint16_t>(port));
}

bool SendAll(int fd, const std::string& data)
{
    return PosixSendAll(fd, data);
}

// Only the first wait lasts waitMs; once data has come, 20 ms of quiet ends the call. End of
// stream or a socket error ends it too, and the string does not tell which it was.
std::string ReadAvailable(int fd, int waitMs)
{
    std::string out;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        waitMs = 20;
    }
    return out;
}

// Discards what it reads. waitMs starts afresh at each poll, so a peer that keeps sending can hold
// the call for longer.
int ReadToEnd(int fd, int waitMs)
{
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, waitMs) != 1)
            return -ETIMEDOUT;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return 0;
        // EAGAIN means there was nothing to take after all, so poll waits again.
        if (n < 0 && errno != EAGAIN)
            return -errno;
    }
}

void Close(int fd)
{
    ::close(fd);
}

void Reset(int fd)
{
    PosixReset(fd);
}

void SetReceiveBuffer(int fd, int bytes)
{
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace tavrel::test::raw

namespace tavrel::test::raw {
bool SendUrgent(int fd, char byte)
{
    // MSG_NOSIGNAL makes a send on a broken connection return an error instead of raising SIGPIPE.
    return ::send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}
}  // namespace tavrel::test::raw

namespace tavrel::test::raw {
namespace {

sockaddr_in6 Loopback6(unsigned port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    return a;
}

}  // namespace

int Listen6(unsigned& port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port into this same
    // struct.
    sockaddr_in6 a = Loopback6(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin6_port);
    return fd;
}

int Connect6(unsigned port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in6 a = Loopback6(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace tavrel::test::raw
