// Pieces the benchmark binaries share: loopback descriptors, the epoll reference set, and the
// client socket and message pump of the socket-core variants. A header, since every bench/*.cpp
// is its own executable.
#pragma once

#include "platform/user32.h"
#include "platform/winsock.h"
#include "socket/LayeredSocket.h"

// The system's headers, in any order with the stand-in ones; below them a name both spell
// (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::bench {

// A listening descriptor on an ephemeral loopback port; the port is written to `port`.
inline int ListenLoopback(int backlog, unsigned& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A blocking connect to 127.0.0.1:port; -1 when it fails.
inline int ConnectLoopback(unsigned port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer on its own thread: accepts one loopback connection and hands it to `serve`, then
// closes it. The destructor waits for the thread, so the client must close first.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(int fd)> serve) : m_serve(std::move(serve))
    {
        m_listenFd = ListenLoopback(1, m_port);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listenFd, nullptr, nullptr);
            m_serve(fd);
            ::close(fd);
        });
    }
    ~LoopbackPeer()
    {
        m_thread.join();
        ::close(m_listenFd);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    unsigned Port() const { return m_port; }

private:
    std::function<void(int fd)> m_serve;
    int m_listenFd = -1;
    unsigned m_port = 0;
    std::thread m_thread;
};

// A level-triggered epoll set reading the given descriptors: the raw references' loop.
inline int EpollReading(std::initializer_list<int> fds)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    return ep;
}

// The client of the socket-core variants: records the connect result and fills one block.
template <int Block>
class BenchSocket : public tavrel::CLayeredSocket {
public:
    void OnConnect(int error) override { connected = error == 0 ? 1 : -1; }
    void OnReceive(int) override
    {
        const int n = Receive(buffer.data() + got, static_cast<int>(buffer.size()) - got);
        if (n > 0)
            got += n;
    }
    int connected = 0;
    int got = 0;
    std::vector<char> buffer = std::vector<char>(Block);
};

// Dispatches messages until the condition holds (blocking in the queue between them).
template <typename Done>
void PumpUntil(Done done)
{
    win::MSG msg{};
    while (!done() && win::GetMessageA(&msg, nullptr, 0, 0))
        win::DispatchMessageA(&msg);
}

// Keeps each benchmark's median real and CPU time per iteration, under its bare name, for the
// ratios printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                const std::string name = run.benchmark_name();
                const std::string bare = name.substr(0, name.find('/'));
                times[bare] = run.GetAdjustedRealTime();
                cpuTimes[bare] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;  // the client thread's, steadier on a busy machine
};

}  // namespace tavrel::bench
