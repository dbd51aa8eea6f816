#include "tests/platform/RawPeer.h"

#include "tests/common/PosixLoopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    return ::send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}
}  // namespace tavrel::test::raw
