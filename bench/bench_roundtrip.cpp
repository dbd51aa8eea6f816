// A 1-byte round trip with an echoing peer on another thread, per trip: elapsed time, CPU time and
// the client thread's system calls, in the two ways a thread drives the queue (its own
// GetMessageA/DispatchMessageA loop, and another event loop polling the queue's descriptor and
// pumping, as the Qt client does):
//  - through CLayeredSocket (the dispatch window with its FIONREAD read filter);
//  - through the platform stand-ins alone (WSAAsyncSelect to a window of the benchmark);
// beside a raw client in a level-triggered epoll set (send, epoll_wait, recv), and a blocking
// raw client (send, recv) for the floor of system calls. A loop that polls one descriptor and then
// asks which socket spoke pays a call more than epoll_wait alone: the embedded pump is also set
// beside a raw client whose epoll set is polled that way (send, poll, epoll_wait, recv).
#include "platform/user32.h"
#include "platform/winsock.h"
#include "socket/LayeredSocket.h"

// BenchSupport.h brings the system's headers, in any order with the stand-in ones; below it a
// name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"
#include "support/BenchPeers.h"
#include "support/CostReport.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

using namespace tavrel::bench;

constexpr win::UINT kSocketMsg = win::WM_USER + 7;

int RawConnect(unsigned port, bool nonBlocking)
{
    const int fd = ConnectLoopback(port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flag = nonBlocking ? 1 : 0;
    ::ioctl(fd, FIONBIO, &flag);
    return fd;
}

// Waits for the queue the way each loop does, and dispatches.
void PumpOnce(bool embedded)
{
    if (embedded) {
        pollfd p{win::GetThreadQueueFd(), POLLIN, 0};
        ::poll(&p, 1, -1);
        win::PumpThreadMessages();
        return;
    }
    win::MSG m;
    if (win::GetMessageA(&m, nullptr, 0, 0))
        win::DispatchMessageA(&m);
}

// ---- Raw

void Blocking(benchmark::State& state, CostMeter& meter)
{
    EchoPeer peer;
    const int fd = RawConnect(peer.Port(), false);
    char c = 'x';
    meter.Start();
    for (auto _ : state) {
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        ::recv(fd, &c, 1, 0);
    }
    meter.Stop(state, static_cast<double>(state.iterations()));
    ::close(fd);
}

void Epoll(benchmark::State& state, CostMeter& meter, bool embedded)
{
    EchoPeer peer;
    const int fd = RawConnect(peer.Port(), true);
    const int ep = EpollReading({fd});
    char c = 'x';
    meter.Start();
    for (auto _ : state) {
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        for (;;) {
            if (embedded) {
                pollfd p{ep, POLLIN, 0};
                ::poll(&p, 1, -1);
            }
            epoll_event out{};
            if (::epoll_wait(ep, &out, 1, embedded ? 0 : -1) == 1 && ::recv(fd, &c, 1, 0) == 1)
                break;
        }
    }
    meter.Stop(state, static_cast<double>(state.iterations()));
    ::close(ep);
    ::close(fd);
}

// ---- The platform stand-ins alone

struct StandInClient {
    static win::LRESULT Proc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l)
    {
        auto* self =
            reinterpret_cast<StandInClient*>(win::GetWindowLongPtrA(h, win::GWLP_USERDATA));
        if (m == kSocketMsg && win::WSAGETSELECTEVENT(l) == win::FD_READ) {
            char c;
            if (win::recv(static_cast<win::SOCKET>(w), &c, 1, 0) == 1)
                self->got = true;
            return 0;
        }
        return win::DefWindowProcA(h, m, w, l);
    }

    StandInClient()
    {
        win::WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &StandInClient::Proc;
        wc.lpszClassName = "Tavrel Round Trip Window";
        win::RegisterClassExA(&wc);
        hwnd = win::CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr);
        win::SetWindowLongPtrA(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
    }
    ~StandInClient()
    {
        win::closesocket(s);
        win::DestroyWindow(hwnd);
    }

    // AF_INET, SOCK_STREAM, htons and INADDR_LOOPBACK are POSIX's macros in this file; their
    // values are Winsock's.
    bool Connect(unsigned port)
    {
        s = win::socket(AF_INET, SOCK_STREAM, 0);
        win::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = win::connect(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a) == 0;
        return ok && win::WSAAsyncSelect(s, hwnd, kSocketMsg, win::FD_READ) == 0;
    }

    win::HWND hwnd = nullptr;
    win::SOCKET s = win::INVALID_SOCKET;
    bool got = false;
};

void StandIn(benchmark::State& state, CostMeter& meter, bool embedded)
{
    EchoPeer peer;
    StandInClient client;
    if (!client.Connect(peer.Port())) {
        state.SkipWithError("connect failed");
        return;
    }
    char c = 'x';
    meter.Start();
    for (auto _ : state) {
        client.got = false;
        win::send(client.s, &c, 1, 0);
        while (!client.got)
            PumpOnce(embedded);
    }
    meter.Stop(state, static_cast<double>(state.iterations()));
}

// ---- Through CLayeredSocket

void Tavrel(benchmark::State& state, CostMeter& meter, bool embedded)
{
    EchoPeer peer;
    BenchSocket<1> s;
    if (!s.Create()) {
        state.SkipWithError("create failed");
        return;
    }
    s.Connect("127.0.0.1", peer.Port());
    PumpUntil([&] { return s.connected != 0; });
    if (s.connected != 1) {
        state.SkipWithError("connect failed");
        return;
    }
    const char c = 'x';
    meter.Start();
    for (auto _ : state) {
        s.got = 0;
        s.Send(&c, 1);
        while (s.got == 0)
            PumpOnce(embedded);
    }
    meter.Stop(state, static_cast<double>(state.iterations()));
    s.Close();
}

}  // namespace

int main(int argc, char** argv)
{
    AddCost("Blocking", Blocking);
    AddCost("Epoll", [](benchmark::State& s, CostMeter& m) { Epoll(s, m, false); });
    AddCost("EpollPolled", [](benchmark::State& s, CostMeter& m) { Epoll(s, m, true); });
    AddCost("StandInLoop", [](benchmark::State& s, CostMeter& m) { StandIn(s, m, false); });
    AddCost("StandInPump", [](benchmark::State& s, CostMeter& m) { StandIn(s, m, true); });
    AddCost("TavrelLoop", [](benchmark::State& s, CostMeter& m) { Tavrel(s, m, false); });
    AddCost("TavrelPump", [](benchmark::State& s, CostMeter& m) { Tavrel(s, m, true); });
    return RunCostBenchmarks(
        argc, argv, "1-byte round trips",
        {{"round trip, GetMessageA loop", "TavrelLoop", "Epoll", "Blocking"},
         {"round trip, embedded pump", "TavrelPump", "Epoll", "Blocking"},
         {"round trip, stand-ins alone, GetMessageA loop", "StandInLoop", "Epoll", "Blocking"},
         {"round trip, stand-ins alone, embedded pump", "StandInPump", "Epoll", "Blocking"},
         {"the embedded pump beside raw epoll polled the same way", "TavrelPump", "EpollPolled",
          "Blocking"}});
}
