/*
 * One background thread polls a wake descriptor, the listening socket and the open clients, and
 * sends a greeting to each client it accepts. In echo mode the client is kept and gets back what
 * it sends; otherwise it is closed right after the greeting. Received text is shared with the test
 * under a mutex.
 */
#include "tests/peers/GreetingServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::test {

GreetingServer::GreetingServer(std::string greeting, Mode mode, Loopback where)
    : m_greeting(std::move(greeting)), m_mode(mode)
{
    // If this or the listen fails, no thread is started, which the destructor's joinable() test
    // allows for.
    if (!m_wake.Open())
        return;
    m_listenFd = PosixListen(16, m_port, where);
    if (m_listenFd < 0)
        return;
    m_thread = std::thread([this] { Run(); });
}

GreetingServer::~GreetingServer()
{
    // The flag is set before the wake-up, so the thread finds it at once instead of after the 1000
    // ms poll limit.
    m_stop = true;
    m_wake.Wake();
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

std::string GreetingServer::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void GreetingServer::Serve(std::vector<int>& clients, std::size_t index)
{
    char buf[4096];
    const ssize_t n = ::recv(clients[index], buf, sizeof buf, 0);
    if (n <= 0) {
        ::close(clients[index]);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(buf, static_cast<std::size_t>(n));
    }
    [[maybe_unused]] auto sent =
        ::send(clients[index], buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
}

void GreetingServer::Run()
{
    std::vector<int> clients;
    while (!m_stop) {
        std::vector<pollfd> fds = {{m_wake.ReadEnd(), POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        if (m_stop)
            break;
        // Goes backwards because Serve may erase a client: that shifts only the later ones, which
        // have been handled. New clients are added after this loop, so fds[i] still matches
        // clients[i - 2].
        for (std::size_t i = fds.size(); i-- > 2;) {
            if (fds[i].revents != 0)
                Serve(clients, i - 2);
        }
        if ((fds[1].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        [[maybe_unused]] auto sent = ::send(fd, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL);
        if (m_mode == Mode::Echo) {
            clients.push_back(fd);
        } else {
            ::shutdown(fd, SHUT_WR);  // FIN after the greeting, as "greet and close" targets do
            ::close(fd);
        }
    }
    for (int c : clients)
        ::close(c);
}

}  // namespace tavrel::test
