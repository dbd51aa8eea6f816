// The proxy layer's cost, in one binary:
// - tunnel throughput: 64 KiB blocks over loopback through a CProxyLayer after a SOCKS5
//   handshake, beside the same chain with a transparent CSocketLayer (the reference);
// - HTTP header: a 2 KiB CONNECT response header taken by the layer's reply step (8 bytes, then
//   one byte per read, so nothing of the tunnel is taken) from a played wire, beside one scan of
//   the same bytes for the empty line (the reference).
// Prints each variant's ratio to its reference at the end.
#include "proxy/ProxyLayer.h"
#include "socket/SocketLayer.h"
#include "tests/common/FakeWire.h"

// Includes POSIX, so after the stand-in headers: several stand-in names are macros there.
#include "BenchSupport.h"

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
    for (auto _ : state) {
        s.got = 0;
        PumpUntil([&] { return s.got == kBlock; });
    }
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

void PrintRatio(const MedianReporter& r, const char* reference, const char* variant)
{
    const auto ref = r.times.find(reference);
    const auto var = r.times.find(variant);
    const double ratio = ref == r.times.end() || var == r.times.end() || var->second <= 0
                             ? 0.0
                             : ref->second / var->second;
    std::printf("ratio %-22s / %-22s = %.3f (speed of the variant, reference = 1)\n", variant,
                reference, ratio);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "TransparentThroughput", "ProxyTunnelThroughput");
    PrintRatio(reporter, "HttpHeaderScan", "HttpHeaderLayer");
    benchmark::Shutdown();
    return 0;
}
