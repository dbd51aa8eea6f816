// One connection's cost, from creating the socket to closing it after the server's greeting:
// direct, through SOCKS5 and through HTTP CONNECT, each beside a raw POSIX client doing the same
// on the same peer. The proxies are the benchmark's own minimal relays (support/BenchPeers.h),
// in-process like the greeting server, so both clients meet exactly the same peers. The server
// ends its side right after the greeting; the client closes once it has read it.
//
// The raw client is what an event loop does at the least: a non-blocking socket in an
// edge-triggered epoll set (kept for the whole run), one send per request and one recv per
// readiness. The library's client is a CLayeredSocket (with a CProxyLayer for the proxies),
// connecting to "127.0.0.1" (no name look-up) and driven by GetMessageA/DispatchMessageA; it reads
// once per OnReceive, as Winsock clients do.
#include "proxy/ProxyLayer.h"
#include "socket/LayeredSocket.h"

// BenchSupport.h brings the system's headers, in any order with the stand-in ones; below it a
// name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"
#include "support/BenchPeers.h"
#include "support/CostReport.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tavrel::bench;

// ---- The raw client

// One exchange: bytes to send (none for the greeting) and the reply that completes it, either a
// length or a terminator.
struct Step {
    std::string send;
    std::size_t replyLength = 0;
    const char* replyEnd = nullptr;
};

std::vector<Step> DirectSteps()
{
    return {{"", kGreetingLength}};
}

std::vector<Step> Socks5Steps(unsigned port)
{
    std::string request = {5, 1, 0, 1, 127, 0, 0, 1};
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return {{std::string("\x05\x01\x00", 3), 2}, {request, 10}, {"", kGreetingLength}};
}

std::vector<Step> HttpSteps(unsigned port)
{
    return {{HttpConnectRequest(port), 0, "\r\n\r\n"}, {"", kGreetingLength}};
}

// How many bytes of `in` complete the step's reply; 0 while it is incomplete.
std::size_t ReplyComplete(const Step& step, const std::string& in)
{
    if (step.replyEnd == nullptr)
        return in.size() >= step.replyLength ? step.replyLength : 0;
    const std::size_t end = in.find(step.replyEnd);
    return end == std::string::npos ? 0 : end + std::strlen(step.replyEnd);
}

class RawClient {
public:
    RawClient() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~RawClient() { ::close(m_epoll); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // One connection through all the steps; the last reply must be the greeting.
    bool Run(unsigned port, const std::vector<Step>& steps)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET | (steps.front().send.empty() ? 0u : EPOLLOUT);
        ev.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        const bool ok = Play(fd, steps);
        ::close(fd);  // leaves the epoll set with it
        return ok;
    }

private:
    bool Play(int fd, const std::vector<Step>& steps)
    {
        std::string in;
        std::size_t step = 0;
        bool sent = steps.front().send.empty();
        while (step < steps.size()) {
            epoll_event out{};
            if (::epoll_wait(m_epoll, &out, 1, 5000) != 1 || (out.events & EPOLLERR) != 0)
                return false;
            if (!sent && (out.events & EPOLLOUT) != 0)
                sent = Send(fd, steps[step].send);
            if ((out.events & EPOLLIN) == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return false;
            if (n > 0)
                in.append(buffer, static_cast<std::size_t>(n));
            std::size_t used;
            while ((used = ReplyComplete(steps[step], in)) > 0) {
                if (step + 1 == steps.size())
                    return in == kGreeting;
                in.erase(0, used);
                ++step;
                sent = Send(fd, steps[step].send);
            }
        }
        return false;
    }

    static bool Send(int fd, const std::string& bytes)
    {
        return bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                    static_cast<ssize_t>(bytes.size());
    }

    int m_epoll;
};

// ---- The library's client

class GreetingClient : public tavrel::CLayeredSocket {
public:
    void OnConnect(int error) override { failed = failed || error != 0; }
    void OnReceive(int) override
    {
        const int n = Receive(buffer + got, static_cast<int>(sizeof buffer) - got);
        if (n > 0)
            got += n;
    }
    void OnClose(int) override { closed = true; }  // only ever after the greeting has been read
    bool Done() const { return failed || closed || got >= kGreetingLength; }
    bool Greeted() const
    {
        return !failed && got == kGreetingLength && std::memcmp(buffer, kGreeting, got) == 0;
    }

    bool failed = false;
    bool closed = false;
    int got = 0;
    char buffer[256];
};

bool TavrelConnection(int proxyType, unsigned proxyPort, unsigned port)
{
    tavrel::CProxyLayer proxy;
    GreetingClient client;
    if (proxyType != tavrel::PROXY_NONE) {
        proxy.ConfigureProxy(proxyType, "127.0.0.1", static_cast<int>(proxyPort));
        if (!client.AttachLayer(&proxy))
            return false;
    }
    if (!client.Create())
        return false;
    if (!client.Connect("127.0.0.1", port) &&
        tavrel::CLayeredSocket::GetLastSocketError() != win::WSAEWOULDBLOCK)
        return false;
    PumpUntil([&] { return client.Done(); });
    const bool ok = client.Greeted();
    client.Close();
    return ok;
}

// ---- Variants: each run has its own peers (fresh ports, so the clients' closed connections
// waiting out TIME_WAIT never run short of ports).

enum class Route { Direct, Socks5, Http };

void Raw(benchmark::State& state, CostMeter& meter, Route route)
{
    GreetingPeer target;
    std::unique_ptr<RelayPeer> relay;
    if (route != Route::Direct)
        relay = std::make_unique<RelayPeer>(route == Route::Socks5 ? RelayPeer::Kind::Socks5
                                                                   : RelayPeer::Kind::HttpConnect);
    const std::vector<Step> steps = route == Route::Direct   ? DirectSteps()
                                    : route == Route::Socks5 ? Socks5Steps(target.Port())
                                                             : HttpSteps(target.Port());
    const unsigned port = relay ? relay->Port() : target.Port();
    RawClient client;
    double done = 0;
    meter.Start();
    for (auto _ : state) {
        if (!client.Run(port, steps)) {
            state.SkipWithError("raw connection failed");
            break;
        }
        ++done;
    }
    meter.Stop(state, done);
}

void Tavrel(benchmark::State& state, CostMeter& meter, Route route)
{
    GreetingPeer target;
    std::unique_ptr<RelayPeer> relay;
    int type = tavrel::PROXY_NONE;
    if (route != Route::Direct) {
        relay = std::make_unique<RelayPeer>(route == Route::Socks5 ? RelayPeer::Kind::Socks5
                                                                   : RelayPeer::Kind::HttpConnect);
        type = route == Route::Socks5 ? tavrel::PROXY_SOCKS5 : tavrel::PROXY_HTTP11;
    }
    const unsigned proxyPort = relay ? relay->Port() : 0;
    // The thread's queue, made once per thread outside the count, without asking for its
    // descriptor (a GetMessageA loop never does).
    win::PumpThreadMessages();
    double done = 0;
    meter.Start();
    for (auto _ : state) {
        if (!TavrelConnection(type, proxyPort, target.Port())) {
            state.SkipWithError("connection through the library failed");
            break;
        }
        ++done;
    }
    meter.Stop(state, done);
}

}  // namespace

int main(int argc, char** argv)
{
    AddCost("DirectRaw", [](benchmark::State& s, CostMeter& m) { Raw(s, m, Route::Direct); });
    AddCost("DirectTavrel", [](benchmark::State& s, CostMeter& m) { Tavrel(s, m, Route::Direct); });
    AddCost("Socks5Raw", [](benchmark::State& s, CostMeter& m) { Raw(s, m, Route::Socks5); });
    AddCost("Socks5Tavrel", [](benchmark::State& s, CostMeter& m) { Tavrel(s, m, Route::Socks5); });
    AddCost("HttpConnectRaw", [](benchmark::State& s, CostMeter& m) { Raw(s, m, Route::Http); });
    AddCost("HttpConnectTavrel",
            [](benchmark::State& s, CostMeter& m) { Tavrel(s, m, Route::Http); });
    return RunCostBenchmarks(
        argc, argv, "Connections (create, connect, read the greeting, close)",
        {{"direct connection", "DirectTavrel", "DirectRaw"},
         {"connection through SOCKS5", "Socks5Tavrel", "Socks5Raw"},
         {"connection through HTTP CONNECT", "HttpConnectTavrel", "HttpConnectRaw"}});
}
