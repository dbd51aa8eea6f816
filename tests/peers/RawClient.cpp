/*
 * Opens one IPv4 TCP connection in the constructor and then talks over it with plain blocking
 * calls, using poll to bound how long a read waits. ReadHeader builds on Read, the one place that
 * receives, so Read alone sets the end-of-stream state. A time-out leaves that state unset, so a
 * caller can tell a silent peer from a closed one.
 */
#include "tests/peers/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tavrel::test {

RawClient::RawClient(std::uint16_t port, std::uint32_t address)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
}

RawClient::~RawClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawClient::Send(const std::string& bytes)
{
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string RawClient::Read(std::size_t n, int timeoutMs)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n && !m_eof) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{m_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        // Asking for no more than the missing bytes leaves later data in the socket for the next
        // call.
        const ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) {
            m_lastErrno = r < 0 ? errno : 0;
            m_eof = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

std::string RawClient::ReadHeader(int timeoutMs)
{
    std::string header;
    while (header.find("\r\n\r\n") == std::string::npos) {
        // Each byte gets the full timeoutMs, so a slow peer can stretch the whole call well past
        // it.
        const std::string b = Read(1, timeoutMs);
        if (b.empty())
            break;
        header += b;
    }
    return header;
}

}  // namespace tavrel::test
