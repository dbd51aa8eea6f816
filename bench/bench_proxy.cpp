// The proxy layer's cost, in one binary:
// - tunnel throughput: 64 KiB blocks over loopback through a CProxyLayer after a SOCKS5
//   handshake, beside a raw relay (the reference): a plain POSIX client that runs the same
//   handshake and then reads the tunnelled stream with epoll and recv, as the tunnel does; the
//   same chain with a transparent CSocketLayer runs beside them too. Each reports elapsed time
//   and the process's CPU time per byte (the peer thread's included, the same in every variant);
// - HTTP header: a 2 KiB CONNECT response header taken by the layer's reply step (8 bytes, then
//   one byte per read, so nothing of the tunnel is taken) from a played wire, beside one scan of
//   the same bytes for the empty line (the reference).
// Prints each variant's ratio to its reference at the end.
#include "proxy/ProxyLayer.h"
#include "socket/SocketLayer.h"
#include "tests/common/FakeWire.h"

// BenchSupport.h brings the system's headers, in any order with the stand-in ones; below it a
// name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"

#include <fcntl.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrel::bench;

constexpr int kBlock = 64 * 1024;

bool RecvExact(int fd, char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The loopback peer: optionally plays a SOCKS5 proxy granting the connect, then sends blocks as
// fast as the client takes them, until the client closes.
void ServeBlast(int fd, bool socks5)
{
    char head[16];
    bool ok = true;
    if (socks5) {
        static const char kNoAuth[] = {5, 0};
        static const char kGranted[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
        ok = RecvExact(fd, head, 3) && ::send(fd, kNoAuth, 2, MSG_NOSIGNAL) == 2 &&
             RecvExact(fd, head, 10) &&
             ::send(fd, kGranted, sizeof kGranted, MSG_NOSIGNAL) == sizeof kGranted;
    }
    std::vector<char> buffer(kBlock, 'x');
    while (ok && ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL) > 0) {
    }
}

struct BlastPeer : LoopbackPeer {
    explicit BlastPeer(bool socks5) : LoopbackPeer([socks5](int fd) { ServeBlast(fd, socks5); }) {}
};

using BenchSocket = tavrel::bench::BenchSocket<kBlock>;

double ProcessCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Process CPU time per byte of the timed loop, as a counter the reporter keeps.
class CpuPerByte {
public:
    explicit CpuPerByte(benchmark::State& state) : m_state(state) {}
    void Start() { m_start = ProcessCpuNs(); }
    void Stop(std::int64_t bytes)
    {
        if (bytes > 0)
            m_state.counters["cpu_ns_per_byte"] = (ProcessCpuNs() - m_start) / bytes;
    }

private:
    benchmark::State& m_state;
    double m_start = 0;
};

void Throughput(benchmark::State& state, bool proxied)
{
    BlastPeer peer(proxied);
    tavrel::CSocketLayer transparent;
    tavrel::CProxyLayer proxy;
    BenchSocket s;
    if (proxied)
        proxy.ConfigureProxy(tavrel::PROXY_SOCKS5, "127.0.0.1", peer.Port());
    if (!s.AttachLayer(proxied ? static_cast<tavrel::CSocketLayer*>(&proxy) : &transparent) ||
        !s.Create()) {
        state.SkipWithError("create failed");
        return;
    }
    s.Connect("127.0.0.1", proxied ? 8080 : peer.Port());
    PumpUntil([&] { return s.connected != 0; });
    if (s.connected != 1) {
        state.SkipWithError("connect failed");
        s.Close();
        return;
    }
    CpuPerByte cpu(state);
    cpu.Start();
    for (auto _ : state) {
        s.got = 0;
        PumpUntil([&] { return s.got == kBlock; });
    }
    cpu.Stop(state.iterations() * kBlock);
    state.SetBytesProcessed(state.iterations() * kBlock);
    s.Close();
}

void TransparentThroughput(benchmark::State& state)
{
    Throughput(state, false);
}
void ProxyTunnelThroughput(benchmark::State& state)
{
    Throughput(state, true);
}

// The SOCKS5 exchange of the proxy layer (no authentication, an IPv4 destination), blocking.
bool RawSocks5Handshake(int fd)
{
    static const char kMethods[] = {5, 1, 0};
    static const char kRequest[] = {5, 1, 0, 1, 10, 1, 2, 3, 0x1F, static_cast<char>(0x90)};
    char reply[10];
    return ::send(fd, kMethods, sizeof kMethods, MSG_NOSIGNAL) == sizeof kMethods &&
           RecvExact(fd, reply, 2) && reply[0] == 5 && reply[1] == 0 &&
           ::send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) == sizeof kRequest &&
           RecvExact(fd, reply, 10) && reply[1] == 0;
}

// The reference: a raw client relaying the tunnelled stream into a block, with a level-triggered
// epoll wait before each recv, as the layered socket's loop waits before each read event.
void RawRelayThroughput(benchmark::State& state)
{
    BlastPeer peer(true);
    const int fd = ConnectLoopback(peer.Port());
    if (fd < 0 || !RawSocks5Handshake(fd)) {
        state.SkipWithError("handshake failed");
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int ep = EpollReading({fd});
    std::vector<char> block(kBlock);
    CpuPerByte cpu(state);
    cpu.Start();
    for (auto _ : state) {
        int got = 0;
        while (got < kBlock) {
            epoll_event ev{};
            if (::epoll_wait(ep, &ev, 1, -1) < 0)
                continue;
            const ssize_t n = ::recv(fd, block.data() + got, kBlock - got, 0);
            if (n > 0)
                got += static_cast<int>(n);
        }
        benchmark::DoNotOptimize(block.data());
    }
    cpu.Stop(state.iterations() * kBlock);
    state.SetBytesProcessed(state.iterations() * kBlock);
    ::close(ep);
    ::close(fd);
}

// --- HTTP header on a played wire ----------------------------------------------------------------

std::string Header()
{
    std::string h = "HTTP/1.1 200 Connection established\r\n";
    while (h.size() < 2048)
        h += "X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    return h + "\r\n";
}

void HttpHeaderLayer(benchmark::State& state)
{
    const std::string header = Header();
    for (auto _ : state) {
        // The owner is never created, so the layer's completion events go nowhere.
        tavrel::CProxyLayer proxy;
        tavrel::test::FakeWire wire;
        tavrel::CLayeredSocket owner;
        wire.recordSent = false;
        wire.recordReads = false;
        wire.Feed(header);
        proxy.ConfigureProxy(tavrel::PROXY_HTTP11, "127.0.0.1", 3128);
        owner.AttachLayer(&proxy);
        owner.AttachLayer(&wire);
        proxy.Connect("10.1.2.3", 443);
        proxy.DispatchEvent(win::FD_CONNECT, 0);
        proxy.DispatchEvent(win::FD_READ, 0);
        if (proxy.GetHandshakeKind() != tavrel::HANDSHAKE_NONE || wire.UnreadSize() != 0) {
            state.SkipWithError("header not taken");
        }
        owner.DetachAllLayers();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(header.size()));
}

void HttpHeaderScan(benchmark::State& state)
{
    const std::string header = Header();
    for (auto _ : state) {
        std::string copy = header;  // the layer keeps a copy as well
        benchmark::DoNotOptimize(copy.find("\r\n\r\n"));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(header.size()));
}

BENCHMARK(RawRelayThroughput)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(TransparentThroughput)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(ProxyTunnelThroughput)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(HttpHeaderScan)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(HttpHeaderLayer)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

// Also keeps each benchmark's median process CPU time per byte.
class ProxyReporter : public MedianReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto counter = run.counters.find("cpu_ns_per_byte");
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred && counter != run.counters.end()) {
                const std::string name = run.benchmark_name();
                cpuPerByte[name.substr(0, name.find('/'))] = counter->second.value;
            }
        }
        MedianReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuPerByte;
};

double Ratio(const std::map<std::string, double>& values, const char* reference,
             const char* variant)
{
    const auto ref = values.find(reference);
    const auto var = values.find(variant);
    return ref == values.end() || var == values.end() || var->second <= 0
               ? 0.0
               : ref->second / var->second;
}

void PrintRatio(const ProxyReporter& r, const char* reference, const char* variant)
{
    std::printf("ratio %-22s / %-22s = %.3f elapsed", variant, reference,
                Ratio(r.times, reference, variant));
    const auto cpu = r.cpuPerByte.find(variant);
    if (cpu != r.cpuPerByte.end()) {
        std::printf(", %.3f process CPU per byte (%.3f ns/B)",
                    Ratio(r.cpuPerByte, reference, variant), cpu->second);
    }
    std::printf(" (speed of the variant, reference = 1)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ProxyReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "RawRelayThroughput", "ProxyTunnelThroughput");
    PrintRatio(reporter, "RawRelayThroughput", "TransparentThroughput");
    PrintRatio(reporter, "HttpHeaderScan", "HttpHeaderLayer");
    benchmark::Shutdown();
    return 0;
}
