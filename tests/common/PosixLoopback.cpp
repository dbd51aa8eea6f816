#include "tests/common/PosixLoopback.h"

#include "tests/common/PosixAddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::test {
namespace {

int Family(Loopback where)
{
    return where == Loopback::IPv6 ? AF_INET6 : AF_INET;
}

}  // namespace

LoopbackSockaddr LoopbackAddress(std::uint16_t port, Loopback where)
{
    LoopbackSockaddr a;
    if (where == Loopback::IPv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        a.length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.length = sizeof *in;
    }
    return a;
}

int PosixListen(int backlog, std::uint16_t& port, Loopback where)
{
    const int fd = ::socket(Family(where), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    LoopbackSockaddr a = LoopbackAddress(0, where);
    socklen_t len = a.length;
    if (::bind(fd, a.Get(), a.length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, a.Get(), &len) != 0) {
        const int error = errno;  // for the caller's message, past the close
        ::close(fd);
        errno = error;
        return -1;
    }
    // The port sits at the same place in both families.
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
    return fd;
}

int PosixConnect(std::uint16_t port, Loopback where)
{
    const int fd = ::socket(Family(where), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    LoopbackSockaddr a = LoopbackAddress(port, where);
    if (::connect(fd, a.Get(), a.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool PosixSendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void PosixReset(int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

bool WakePipe::Open()
{
    return ::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void WakePipe::Wake()
{
    if (m_fds[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(m_fds[1], &b, 1);
    }
}

WakePipe::~WakePipe()
{
    for (int fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

}  // namespace tavrel::test
