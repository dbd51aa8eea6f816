// Idle costs nothing: 1,000 connected sockets with nothing to do, and the client thread waiting in
// its loop for a few seconds. Counted in that window: the thread's returns from its blocking waits
// (epoll_wait and poll), its system calls, its voluntary context switches (each one a wake-up
// after blocking) and its CPU time. Three loops, each over its own 1,000 connections to a peer
// that holds them open:
//  - CLayeredSockets driven by GetMessageA/DispatchMessageA; another thread ends the window with
//    one posted message, the loop's only expected wake-up;
//  - the same sockets driven as another event loop does (poll on the queue's descriptor with the
//    window's time-out, pumping after every return);
//  - raw descriptors in a level-triggered epoll set, one epoll_wait with the window's time-out.
//
// Flags: --connections=N (default 1000), --seconds=S (default 3).
#include "platform/user32.h"
#include "socket/LayeredSocket.h"
#include "tests/common/Loop.h"

// BenchSupport.h brings the system's headers, in any order with the stand-in ones; below it a
// name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"
#include "support/BenchPeers.h"
#include "support/SyscallMeter.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrel::bench;
using Clock = std::chrono::steady_clock;

constexpr win::UINT kStopMsg = win::WM_USER + 9;

struct Settings {
    int connections = 1000;
    int seconds = 3;
};

bool ParseSettings(int argc, char** argv, Settings& s)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--connections=", 14) == 0) {
            s.connections = std::atoi(a + 14);
        } else if (std::strncmp(a, "--seconds=", 10) == 0) {
            s.seconds = std::atoi(a + 10);
        } else {
            std::fprintf(stderr, "usage: %s [--connections=N] [--seconds=S]\n", argv[0]);
            return false;
        }
    }
    return s.connections > 0 && s.seconds > 0;
}

// Both ends of every connection are in this process.
bool EnoughDescriptors(int connections)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(connections) * 2 + 64;
    if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= wanted;
}

struct Result {
    const char* loop;
    CallWindow window;
    int dispatched = 0;
};

struct IdleSocket : tavrel::CLayeredSocket {
    void OnConnect(int error) override { connected = error == 0 ? 1 : -1; }
    int connected = 0;
};

// The window's end for the GetMessageA loop: one message from another thread.
win::LRESULT StopProc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l)
{
    if (m == kStopMsg) {
        win::PostQuitMessage(0);
        return 0;
    }
    return win::DefWindowProcA(h, m, w, l);
}

win::HWND StopWindow()
{
    win::WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &StopProc;
    wc.lpszClassName = "Tavrel Idle Stop Window";
    win::RegisterClassExA(&wc);
    return win::CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
}

bool ConnectAll(std::vector<std::unique_ptr<IdleSocket>>& sockets, unsigned port)
{
    for (auto& s : sockets) {
        s = std::make_unique<IdleSocket>();
        if (!s->Create())
            return false;
        s->Connect("127.0.0.1", port);
    }
    bool all = tavrel::test::RunUntil(
        [&] {
            for (const auto& s : sockets)
                if (s->connected == 0)
                    return false;
            return true;
        },
        20000);
    tavrel::test::RunUntilIdle(200, 5000);  // the FD_WRITE after each connect
    for (const auto& s : sockets)
        all = all && s->connected == 1;
    return all;
}

Result TavrelIdle(const Settings& settings, bool embedded)
{
    Result r{};
    r.loop = embedded ? "Tavrel, embedded pump (poll, then PumpThreadMessages)"
                      : "Tavrel, GetMessageA loop";
    HoldingPeer peer;
    std::vector<std::unique_ptr<IdleSocket>> sockets(
        static_cast<std::size_t>(settings.connections));
    if (!ConnectAll(sockets, peer.Port())) {
        std::fprintf(stderr, "%s: not every connection was made\n", r.loop);
        r.dispatched = -1;
        return r;
    }
    const win::HWND stop = StopWindow();
    const auto window = std::chrono::seconds(settings.seconds);
    SyscallMeter meter;
    if (embedded) {
        const int fd = win::GetThreadQueueFd();
        const auto deadline = Clock::now() + window;
        meter.Start();
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            pollfd p{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (::poll(&p, 1, static_cast<int>(left) + 1) > 0)
                r.dispatched += win::PumpThreadMessages();
        }
        r.window = meter.Stop();
    } else {
        std::thread stopper([stop, window] {
            std::this_thread::sleep_for(window);
            win::PostMessageA(stop, kStopMsg, 0, 0);
        });
        win::MSG msg{};
        meter.Start();
        while (win::GetMessageA(&msg, nullptr, 0, 0)) {
            win::DispatchMessageA(&msg);
            ++r.dispatched;
        }
        r.window = meter.Stop();
        stopper.join();
    }
    win::DestroyWindow(stop);
    for (auto& s : sockets)
        s->Close();
    return r;
}

Result RawIdle(const Settings& settings)
{
    Result r{};
    r.loop = "raw descriptors, level-triggered epoll_wait";
    HoldingPeer peer;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (int i = 0; i < settings.connections; ++i) {
        const int fd = ConnectLoopback(peer.Port());
        int one = 1;
        ::ioctl(fd, FIONBIO, &one);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    SyscallMeter meter;
    meter.Start();
    epoll_event out[64];
    while (::epoll_wait(ep, out, 64, settings.seconds * 1000) > 0)
        ++r.dispatched;
    r.window = meter.Stop();
    for (int fd : fds)
        ::close(fd);
    ::close(ep);
    return r;
}

void Print(const Result& r)
{
    if (r.dispatched < 0) {
        std::printf("| %s | failed |\n", r.loop);
        return;
    }
    const CallCounts& n = r.window.named;
    std::printf("| %s | %llu | %lld / %llu | %ld | %d | %.2f ms |\n", r.loop,
                static_cast<unsigned long long>(n[Call::EpollWait] + n[Call::Poll]),
                static_cast<long long>(r.window.kernel), static_cast<unsigned long long>(n.Total()),
                r.window.voluntarySwitches, r.dispatched, r.window.threadCpuSeconds * 1e3);
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!ParseSettings(argc, argv, settings))
        return 2;
    if (!EnoughDescriptors(settings.connections)) {
        std::fprintf(stderr, "not enough descriptors for %d connections\n", settings.connections);
        return 1;
    }
    const Result results[] = {TavrelIdle(settings, false), TavrelIdle(settings, true),
                              RawIdle(settings)};
    std::printf(
        "\nIdle: %d connections, %d s per loop, the client thread in the window (%s).\n"
        "Aim: one blocking wait per loop, ended by the window's time-out or, for the\n"
        "GetMessageA loop, by the one message that ends it; no other wake-up.\n\n",
        settings.connections, settings.seconds, CheckSyscallMeter().c_str());
    std::printf(
        "| loop | blocking waits | system calls kernel / named | voluntary switches "
        "| messages dispatched | CPU |\n|---|---|---|---|---|---|\n");
    for (const Result& r : results)
        Print(r);
    return 0;
}
