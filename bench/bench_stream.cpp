// The cost of receiving a stream, per unit of data: elapsed time, CPU time and system calls.
//  - plaintext: 64 KiB blocks from a peer that sends as fast as the client takes them, through
//    CLayeredSocket without a layer and with one transparent layer (the plaintext chain), beside
//    a raw client in a level-triggered epoll set (one recv per readiness, as the socket does),
//    and beside one that also asks FIONREAD before each recv, as the dispatch window's read
//    filter does, to tell the filter's call from the rest of the library's cost;
//  - TLS: full 16 KiB records from the in-process OpenSSL server, through CSslLayer beside an
//    OpenSSL client reading with SSL_read on its blocking socket.
// The library's clients read once per OnReceive, as Winsock clients do; the TLS one also reads
// until the layer would block, as many applications do.
#include "socket/LayeredSocket.h"
#include "socket/SocketLayer.h"
#include "ssl/SslLayer.h"

// BenchSupport.h and OpenSSL bring the system's headers, in any order with the stand-in ones;
// below them a name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"
#include "support/CostReport.h"
#include "support/TlsPeer.h"

#include <openssl/ssl.h>

#include <sys/ioctl.h>

#include <vector>

namespace {

using namespace tavrel::bench;

constexpr int kBlock = 64 * 1024;

// ---- Plaintext

void PlainRaw(benchmark::State& state, CostMeter& meter, bool countFirst)
{
    BlastPeer peer(kBlock);
    const int fd = ConnectLoopback(peer.Port());
    int nonBlocking = 1;
    ::ioctl(fd, FIONBIO, &nonBlocking);
    const int ep = EpollReading({fd});
    std::vector<char> buffer(kBlock);
    meter.Start();
    for (auto _ : state) {
        for (ssize_t got = 0; got < kBlock;) {
            epoll_event out{};
            if (::epoll_wait(ep, &out, 1, -1) != 1)
                continue;
            int waiting = 0;
            if (countFirst && (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0))
                continue;
            const ssize_t n = ::recv(fd, buffer.data() + got, static_cast<size_t>(kBlock - got), 0);
            if (n > 0)
                got += n;
        }
    }
    meter.Stop(state, static_cast<double>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * kBlock);
    ::close(ep);
    ::close(fd);
}

void PlainTavrel(benchmark::State& state, CostMeter& meter, bool layered)
{
    BlastPeer peer(kBlock);
    tavrel::CSocketLayer transparent;
    BenchSocket<kBlock> s;
    if ((layered && !s.AttachLayer(&transparent)) || !s.Create()) {
        state.SkipWithError("create failed");
        return;
    }
    s.Connect("127.0.0.1", peer.Port());
    PumpUntil([&] { return s.connected != 0; });
    if (s.connected != 1) {
        state.SkipWithError("connect failed");
        return;
    }
    meter.Start();
    for (auto _ : state) {
        s.got = 0;
        PumpUntil([&] { return s.got == kBlock; });
    }
    meter.Stop(state, static_cast<double>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * kBlock);
    s.Close();
}

// ---- TLS

void TlsOpenSsl(benchmark::State& state, CostMeter& meter)
{
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    TlsPeer server(TlsPeer::Mode::Stream);
    const int fd = ConnectLoopback(server.Port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (fd < 0 || SSL_connect(ssl) != 1) {
        state.SkipWithError("OpenSSL handshake failed");
    } else {
        std::vector<char> buffer(kTlsRecord);
        meter.Start();
        for (auto _ : state) {
            for (int got = 0; got < kTlsRecord;) {
                const int n = SSL_read(ssl, buffer.data() + got, kTlsRecord - got);
                if (n <= 0) {
                    state.SkipWithError("SSL_read failed");
                    break;
                }
                got += n;
            }
        }
        meter.Stop(state, static_cast<double>(state.iterations()));
        state.SetBytesProcessed(state.iterations() * kTlsRecord);
    }
    SSL_free(ssl);
    ::close(fd);
}

class TlsStreamClient : public tavrel::CLayeredSocket {
public:
    int OnLayerNotification(tavrel::CSocketLayer*, int kind, int code,
                            std::intptr_t detail) override
    {
        if (kind != tavrel::NOTIFY_LAYER_STATUS)
            return 0;
        if (code == tavrel::SSL_NOTIFY_VERIFY_CERT)
            return tavrel::CERT_REPLY_ACCEPT;
        if (code == tavrel::SSL_NOTIFY_FAILURE)
            failed = true;
        if (code == tavrel::SSL_NOTIFY_INFO && detail == tavrel::SSLINFO_SESSION_READY)
            ready = true;
        return 0;
    }
    // Once per notification, or (draining) until the layer has nothing more.
    void OnReceive(int) override
    {
        for (;;) {
            const int n = Receive(buffer.data(), kTlsRecord);
            if (n <= 0)
                return;
            received += n;
            if (!drain)
                return;
        }
    }
    void OnClose(int) override { failed = true; }

    bool drain = false;
    bool ready = false;
    bool failed = false;
    long long received = 0;
    std::vector<char> buffer = std::vector<char>(kTlsRecord);
};

void TlsTavrel(benchmark::State& state, CostMeter& meter, bool drain)
{
    TlsPeer server(TlsPeer::Mode::Stream);
    tavrel::CSslLayer ssl;
    TlsStreamClient client;
    client.drain = drain;
    if (!client.AttachLayer(&ssl) || !client.Create() || !ssl.StartClientSession()) {
        state.SkipWithError("create failed");
        return;
    }
    client.Connect("127.0.0.1", server.Port());
    PumpUntil([&] { return client.ready || client.failed; });
    long long goal = client.received;
    meter.Start();
    for (auto _ : state) {
        goal += kTlsRecord;
        PumpUntil([&] { return client.received >= goal || client.failed; });
        if (client.failed) {
            state.SkipWithError("TLS stream failed");
            break;
        }
    }
    meter.Stop(state, static_cast<double>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * kTlsRecord);
    client.Close();
}

}  // namespace

int main(int argc, char** argv)
{
    AddCost("PlainRaw", [](benchmark::State& s, CostMeter& m) { PlainRaw(s, m, false); });
    AddCost("PlainRawCounting", [](benchmark::State& s, CostMeter& m) { PlainRaw(s, m, true); });
    AddCost("PlainTavrel", [](benchmark::State& s, CostMeter& m) { PlainTavrel(s, m, false); });
    AddCost("PlainTavrelLayered",
            [](benchmark::State& s, CostMeter& m) { PlainTavrel(s, m, true); });
    AddCost("TlsOpenSsl", TlsOpenSsl);
    AddCost("TlsTavrel", [](benchmark::State& s, CostMeter& m) { TlsTavrel(s, m, false); });
    AddCost("TlsTavrelDraining", [](benchmark::State& s, CostMeter& m) { TlsTavrel(s, m, true); });
    return RunCostBenchmarks(
        argc, argv, "Receiving a stream",
        {{"64 KiB block, no layer", "PlainTavrel", "PlainRaw"},
         {"64 KiB block, plaintext chain (one layer)", "PlainTavrelLayered", "PlainRaw"},
         {"64 KiB block, no layer, beside raw epoll asking FIONREAD first", "PlainTavrel",
          "PlainRawCounting"},
         {"64 KiB block, plaintext chain, beside raw epoll asking FIONREAD first",
          "PlainTavrelLayered", "PlainRawCounting"},
         {"16 KiB TLS record, one Receive per OnReceive", "TlsTavrel", "TlsOpenSsl"},
         {"16 KiB TLS record, Receive until it would block", "TlsTavrelDraining", "TlsOpenSsl"}});
}
