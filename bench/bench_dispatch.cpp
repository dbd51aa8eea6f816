// The dispatch path of the platform stand-ins against raw references, in one binary:
//  - 1-byte loopback ping-pong between two sockets of this thread: epoll readiness ->
//    WSAAsyncSelect message -> window procedure -> recv/send, against a raw epoll loop doing
//    epoll_wait/recv/send on the same kind of socket pair;
//  - posted messages dispatched per second, against a mutex-guarded deque of calls: on a thread
//    driven by GetMessageA/PumpThreadMessages alone, and on one that has handed out its queue's
//    descriptor to another loop, whose own posts then also keep that descriptor readable. A
//    thread stays the second kind once it has asked for the descriptor, so the two run in
//    separate processes: --benchmark_filter='Posted(Reference|Dispatch)/' and
//    --benchmark_filter='Posted(Reference|DispatchPolled)/' (bench/cost-tables.sh does that).
// Prints each variant's ratio to its reference at the end.
#include "platform/user32.h"
#include "platform/winsock.h"

// BenchSupport.h brings the system's headers, in any order with the stand-in ones; below it a
// name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"

#include <poll.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr win::UINT kSocketMsg = win::WM_USER + 2;
constexpr win::UINT kPostedMsg = win::WM_USER + 3;

// A connected loopback pair of raw descriptors (both ends in this thread).
void RawPair(int& a, int& b)
{
    unsigned port = 0;
    const int l = tavrel::bench::ListenLoopback(1, port);
    a = tavrel::bench::ConnectLoopback(port);
    b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
}

std::map<std::string, double>& Rates()
{
    static std::map<std::string, double> rates;
    return rates;
}

// One round trip per iteration.
void Record(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Both ends in one epoll loop: each round trip is two hops of epoll_wait, recv and send. One
// thread, so the figure is the per-hop cost without scheduler wake-ups.
void BM_PingPongRawEpoll(benchmark::State& state)
{
    int a = -1;
    int b = -1;
    RawPair(a, b);
    const int ep = tavrel::bench::EpollReading({a, b});
    char c = 'x';
    for (auto _ : state) {
        ::send(a, &c, 1, MSG_NOSIGNAL);
        bool back = false;
        while (!back) {
            epoll_event out[8];
            const int n = ::epoll_wait(ep, out, 8, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = out[i].data.fd;
                if (::recv(fd, &c, 1, MSG_DONTWAIT) != 1)
                    continue;
                if (fd == b) {
                    ::send(b, &c, 1, MSG_NOSIGNAL);
                } else {
                    back = true;
                }
            }
        }
    }
    Record(state);
    ::close(ep);
    ::close(a);
    ::close(b);
}

// Both ends through the stand-ins, selected for FD_READ on one hidden window: b echoes, a counts.
struct Client {
    static win::LRESULT Proc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l)
    {
        auto* self = reinterpret_cast<Client*>(win::GetWindowLongPtrA(h, win::GWLP_USERDATA));
        if (m == kSocketMsg && win::WSAGETSELECTEVENT(l) == win::FD_READ) {
            if (self->readFilter) {  // what the dispatch window asks before passing FD_READ on
                unsigned long waiting = 0;
                win::ioctlsocket(static_cast<win::SOCKET>(w), win::WIN_FIONREAD, &waiting);
                if (waiting == 0)
                    return 0;
            }
            const auto s = static_cast<win::SOCKET>(w);
            char c;
            if (win::recv(s, &c, 1, 0) != 1)
                return 0;
            if (s == self->b) {
                win::send(s, &c, 1, 0);
            } else {
                self->got = true;
            }
            return 0;
        }
        if (m == kPostedMsg) {
            ++self->posted;
            return 0;
        }
        return win::DefWindowProcA(h, m, w, l);
    }

    explicit Client(bool filter) : readFilter(filter)
    {
        win::WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Client::Proc;
        wc.lpszClassName = "Tavrel Bench Window";
        win::RegisterClassExA(&wc);
        hwnd = win::CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr);
        win::SetWindowLongPtrA(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
    }
    ~Client() { win::DestroyWindow(hwnd); }

    void Pair()
    {
        // AF_INET, SOCK_STREAM, htons and INADDR_LOOPBACK are POSIX's macros in this file; their
        // values are Winsock's.
        const win::SOCKET l = win::socket(AF_INET, SOCK_STREAM, 0);
        win::sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        win::bind(l, reinterpret_cast<win::sockaddr*>(&addr), sizeof addr);
        win::listen(l, 1);
        int len = sizeof addr;
        win::getsockname(l, reinterpret_cast<win::sockaddr*>(&addr), &len);
        a = win::socket(AF_INET, SOCK_STREAM, 0);
        win::connect(a, reinterpret_cast<win::sockaddr*>(&addr), sizeof addr);  // still blocking
        b = win::accept(l, nullptr, nullptr);
        win::closesocket(l);
        win::WSAAsyncSelect(a, hwnd, kSocketMsg, win::FD_READ);
        win::WSAAsyncSelect(b, hwnd, kSocketMsg, win::FD_READ);
    }

    bool readFilter;
    bool got = false;
    long posted = 0;
    win::HWND hwnd = nullptr;
    win::SOCKET a = win::INVALID_SOCKET;
    win::SOCKET b = win::INVALID_SOCKET;
};

// embedded: the way another event loop drives the queue (poll the descriptor, then pump);
// otherwise the thread's own GetMessageA/DispatchMessageA loop.
void PingPongStandIn(benchmark::State& state, bool embedded, bool filter)
{
    Client client(filter);
    client.Pair();
    const int queueFd = win::GetThreadQueueFd();
    char c = 'x';
    for (auto _ : state) {
        client.got = false;
        win::send(client.a, &c, 1, 0);
        while (!client.got) {
            if (embedded) {
                pollfd p{queueFd, POLLIN, 0};
                ::poll(&p, 1, -1);
                win::PumpThreadMessages();
            } else {
                win::MSG m;
                win::GetMessageA(&m, nullptr, 0, 0);
                win::DispatchMessageA(&m);
            }
        }
    }
    Record(state);
    win::closesocket(client.a);
    win::closesocket(client.b);
}

void BM_PingPongMessageLoop(benchmark::State& state)
{
    PingPongStandIn(state, false, false);
}
void BM_PingPongMessageLoopReadFilter(benchmark::State& state)
{
    PingPongStandIn(state, false, true);
}
void BM_PingPongEmbeddedPump(benchmark::State& state)
{
    PingPongStandIn(state, true, false);
}

constexpr int kBatch = 256;

void BM_PostedReference(benchmark::State& state)
{
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    long handled = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            std::lock_guard<std::mutex> lock(mutex);
            queue.emplace_back([&handled] { ++handled; });
        }
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (queue.empty())
                    break;
                call = std::move(queue.front());
                queue.pop_front();
            }
            call();
        }
    }
    benchmark::DoNotOptimize(handled);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

void PostedDispatch(benchmark::State& state, bool polled)
{
    Client client(false);
    if (polled)
        win::GetThreadQueueFd();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            win::PostMessageA(client.hwnd, kPostedMsg, 0, 0);
        while (win::PumpThreadMessages() > 0) {
        }
    }
    benchmark::DoNotOptimize(client.posted);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

void BM_PostedDispatch(benchmark::State& state)
{
    PostedDispatch(state, false);
}
void BM_PostedDispatchPolled(benchmark::State& state)
{
    PostedDispatch(state, true);
}

BENCHMARK(BM_PingPongRawEpoll)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongMessageLoop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongMessageLoopReadFilter)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPongEmbeddedPump)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PostedReference)->UseRealTime();
BENCHMARK(BM_PostedDispatch)->UseRealTime();
BENCHMARK(BM_PostedDispatchPolled)->UseRealTime();

// Keeps every run's items per second so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            std::string name = r.benchmark_name();
            name = name.substr(3, name.find('/') - 3);  // "BM_X/real_time" -> "X"
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                Rates()[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void PrintRatio(const char* variant, const char* reference)
{
    const double v = Rates()[variant];
    const double ref = Rates()[reference];
    if (v > 0 && ref > 0) {
        std::printf("ratio %-30s / %-18s = %.3f  (%.0f vs %.0f per second)\n", variant, reference,
                    v / ref, v, ref);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatio("PingPongMessageLoop", "PingPongRawEpoll");
    PrintRatio("PingPongMessageLoopReadFilter", "PingPongRawEpoll");
    PrintRatio("PingPongEmbeddedPump", "PingPongRawEpoll");
    PrintRatio("PostedDispatch", "PostedReference");
    PrintRatio("PostedDispatchPolled", "PostedReference");
    return 0;
}
