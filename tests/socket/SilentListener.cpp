#include "tests/socket/SilentListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/common/PosixLoopback.h"

namespace tavrel::test {

SilentListener::SilentListener()
{
    m_fd = PosixListen(0, m_port);
    if (m_fd < 0)
        return;
    // Connections complete into the queue until it is full; the first one that stays pending
    // shows it is (how many fit depends on the kernel). The first always fits: it may take its
    // time on a loaded machine.
    for (int i = 0; i < 8 && !m_full; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        m_fillers.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            continue;
        if (errno != EINPROGRESS)
            return;
        pollfd p{fd, POLLOUT, 0};
        m_full = ::poll(&p, 1, i == 0 ? 5000 : 150) == 0;
    }
}

SilentListener::~SilentListener()
{
    for (int fd : m_fillers)
        ::close(fd);
    if (m_fd >= 0)
        ::close(m_fd);
}

}  // namespace tavrel::test
