// TLS throughput through CSslLayer beside OpenSSL on the socket directly, in one binary.
//
// An in-process OpenSSL server (its own thread, blocking socket, a P-256 certificate made in
// memory) takes one connection per run: an 8-byte header says the direction and the byte count,
// then 64 MiB go up (answered by one byte) or down. The reference client is SSL_write/SSL_read
// on a blocking socket; the layer client is a CLayeredSocket with a CSslLayer, driven by the
// thread's message queue, with the BIO pair at 256 and at 17408 bytes. Ratios at the end: the
// median and the spread over every round of every repetition (--benchmark_repetitions=N).
#include "platform/user32.h"
#include "platform/winsock.h"
#include "socket/LayeredSocket.h"
#include "ssl/SslLayer.h"
#include "tests/common/Loop.h"

// BenchSupport.h and OpenSSL bring the system's headers, in any order with the stand-in ones;
// below them a name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"
#include "support/TlsPeer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kBytes = 64ull << 20;
constexpr int kChunk = 16384;  // one TLS record of application data per call

bool ReadAll(SSL* ssl, char* data, std::size_t n)
{
    for (std::size_t got = 0; got < n;) {
        const int r = SSL_read(ssl, data + got, static_cast<int>(n - got));
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteAll(SSL* ssl, const char* data, std::size_t n)
{
    for (std::size_t put = 0; put < n;) {
        const int w = SSL_write(ssl, data + put, static_cast<int>(n - put));
        if (w <= 0)
            return false;
        put += static_cast<std::size_t>(w);
    }
    return true;
}

// Serves connections one after another until the process ends.
class TlsBenchServer {
public:
    TlsBenchServer() : m_ctx(tavrel::bench::MakeSelfSignedServerContext())
    {
        m_listenFd = tavrel::bench::ListenLoopback(4, m_port);
        std::thread([this] { Run(); }).detach();
    }
    unsigned Port() const { return m_port; }

private:
    void Run()
    {
        std::vector<char> buffer(1 << 20, 'd');
        for (;;) {
            const int fd = ::accept(m_listenFd, nullptr, nullptr);
            if (fd < 0)
                continue;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
                Serve(ssl, buffer);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
    }
    static void Serve(SSL* ssl, std::vector<char>& buffer)
    {
        char header[8];
        if (!ReadAll(ssl, header, sizeof header))
            return;
        std::uint64_t n = 0;
        std::memcpy(&n, header, sizeof n);
        const bool upload = (n >> 63) != 0;
        n &= ~(1ull << 63);
        for (std::uint64_t done = 0; done < n;) {
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - done, buffer.size()));
            if (upload ? !ReadAll(ssl, buffer.data(), step) : !WriteAll(ssl, buffer.data(), step))
                return;
            done += step;
        }
        if (upload)
            WriteAll(ssl, "k", 1);
        char rest;
        SSL_read(ssl, &rest, 1);  // wait for the client to close
    }

    SSL_CTX* m_ctx;
    int m_listenFd = -1;
    unsigned m_port = 0;
};

TlsBenchServer& Server()
{
    static TlsBenchServer server;
    return server;
}

std::string Header(bool upload)
{
    const std::uint64_t n = kBytes | (upload ? 1ull << 63 : 0);
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

// OpenSSL on a blocking socket: the reference.
bool ReferenceRun(bool upload, const std::vector<char>& data)
{
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int fd = tavrel::bench::ConnectLoopback(Server().Port());
    bool ok = fd >= 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = ok && SSL_connect(ssl) == 1;
    const std::string header = Header(upload);
    ok = ok && WriteAll(ssl, header.data(), header.size());
    std::vector<char> in(kChunk);
    for (std::uint64_t done = 0; ok && done < kBytes; done += kChunk) {
        ok = upload ? WriteAll(ssl, data.data(), kChunk) : ReadAll(ssl, in.data(), kChunk);
    }
    char ack;
    if (ok && upload)
        ok = ReadAll(ssl, &ack, 1);
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

// The same through CSslLayer, driven by the thread's message queue.
class LayerClient : public tavrel::CLayeredSocket {
public:
    LayerClient(bool upload, const std::vector<char>& data, int pairSize)
        : m_upload(upload), m_data(data)
    {
        m_ssl.SetBioPairSize(pairSize);
    }
    ~LayerClient() override { Close(); }

    bool Run()
    {
        if (!AttachLayer(&m_ssl) || !Create() || !m_ssl.StartClientSession())
            return false;
        Connect("127.0.0.1", Server().Port());
        return tavrel::test::RunUntil([&] { return m_done || m_failed; }, 120000) && !m_failed;
    }

    int OnLayerNotification(tavrel::CSocketLayer*, int kind, int code,
                            std::intptr_t detail) override
    {
        if (kind != tavrel::NOTIFY_LAYER_STATUS)
            return 0;
        if (code == tavrel::SSL_NOTIFY_VERIFY_CERT)
            return tavrel::CERT_REPLY_ACCEPT;
        if (code == tavrel::SSL_NOTIFY_FAILURE)
            m_failed = true;
        if (code == tavrel::SSL_NOTIFY_INFO && detail == tavrel::SSLINFO_SESSION_READY) {
            m_ready = true;
            Push();
        }
        return 0;
    }
    void OnSend(int) override { Push(); }
    void OnReceive(int) override
    {
        char buffer[kChunk];
        for (;;) {
            const int n = Receive(buffer, sizeof buffer);
            if (n <= 0)
                break;
            m_received += static_cast<std::uint64_t>(n);
        }
        if (m_upload ? m_received >= 1 : m_received >= kBytes)
            m_done = true;
    }
    void OnClose(int) override { m_failed = m_failed || !m_done; }

private:
    // Header first, then (uploading) the data; a refused Send is retried on the owed FD_WRITE.
    void Push()
    {
        if (!m_ready)
            return;
        while (m_headerSent < 8) {
            const std::string header = Header(m_upload);
            if (Send(header.data(), 8) != 8)
                return;
            m_headerSent = 8;
        }
        while (m_upload && m_sent < kBytes) {
            if (Send(m_data.data(), kChunk) != kChunk)
                return;
            m_sent += kChunk;
        }
    }

    tavrel::CSslLayer m_ssl;
    bool m_upload;
    const std::vector<char>& m_data;
    bool m_ready = false, m_done = false, m_failed = false;
    int m_headerSent = 0;
    std::uint64_t m_sent = 0, m_received = 0;
};

// Seconds for one run of 64 MiB; negative when the transfer failed.
double TimeRun(bool upload, int pairSize)
{
    static const std::vector<char> data(kChunk, 'u');
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (pairSize == 0) {
        ok = ReferenceRun(upload, data);
    } else {
        LayerClient client(upload, data, pairSize);
        ok = client.Run();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? seconds : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The value at fraction q of the sorted rounds (0 the smallest, 1 the largest).
double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Every round of every repetition, per direction: the summary at the end is over all of them.
struct Rounds {
    std::vector<double> referenceMiBps;
    std::vector<double> ratio256;
    std::vector<double> ratio17408;
};

std::map<std::string, Rounds>& AllRounds()
{
    static std::map<std::string, Rounds> rounds;
    return rounds;
}

// Each round runs the reference and both pair sizes back to back, so that the machine's other
// load falls on all three alike; each repetition reports the medians of its rounds' ratios.
void SideBySide(benchmark::State& state, const char* name, bool upload)
{
    Server();
    std::vector<double> reference, ratio256, ratio17408;
    for (auto _ : state) {
        const double ref = TimeRun(upload, 0);
        const double big = TimeRun(upload, tavrel::SSL_BIO_PAIR_SIZE);
        const double small = TimeRun(upload, 256);
        if (ref <= 0 || big <= 0 || small <= 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        reference.push_back(static_cast<double>(kBytes) / ref / (1 << 20));
        ratio17408.push_back(ref / big);
        ratio256.push_back(ref / small);
    }
    Rounds& all = AllRounds()[name];
    all.referenceMiBps.insert(all.referenceMiBps.end(), reference.begin(), reference.end());
    all.ratio256.insert(all.ratio256.end(), ratio256.begin(), ratio256.end());
    all.ratio17408.insert(all.ratio17408.end(), ratio17408.begin(), ratio17408.end());
    state.counters["openssl_MiBps"] = Median(reference);
    state.counters["pair256"] = Median(ratio256);
    state.counters["pair17408"] = Median(ratio17408);
}

// "median (quartiles q1-q3, range min-max)"
std::string Spread(const std::vector<double>& v)
{
    char text[128];
    std::snprintf(text, sizeof text, "%.3f (quartiles %.3f-%.3f, range %.3f-%.3f)", Median(v),
                  Quantile(v, 0.25), Quantile(v, 0.75), Quantile(v, 0), Quantile(v, 1));
    return text;
}

void Upload(benchmark::State& s)
{
    SideBySide(s, "up", true);
}
void Download(benchmark::State& s)
{
    SideBySide(s, "down", false);
}

BENCHMARK(Upload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Download)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\nTLS throughput, 64 MiB per run, CSslLayer / OpenSSL on the socket, over every "
        "round of every repetition:\n");
    for (const auto& [name, rounds] : AllRounds()) {
        std::printf("  %-4s %zu rounds, openssl %.1f MiB/s\n", name.c_str(),
                    rounds.ratio17408.size(), Median(rounds.referenceMiBps));
        std::printf("       pair 17408: %s\n", Spread(rounds.ratio17408).c_str());
        std::printf("       pair 256:   %s\n", Spread(rounds.ratio256).c_str());
    }
    return 0;
}
