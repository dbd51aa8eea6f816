/*
 * Builds a loopback listener whose accept queue is kept full, so later connects stay pending, plus
 * two helpers for ordinary listening sockets. The constructor binds, listens and then connects to
 * itself until one attempt stays pending. Those filler connections are held open in m_fillers,
 * because they are what occupies the queue. Open() drains the queue and Shut() closes the
 * listener, and both work on the same m_fd.
 */
#include "tests/socket/SilentListener.h"

#include "tests/common/PosixAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::test {

SilentListener::SilentListener(Loopback where, std::uint16_t port)
{
    const int family = where == Loopback::IPv6 ? AF_INET6 : AF_INET;
    m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An early return leaves m_full false, so Port() gives 0; whatever was opened by then is
    // closed in the destructor.
    if (m_fd < 0)
        return;
    const int one = 1;
    if (family == AF_INET6)
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    LoopbackSockaddr at = LoopbackAddress(port, where);
    socklen_t length = at.length;
    if (::bind(m_fd, at.Get(), at.length) != 0 || ::listen(m_fd, 0) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at.storage), &length) != 0) {
        return;
    }
    // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this read serves both
    // families.
    m_port = ntohs(reinterpret_cast<const sockaddr_in*>(&at.storage)->sin_port);
    const LoopbackSockaddr to = LoopbackAddress(m_port, where);
    // Connections complete into the queue until it is full; the first one that stays pending
    // shows it is (how many fit depends on the kernel). The first always fits: it may take its
    // time on a loaded machine.
    for (int i = 0; i < 8 && !m_full; ++i) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        m_fillers.push_back(fd);
        if (::connect(fd, to.Get(), to.length) == 0)
            continue;
        if (errno != EINPROGRESS)
            return;
        pollfd p{fd, POLLOUT, 0};
        // A poll result of 0 means the connect was still pending when the time ran out.
        m_full = ::poll(&p, 1, i == 0 ? 5000 : 150) == 0;
    }
}

int PosixListenAt(Loopback where, std::uint16_t port, int backlog)
{
    const int family = where == Loopback::IPv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    const LoopbackSockaddr at = LoopbackAddress(port, where);
    if (::bind(fd, at.Get(), at.length) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool PosixConnectionWaits(int listenFd, int waitMs)
{
    pollfd p{listenFd, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1;
}

void SilentListener::Open()
{
    for (int fd : m_fillers)
        ::close(fd);
    m_fillers.clear();
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        // The listener is a blocking socket, so accept4 is called after poll has reported a
        // waiting connection.
        if (m_fd < 0 || ::poll(&p, 1, 0) != 1)
            break;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            break;
        ::close(fd);
    }
}

void SilentListener::Shut()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

SilentListener::~SilentListener()
{
    for (int fd : m_fillers)
        ::close(fd);
    Shut();
}

}  // namespace tavrel::test
