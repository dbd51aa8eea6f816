/*
 * Loopback TCP servers that play the far end for the benchmark clients. SerialServer runs one
 * accept loop: it publishes the accepted descriptor in m_current, calls the function it was given,
 * then closes the descriptor, so the greeting, echo, blast and relay peers are each just a lambda.
 * HoldingPeer has a loop of its own because it keeps its descriptors. The sockets block, and the
 * helpers report failure as false or -1, which ends that one connection. The destructors wake a
 * blocked thread by shutting its socket down, then join it, and only then close the listening
 * descriptor.
 */
#include "support/BenchPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace tavrel::bench {

namespace {

// recv may return less than asked, so the loop runs until n is used up: 4 bytes arriving as 1 and
// 3 take two turns. End of input midway gives false; n = 0 gives true without a call. Nothing
// beyond n is consumed, so what follows a SOCKS5 handshake stays in the socket for Relay.
bool RecvExact(int fd, void* data, std::size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool SendAll(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE and end the
        // whole process; with it, send just fails.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Small replies follow one another on the relay's connections: without this, the second one
// would wait for the client's delayed acknowledgement of the first.
void NoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void DrainUntilClosed(int fd)
{
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
}

// A blocking connect to a loopback destination (network byte order); -1 on failure or when the
// destination is not on 127.0.0.0/8.
int ConnectLoopbackDestination(std::uint32_t address, std::uint16_t port)
{
    if ((ntohl(address) >> 24) != 127)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = address;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        NoDelay(fd);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Copies both ways until the client closes; a destination that closes first has its end passed
// on as the client's end of input.
void Relay(int client, int target)
{
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 && i == 0)
                return;
            if (n <= 0) {
                ::shutdown(client, SHUT_WR);
                // poll skips a negative descriptor and sets its revents to 0. Left in place, the
                // ended target would count as readable at every turn and the loop would spin.
                fds[1].fd = -1;
                continue;
            }
            if (!SendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)))
                return;
        }
    }
}

// RFC 1928 without authentication: the method choice, then a CONNECT request; the destination
// descriptor, or -1 after refusing.
int Socks5Handshake(int fd)
{
    unsigned char head[2];
    unsigned char methods[255];
    // head holds the version and the number of method bytes that follow, at most 255, so methods
    // has room for them. With a count of 0, memchr below finds nothing and the client is refused.
    if (!RecvExact(fd, head, 2) || head[0] != 5 || !RecvExact(fd, methods, head[1]))
        return -1;
    if (std::memchr(methods, 0, head[1]) == nullptr) {
        SendAll(fd, "\x05\xff", 2);
        return -1;
    }
    unsigned char request[4];
    if (!SendAll(fd, "\x05\x00", 2) || !RecvExact(fd, request, 4) || request[1] != 1)
        return -1;
    std::uint32_t address = 0;
    if (request[3] == 1) {
        if (!RecvExact(fd, &address, 4))
            return -1;
    } else if (request[3] == 3) {
        unsigned char length = 0;
        // The longest name, 255 bytes, still leaves a terminating zero. inet_pton takes dotted
        // text only, so a host name ends the handshake without a lookup.
        char name[256] = {};
        if (!RecvExact(fd, &length, 1) || !RecvExact(fd, name, length) ||
            ::inet_pton(AF_INET, name, &address) != 1)
            return -1;
    } else {
        return -1;
    }
    std::uint16_t port = 0;
    if (!RecvExact(fd, &port, 2))
        return -1;
    const int target = ConnectLoopbackDestination(address, port);
    // Address and port stay in network order from the request through the connect to this reply,
    // so nothing is swapped. Code 0 grants; 2 covers both a destination off loopback and a failed
    // connect.
    unsigned char reply[10] = {5, static_cast<unsigned char>(target < 0 ? 2 : 0), 0, 1};
    std::memcpy(reply + 4, &address, 4);
    std::memcpy(reply + 8, &port, 2);
    if (!SendAll(fd, reply, sizeof reply) && target >= 0) {
        ::close(target);
        return -1;
    }
    return target;
}

// The request header up to its empty line (at most 8 KiB), then "CONNECT a.b.c.d:port".
int HttpConnectHandshake(int fd)
{
    std::string header;
    char buffer[1024];
    while (header.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || header.size() + static_cast<std::size_t>(n) > 8192)
            return -1;
        header.append(buffer, static_cast<std::size_t>(n));
    }
    char host[64] = {};
    unsigned port = 0;
    std::uint32_t address = 0;
    int target = -1;
    // The range check has to come before the cast to 16 bits, which would turn 65616 into port 80.
    // The width 63 leaves room for the terminator in host.
    if (std::sscanf(header.c_str(), "CONNECT %63[0-9.]:%u HTTP/1.1\r\n", host, &port) == 2 &&
        port > 0 && port < 65536 && ::inet_pton(AF_INET, host, &address) == 1) {
        target = ConnectLoopbackDestination(address, htons(static_cast<std::uint16_t>(port)));
    }
    const char* reply = target >= 0 ? kHttpGranted : "HTTP/1.1 403 Forbidden\r\n\r\n";
    if (!SendAll(fd, reply, std::strlen(reply)) && target >= 0) {
        ::close(target);
        return -1;
    }
    return target;
}

// The zeroed sin_port lets bind pick a free port, which getsockname then reads back. On failure
// port keeps the value it had.
int Listen(unsigned& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        std::perror("benchmark peer: listen on 127.0.0.1");
        return fd;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

SerialServer::SerialServer(std::function<void(int fd)> serve) : m_serve(std::move(serve))
{
    // Listening starts before the thread does, so Port() no longer changes once the constructor
    // returns, and a client may connect before the first accept.
    m_listenFd = Listen(m_port);
    m_thread = std::thread([this] { Run(); });
}

SerialServer::~SerialServer()
{
    // Set before the shutdowns: the woken loop has to find it true, or it would go back to accept.
    m_stop = true;
    ::shutdown(m_listenFd, SHUT_RDWR);  // wakes the blocked accept
    const int current = m_current.load();
    if (current >= 0)
        ::shutdown(current, SHUT_RDWR);
    // The thread uses m_listenFd until it ends; closed earlier, the number could be reused while
    // accept4 still refers to it.
    m_thread.join();
    ::close(m_listenFd);
}

void SerialServer::Run()
{
    while (!m_stop) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Stored before m_stop is read, while the destructor sets m_stop before it reads
        // m_current. As both atomics are sequentially consistent, at least one side sees the
        // other: either serve is skipped or its socket is shut down.
        m_current = fd;
        if (!m_stop)
            m_serve(fd);
        m_current = -1;
        ::close(fd);
    }
}

GreetingPeer::GreetingPeer()
    : m_server([](int fd) {
          // The end of input right behind the greeting: the connection's TIME_WAIT stays on this
          // side, so the clients (which may bind their port before connecting) never run out of
          // ports however many connections a run makes.
          if (SendAll(fd, kGreeting, kGreetingLength) && ::shutdown(fd, SHUT_WR) == 0)
              DrainUntilClosed(fd);
      })
{
}

EchoPeer::EchoPeer()
    : m_server([](int fd) {
          NoDelay(fd);
          char buffer[4096];
          ssize_t n;
          while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
              if (!SendAll(fd, buffer, static_cast<std::size_t>(n)))
                  break;
          }
      })
{
}

BlastPeer::BlastPeer(int blockSize)
    : m_server([blockSize](int fd) {
          NoDelay(fd);
          const std::string block(static_cast<std::size_t>(blockSize), 'x');
          // Ends when a send fails because the client has gone. blockSize must be above 0: for an
          // empty block SendAll succeeds without sending, and the loop would not end.
          while (SendAll(fd, block.data(), block.size())) {
          }
      })
{
}

RelayPeer::RelayPeer(Kind kind)
    : m_server([kind](int fd) {
          NoDelay(fd);
          const int target = kind == Kind::Socks5 ? Socks5Handshake(fd) : HttpConnectHandshake(fd);
          if (target < 0)
              return;
          Relay(fd, target);
          ::close(target);
      })
{
}

HoldingPeer::HoldingPeer()
{
    m_listenFd = Listen(m_port);
    m_thread = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
                continue;
            if (fd < 0)
                return;  // shut down by the destructor (or out of descriptors)
            // Taken after accept4 returns, so Held() does not wait for the next connection.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.push_back(fd);
        }
    });
}

HoldingPeer::~HoldingPeer()
{
    ::shutdown(m_listenFd, SHUT_RDWR);
    // Once the thread has ended, nothing adds to m_held any more, so the loop below needs no lock.
    m_thread.join();
    ::close(m_listenFd);
    for (int fd : m_held)
        ::close(fd);
}

int HoldingPeer::Held() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_held.size());
}

std::string HttpConnectRequest(unsigned port)
{
    const std::string target = "127.0.0.1:" + std::to_string(port);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

}  // namespace tavrel::bench
