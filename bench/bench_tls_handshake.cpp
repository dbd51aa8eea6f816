// One TLS connection's cost: connect, handshake, read the server's greeting, close. The library's
// client (a CLayeredSocket over a CSslLayer, the certificate accepted when it is put to the owner,
// driven by GetMessageA/DispatchMessageA) beside a plain OpenSSL loop with one SSL_CTX on a
// blocking socket, both against the same in-process OpenSSL server (support/TlsPeer.h).
//
// Two figures for the library: its first connection to a server (no CA certificates, so nothing
// verifies and nothing is ever resumed: every handshake is a full one) and a second connection to
// the same server right after one, trusting the server's certificate, so that the session of the
// connection before verified and is resumed. The OpenSSL loop makes full handshakes, and once
// more offering the session of its previous connection (a resumption loop), for what a resumed
// handshake costs.
#include "socket/LayeredSocket.h"
#include "ssl/SslLayer.h"

// BenchSupport.h and OpenSSL bring the system's headers, in any order with the stand-in ones;
// below them a name both spell (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include "BenchSupport.h"
#include "support/CostReport.h"
#include "support/TlsPeer.h"

#include <openssl/ssl.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace tavrel::bench;

// ---- The OpenSSL loop

SSL_CTX* ClientContext()
{
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    return ctx;
}

bool ReadGreeting(SSL* ssl)
{
    char greeting[kGreetingLength];
    for (int got = 0; got < kGreetingLength;) {
        const int n = SSL_read(ssl, greeting + got, kGreetingLength - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return std::memcmp(greeting, kGreeting, kGreetingLength) == 0;
}

// One connection; with `session` non-null its session is offered and replaced by the new one.
// `resumed` tells whether the server took it.
bool OpenSslConnection(unsigned port, SSL_SESSION** session, bool& resumed)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return false;
    SSL* ssl = SSL_new(ClientContext());
    SSL_set_fd(ssl, fd);
    if (session != nullptr && *session != nullptr)
        SSL_set_session(ssl, *session);
    const bool ok = SSL_connect(ssl) == 1 && ReadGreeting(ssl);
    resumed = ok && SSL_session_reused(ssl) == 1;
    if (ok && session != nullptr) {
        // OpenSSL takes a session that ends without a close alert for a bad one and never offers
        // it again, so the resuming loop closes properly (one write more).
        SSL_shutdown(ssl);
        SSL_SESSION_free(*session);  // null-safe
        *session = SSL_get1_session(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

// ---- The library's client

class TlsGreetingClient : public tavrel::CLayeredSocket {
public:
    int OnLayerNotification(tavrel::CSocketLayer*, int kind, int code, std::intptr_t) override
    {
        if (kind != tavrel::NOTIFY_LAYER_STATUS)
            return 0;
        if (code == tavrel::SSL_NOTIFY_VERIFY_CERT)
            return tavrel::CERT_REPLY_ACCEPT;
        if (code == tavrel::SSL_NOTIFY_FAILURE)
            failed = true;
        return 0;
    }
    void OnConnect(int error) override { failed = failed || error != 0; }
    void OnReceive(int) override
    {
        const int n = Receive(buffer + got, static_cast<int>(sizeof buffer) - got);
        if (n > 0)
            got += n;
    }
    void OnClose(int) override { failed = true; }  // the server waits for the client
    bool Done() const { return failed || got >= kGreetingLength; }
    bool Greeted() const
    {
        return !failed && got == kGreetingLength && std::memcmp(buffer, kGreeting, got) == 0;
    }

    bool failed = false;
    int got = 0;
    char buffer[256];
};

// The server's certificate as the trust file of a client that resumes, for as long as it lives.
class TrustFile {
public:
    explicit TrustFile(const std::string& pem)
    {
        char path[] = "/tmp/bench-tls-trust-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0)
            return;
        const bool written =
            ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
        ::close(fd);
        m_path = path;
        if (!written)
            m_path.clear();
    }
    ~TrustFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// `settings` null: the layer's defaults (no CA certificates, nothing resumed).
bool TavrelConnection(unsigned port, const tavrel::SslClientSettings* settings, bool* resumed)
{
    tavrel::CSslLayer ssl;
    TlsGreetingClient client;
    if (settings != nullptr && !ssl.SetClientSettings(*settings))
        return false;
    if (!client.AttachLayer(&ssl) || !client.Create() || !ssl.StartClientSession())
        return false;
    if (!client.Connect("127.0.0.1", port) &&
        tavrel::CLayeredSocket::GetLastSocketError() != win::WSAEWOULDBLOCK)
        return false;
    PumpUntil([&] { return client.Done(); });
    const bool ok = client.Greeted();
    if (resumed != nullptr)
        *resumed = ssl.IsSessionResumed();
    client.Close();
    return ok;
}

// ---- Variants

void OpenSsl(benchmark::State& state, CostMeter& meter, bool offerSession)
{
    TlsPeer server(TlsPeer::Mode::Greet);
    SSL_SESSION* session = nullptr;
    bool resumed = false;
    if (offerSession && !OpenSslConnection(server.Port(), &session, resumed)) {
        state.SkipWithError("first OpenSSL connection failed");
        return;
    }
    double done = 0;
    double reused = 0;
    meter.Start();
    for (auto _ : state) {
        if (!OpenSslConnection(server.Port(), offerSession ? &session : nullptr, resumed)) {
            state.SkipWithError("OpenSSL connection failed");
            break;
        }
        ++done;
        reused += resumed ? 1 : 0;
    }
    meter.Stop(state, done);
    state.counters["resumed"] = done > 0 ? reused / done : 0;
    SSL_SESSION_free(session);
}

// `second`: the run starts with one connection outside the count, so that every measured one
// follows another to the same server.
void Tavrel(benchmark::State& state, CostMeter& meter, bool second)
{
    TlsPeer server(TlsPeer::Mode::Greet);
    win::GetThreadQueueFd();  // the thread's queue, made once per thread, outside the count
    const TrustFile trust(server.CertificatePem());
    tavrel::SslClientSettings settings;
    settings.serverName = "localhost";
    settings.trust = tavrel::SslTrust::File;
    settings.trustPath = trust.Path();
    settings.destinationHost = "127.0.0.1";
    settings.destinationPort = server.Port();
    const tavrel::SslClientSettings* use = second ? &settings : nullptr;
    if (second && !TavrelConnection(server.Port(), use, nullptr)) {
        state.SkipWithError("first connection through the library failed");
        return;
    }
    double done = 0;
    double reused = 0;
    meter.Start();
    for (auto _ : state) {
        bool resumed = false;
        if (!TavrelConnection(server.Port(), use, &resumed)) {
            state.SkipWithError("connection through the library failed");
            break;
        }
        ++done;
        reused += resumed ? 1 : 0;
    }
    meter.Stop(state, done);
    state.counters["resumed"] = done > 0 ? reused / done : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    AddCost("OpenSslFull", [](benchmark::State& s, CostMeter& m) { OpenSsl(s, m, false); });
    AddCost("OpenSslResumed", [](benchmark::State& s, CostMeter& m) { OpenSsl(s, m, true); });
    AddCost("TavrelFirst", [](benchmark::State& s, CostMeter& m) { Tavrel(s, m, false); });
    AddCost("TavrelSecond", [](benchmark::State& s, CostMeter& m) { Tavrel(s, m, true); });
    return RunCostBenchmarks(
        argc, argv, "TLS connections (connect, handshake, read the greeting, close)",
        {{"TLS connection, first to the server", "TavrelFirst", "OpenSslFull"},
         {"TLS connection, second to the server", "TavrelSecond", "OpenSslFull"},
         {"the same, beside OpenSSL resuming", "TavrelSecond", "OpenSslResumed"}});
}
