// Connect/close soak: opens loopback connections through CLayeredSocket at a fixed rate, each
// closed by the client as soon as it is up (so every one leaves a TIME_WAIT on the client side),
// and counts what fails. A client that picked its port at bind ran out of ports within a minute
// at about 470 connections per second.
//
//   soak_connect [seconds=90] [connections per second=1000]
//
// Prints a line every 10 s and a summary; exits 1 when any connection failed. On a shared machine,
// run it in a network namespace of its own, so its TIME_WAIT entries cost nobody else a port:
//   unshare -n sh -c 'ip link set lo up && build/bench/soak_connect 90'
#include "platform/kernel32.h"
#include "platform/user32.h"
#include "platform/winsock.h"
#include "socket/LayeredSocket.h"

// The system's calls, for the server end, which does not go through the code under test.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxInFlight = 512;
constexpr unsigned kTickMs = 10;
constexpr auto kGrace = std::chrono::seconds(10);  // for the last connections to finish

// Accepts, waits for the client's close, then closes: the client is always the one that closes
// first.
class Server {
public:
    Server()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 4096);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~Server()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // The listening address as the stand-in's sockaddr_in, which has the system's layout (the
    // family and port macros of the POSIX headers hide the win:: names in this file).
    win::sockaddr_in Address() const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        win::sockaddr_in out{};
        static_assert(sizeof out == sizeof a);
        std::memcpy(&out, &a, sizeof a);
        return out;
    }
    unsigned Port() const { return m_port; }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            pollfd c{fd, POLLIN, 0};
            char b[64];
            while (::poll(&c, 1, 1000) > 0 && ::recv(fd, b, sizeof b, 0) > 0) {
            }
            ::close(fd);
        }
    }

    int m_fd = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Tally {
    long started = 0;
    long connected = 0;
    long inFlight = 0;
    std::map<int, long> errors;  // Winsock code -> count (create, connect or OnConnect)
    long Failed() const
    {
        long n = 0;
        for (const auto& [code, count] : errors)
            n += count;
        return n;
    }
};

class SoakSocket : public tavrel::CLayeredSocket {
public:
    explicit SoakSocket(Tally& tally) : m_tally(tally) {}
    bool done = false;

    void OnConnect(int errorCode) override
    {
        if (errorCode == 0) {
            ++m_tally.connected;
        } else {
            ++m_tally.errors[errorCode];
        }
        Finish();
    }
    void Finish()
    {
        Close();
        --m_tally.inFlight;
        done = true;
    }

private:
    Tally& m_tally;
};

// TIME_WAIT entries of this soak's connections (those whose far end is the server's port).
long TimeWaitTo(unsigned port)
{
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    long n = 0;
    while (std::getline(in, line)) {
        // "sl local_address rem_address st ...": state 06 is TIME_WAIT
        std::istringstream fields(line);
        std::string sl, local, remote, state;
        fields >> sl >> local >> remote >> state;
        if (state == "06" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, suffix) == 0)
            ++n;
    }
    return n;
}

struct Soak {
    Tally tally;
    std::vector<std::unique_ptr<SoakSocket>> sockets;
    win::sockaddr_in target{};
    Clock::time_point start;
    Clock::time_point end;
    Clock::time_point nextReport;
    long rate = 1000;
    unsigned port = 0;
    long lastReported = 0;
};
Soak* g_soak = nullptr;

void StartOne(Soak& s)
{
    ++s.tally.started;
    auto sock = std::make_unique<SoakSocket>(s.tally);
    ++s.tally.inFlight;
    if (!sock->Create()) {
        ++s.tally.errors[win::WSAGetLastError()];
        sock->Finish();
    } else if (!sock->Connect(reinterpret_cast<const win::SOCKADDR*>(&s.target), sizeof s.target) &&
               win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        ++s.tally.errors[win::WSAGetLastError()];
        sock->Finish();
    }
    s.sockets.push_back(std::move(sock));
}

void Report(Soak& s, Clock::time_point now)
{
    const double secs = std::chrono::duration<double>(now - s.start).count();
    std::printf("%6.1f s  connected %8ld  failed %6ld  in flight %4ld  TIME_WAIT %6ld  %.0f/s\n",
                secs, s.tally.connected, s.tally.Failed(), s.tally.inFlight, TimeWaitTo(s.port),
                (s.tally.connected - s.lastReported) / 10.0);
    std::fflush(stdout);
    s.lastReported = s.tally.connected;
}

void Tick(win::HWND, win::UINT, win::UINT_PTR id, win::DWORD)
{
    Soak& s = *g_soak;
    const Clock::time_point now = Clock::now();
    std::erase_if(s.sockets, [](const auto& p) { return p->done; });
    if (now < s.end) {
        const long due =
            static_cast<long>(std::chrono::duration<double>(now - s.start).count() * s.rate);
        while (s.tally.started < due && s.tally.inFlight < kMaxInFlight)
            StartOne(s);
    } else if (s.tally.inFlight == 0 || now >= s.end + kGrace) {
        win::KillTimer(nullptr, id);
        win::PostQuitMessage(0);
    }
    if (now >= s.nextReport) {
        Report(s, now);
        s.nextReport += std::chrono::seconds(10);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const long seconds = argc > 1 ? std::atol(argv[1]) : 90;
    Soak soak;
    soak.rate = argc > 2 ? std::atol(argv[2]) : 1000;
    if (seconds <= 0 || soak.rate <= 0) {
        std::fprintf(stderr, "usage: %s [seconds] [connections per second]\n", argv[0]);
        return 2;
    }
    g_soak = &soak;
    Server server;
    soak.target = server.Address();
    soak.port = server.Port();
    std::printf("soak: %ld s at %ld connections/s to 127.0.0.1:%u, client closes first\n", seconds,
                soak.rate, server.Port());
    soak.start = Clock::now();
    soak.end = soak.start + std::chrono::seconds(seconds);
    soak.nextReport = soak.start + std::chrono::seconds(10);
    win::SetTimer(nullptr, 0, kTickMs, &Tick);
    win::MSG m{};
    while (win::GetMessageA(&m, nullptr, 0, 0))
        win::DispatchMessageA(&m);
    const double secs = std::chrono::duration<double>(Clock::now() - soak.start).count();
    std::printf("done: %ld connections in %.1f s (%.0f/s), %ld failed", soak.tally.connected, secs,
                soak.tally.connected / secs, soak.tally.Failed());
    for (const auto& [code, count] : soak.tally.errors)
        std::printf(", %ld x %d", count, code);
    std::printf(
        "; never finished %ld; WSAEADDRINUSE %ld; TIME_WAIT now %ld\n", soak.tally.inFlight,
        soak.tally.errors.count(win::WSAEADDRINUSE) ? soak.tally.errors[win::WSAEADDRINUSE] : 0L,
        TimeWaitTo(soak.port));
    soak.sockets.clear();
    return soak.tally.Failed() == 0 && soak.tally.inFlight == 0 ? 0 : 1;
}
