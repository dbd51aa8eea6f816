// The socket core's cost against a raw epoll loop, in one binary: a 1-byte loopback ping-pong
// and 64 KiB-block receive throughput, through CLayeredSocket without layers and with one
// transparent layer. The peer is the same blocking POSIX thread for every variant, so only the
// client side differs. Prints each variant's ratio to the reference at the end.
#include "socket/SocketLayer.h"

// BenchSupport.h brings the system's headers, in any order with the stand-in ones; below it a
// name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrel::bench;

constexpr int kBlock = 64 * 1024;

// The loopback peer: echoes every byte (ping-pong) or sends blocks as fast as the client takes
// them (throughput). Ends when the client closes.
void Serve(int fd, bool blast)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buffer(kBlock, 'x');
    if (blast) {
        while (::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL) > 0) {
        }
    } else {
        ssize_t n;
        while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
            if (::send(fd, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
    }
}

struct Peer : LoopbackPeer {
    explicit Peer(bool blast) : LoopbackPeer([blast](int fd) { Serve(fd, blast); }) {}
};

int RawConnect(unsigned port)
{
    const int fd = ConnectLoopback(port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const int flags = 1;
    ::ioctl(fd, FIONBIO, &flags);
    return fd;
}

// ---- The reference: one socket in a level-triggered epoll set.

void RawPingPong(benchmark::State& state)
{
    Peer peer(false);
    const int fd = RawConnect(peer.Port());
    const int ep = EpollReading({fd});
    char byte = 'p';
    for (auto _ : state) {
        ::send(fd, &byte, 1, MSG_NOSIGNAL);
        for (;;) {
            epoll_event out{};
            if (::epoll_wait(ep, &out, 1, -1) == 1 && ::recv(fd, &byte, 1, 0) == 1)
                break;
        }
    }
    ::close(ep);
    ::close(fd);
}

void RawThroughput(benchmark::State& state)
{
    Peer peer(true);
    const int fd = RawConnect(peer.Port());
    const int ep = EpollReading({fd});
    std::vector<char> buffer(kBlock);
    for (auto _ : state) {
        // One block: one receive per readiness, as the socket's handlers do.
        ssize_t got = 0;
        while (got < kBlock) {
            epoll_event out{};
            if (::epoll_wait(ep, &out, 1, -1) != 1)
                continue;
            const ssize_t n = ::recv(fd, buffer.data() + got, static_cast<size_t>(kBlock - got), 0);
            if (n > 0)
                got += n;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    ::close(ep);
    ::close(fd);
}

// ---- Through the socket core.

using BenchSocket = tavrel::bench::BenchSocket<kBlock>;

bool ConnectCore(BenchSocket& s, tavrel::CSocketLayer* layer, unsigned port)
{
    if (layer && !s.AttachLayer(layer))
        return false;
    if (!s.Create())
        return false;
    s.Connect("127.0.0.1", port);
    PumpUntil([&] { return s.connected != 0; });
    return s.connected == 1;
}

void CorePingPong(benchmark::State& state, bool layered)
{
    Peer peer(false);
    tavrel::CSocketLayer layer;
    BenchSocket s;
    if (!ConnectCore(s, layered ? &layer : nullptr, peer.Port())) {
        state.SkipWithError("connect failed");
        return;
    }
    const char byte = 'p';
    for (auto _ : state) {
        s.got = 0;
        s.Send(&byte, 1);
        PumpUntil([&] { return s.got == 1; });
    }
    s.Close();
}

void CoreThroughput(benchmark::State& state, bool layered)
{
    Peer peer(true);
    tavrel::CSocketLayer layer;
    BenchSocket s;
    if (!ConnectCore(s, layered ? &layer : nullptr, peer.Port())) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        s.got = 0;
        PumpUntil([&] { return s.got == kBlock; });
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    s.Close();
}

void CorePingPongPlain(benchmark::State& state)
{
    CorePingPong(state, false);
}
void CorePingPongLayered(benchmark::State& state)
{
    CorePingPong(state, true);
}
void CoreThroughputPlain(benchmark::State& state)
{
    CoreThroughput(state, false);
}
void CoreThroughputLayered(benchmark::State& state)
{
    CoreThroughput(state, true);
}

// Every variant with the same settings, so their medians compare.
void Settings(benchmark::internal::Benchmark* b)
{
    b->UseRealTime()->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true);
}

BENCHMARK(RawPingPong)->Apply(Settings);
BENCHMARK(CorePingPongPlain)->Apply(Settings);
BENCHMARK(CorePingPongLayered)->Apply(Settings);
BENCHMARK(RawThroughput)->Apply(Settings);
BENCHMARK(CoreThroughputPlain)->Apply(Settings);
BENCHMARK(CoreThroughputLayered)->Apply(Settings);

void PrintRatio(const MedianReporter& r, const char* reference, const char* variant, double aim)
{
    const auto ratio = [&](const std::map<std::string, double>& t) {
        const auto ref = t.find(reference);
        const auto var = t.find(variant);
        if (ref == t.end() || var == t.end() || var->second <= 0)
            return 0.0;
        return ref->second / var->second;
    };
    std::printf("ratio %-22s / %-14s = %.3f real time, %.3f cpu time (aim %.2f or better)\n",
                variant, reference, ratio(r.times), ratio(r.cpuTimes), aim);
}

}  // namespace

int main(int argc, char** argv)
{
    // Repetitions of the reference and the variants take turns, so a busy machine's drift
    // falls on all of them alike rather than on whichever ran during it.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "RawPingPong", "CorePingPongPlain", 0.85);
    PrintRatio(reporter, "RawPingPong", "CorePingPongLayered", 0.85);
    PrintRatio(reporter, "RawThroughput", "CoreThroughputPlain", 0.95);
    PrintRatio(reporter, "RawThroughput", "CoreThroughputLayered", 0.95);
    benchmark::Shutdown();
    return 0;
}
