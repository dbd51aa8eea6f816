// Every way a TLS connection ends, through every chain: direct, over SOCKS5 (dante), over HTTP
// CONNECT (squid) and over the fault-injecting layer. The servers are real: `openssl s_server`
// where it can be told to end so, else a server of the test's own OpenSSL link that ends at the
// exact point (tests/ssl/TlsEndingServer.h). For every run: the owner's exact events (one
// OnClose with the right error, or the handshake failure and then the close), every byte that
// arrived compared by digest, the answer of a Receive after the end, and nothing left in the
// thread's dispatch registry. Rows whose outcome races the system's own report of the end run
// several times.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/kernel32.h"
#include "proxy/ProxyLayer.h"
#include "socket/SocketDispatchWindow.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"
#include "tests/ssl/TestServerContext.h"
#include "tests/ssl/TlsEndingServer.h"
#include "tests/ssl/UnreliableBelow.h"

namespace tavrel {
namespace {

using test::PatternBytes;
using test::RunUntil;
using test::RunUntilIdle;
using test::Sha256;
using test::SslTestClient;
using test::TlsEndingServer;
using Point = TlsEndingServer::Point;
using How = TlsEndingServer::Ending;

enum class Chain { Direct, Socks5, HttpConnect, FaultLayer };

enum class Server {
    Scripted,      // TlsEndingServer with the row's script
    SServerWww,    // s_server -www: a page, its close alert, then it waits for the client's close
    SServerGone,   // s_server stopped after its greeting: the socket closes with no close alert
    SServerUpload  // s_server -quiet takes an upload; the client closes right after sending it
};

enum class Data { All, Prefix, None };

struct Ending {
    const char* name;
    Server server;
    TlsEndingServer::Script script;
    bool deferDecision;  // the owner is still deciding about the certificate when the end comes
    int repeats;         // a reset races the system's own report of it: run it several times
    // Expected: the one OnClose's error, a handshake failure before it, the bytes, and what a
    // Receive answers once everything is read (0, or -1 with this error).
    int closeError;
    bool handshakeFails;
    Data data;
    int afterEnd;
    // The proxy in between decides: a reset, or a FIN (the stream then ends without its alert).
    bool resetOrFin = false;
};

const std::string kTransfer = PatternBytes(16 << 10, 7);
const std::string kGreeting = "hello before the end\r\n";

TlsEndingServer::Script Cut(Point point, How how, std::size_t flightBytes = 0)
{
    return {.point = point, .ending = how, .flightBytes = flightBytes};
}

TlsEndingServer::Script After(std::string send, How how)
{
    return {.point = Point::AfterHandshake, .ending = how, .send = std::move(send)};
}

constexpr int RESET = win::WSAECONNRESET;
constexpr int ABORTED = win::WSAECONNABORTED;

// A row with the scripted server; an end before the handshake is done fails it first.
Ending Scripted(const char* name, TlsEndingServer::Script script, int closeError, Data data,
                int afterEnd, int repeats = 1)
{
    const bool cut = script.point != Point::AfterHandshake;
    return {name, Server::Scripted, std::move(script), false, repeats, closeError, cut,
            data, afterEnd};
}

Ending WhileDeciding(Ending e)
{
    e.deferDecision = true;
    return e;
}

Ending WithSServer(const char* name, Server server, int afterEnd)
{
    return {name, server, {}, false, 1, 0, false, Data::All, afterEnd};
}

const Ending kEndings[] = {
    // The orderly ends: every byte, one OnClose(0), then Receive answers 0.
    Scripted("CloseNotifyThenFin", After(kTransfer, How::CloseNotifyThenFin), 0, Data::All, 0),
    Scripted("CloseNotifyServerWaits", After(kTransfer, How::CloseNotifyThenWait), 0, Data::All, 0),
    WithSServer("SServerWwwCloseNotifyWaits", Server::SServerWww, 0),
    // A FIN without the close alert: orderly below, but the stream may be cut short.
    Scripted("FinWithoutCloseNotify", After(kTransfer, How::Fin), 0, Data::All, ABORTED),
    WithSServer("SServerGoneWithoutCloseNotify", Server::SServerGone, ABORTED),
    // Resets in a transfer: what arrived before is intact; the reset itself is told once.
    Scripted("ResetAfter0", After("", How::Reset), RESET, Data::None, RESET, 10),
    Scripted("ResetAfter1KiB", After(PatternBytes(1 << 10, 1), How::Reset), RESET, Data::Prefix,
             RESET, 10),
    Scripted("ResetAfter512KiB", After(PatternBytes(512 << 10, 2), How::Reset), RESET, Data::Prefix,
             RESET, 4),
    // The layer's own sending meets the reset (before the system reports it, as a rule).
    Scripted("ResetDuringUpload",
             {.point = Point::AfterHandshake,
              .ending = How::ResetWhileReading,
              .resetAfterBytes = 256 << 10},
             RESET, Data::Prefix, RESET, 6),
    // Ends in the handshake: a handshake failure, then the close. (A reset before the hello
    // races the connect itself, which then fails with it: no row for that.)
    Scripted("FinBeforeHello", Cut(Point::BeforeHello, How::Fin), 0, Data::None, ABORTED),
    Scripted("FinAfterHello", Cut(Point::AfterHello, How::Fin), 0, Data::None, ABORTED),
    Scripted("ResetAfterHello", Cut(Point::AfterHello, How::Reset), RESET, Data::None, RESET, 2),
    Scripted("FinInServerHello", Cut(Point::InFlight, How::Fin, 60), 0, Data::None, ABORTED),
    Scripted("ResetInServerHello", Cut(Point::InFlight, How::Reset, 60), RESET, Data::None, RESET,
             2),
    Scripted("FinInCertificate", Cut(Point::InFlight, How::Fin, 400), 0, Data::None, ABORTED),
    // While the owner decides: told after its answer, with the data the answer releases.
    WhileDeciding(Scripted("FinWhileDeciding", After(kGreeting, How::Fin), 0, Data::All, ABORTED)),
    WhileDeciding(Scripted("ResetWhileDeciding", After(kGreeting, How::Reset), RESET, Data::Prefix,
                           RESET, 2)),
    // The client's own end: everything it handed over arrives, and the close is no reset, also
    // with the server's data still unread below.
    Scripted("SendThenClose1MiBWithInputBelow",
             After(PatternBytes(64 << 10, 4), How::AfterClientEnds), 0, Data::All, 0),
    WithSServer("SServerSendThenClose1MiB", Server::SServerUpload, 0),
};

// Dispatch entries of this thread: none once its last socket is gone.
int ThreadDispatchEntries()
{
    win::EnterCriticalSection(&g_dispatchLock);
    int n = 0;
    for (const DispatchThreadNode* node = g_dispatchThreads; node; node = node->next)
        n += node->entry != nullptr && node->entry->threadId == win::GetCurrentThreadId();
    win::LeaveCriticalSection(&g_dispatchLock);
    return n;
}

// The proxies of a chain, started once for all its rows.
struct Proxies {
    test::LabTargets targets;
    test::DantePeer dante;
    test::SquidPeer squid;
};

class Endings : public ::testing::TestWithParam<Chain> {
protected:
    void SetUp() override
    {
        TAVREL_SKIP_UNLESS_INSTALLED("openssl");
        if (GetParam() == Chain::Socks5)
            TAVREL_ASSERT_PEER_STARTED(
                m_proxies.dante.Start(test::DantePeer::Auth::None, m_proxies.targets));
        if (GetParam() == Chain::HttpConnect)
            TAVREL_ASSERT_PEER_STARTED(m_proxies.squid.Start(m_proxies.targets));
    }
    void RunOne(const Ending& e);
    bool OpenThroughChain(SslTestClient& client, CProxyLayer& proxy, test::UnreliableBelow& below,
                          std::uint16_t port);

    Proxies m_proxies;
};

bool Endings::OpenThroughChain(SslTestClient& client, CProxyLayer& proxy,
                               test::UnreliableBelow& below, std::uint16_t port)
{
    switch (GetParam()) {
        case Chain::Direct:
            return client.Open(port);
        case Chain::Socks5:
            proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", m_proxies.dante.Port());
            return client.Open(port, &proxy);
        case Chain::HttpConnect:
            proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", m_proxies.squid.OpenPort());
            return client.Open(port, &proxy);
        case Chain::FaultLayer:
            below.sendLimit = 700;   // every send partial
            below.recvLimit = 1000;  // every read cut short
            return client.Open(port, &below);
    }
    return false;
}

// The server of a row: the scripted one, or s_server in the row's mode.
class EndingPeer {
public:
    explicit EndingPeer(const Ending& e) : m_kind(e.server)
    {
        if (m_kind == Server::Scripted) {
            m_scripted = std::make_unique<TlsEndingServer>(e.script);
            m_started = m_scripted->Error().empty();
            return;
        }
        test::TlsServerOptions options{.cert = test::CertKind::Ec};
        if (m_kind == Server::SServerWww)
            options.extraArgs = {"-www"};
        if (m_kind == Server::SServerGone)
            options.greeting = kGreeting;
        m_started = m_sserver.Start(options);
    }
    bool Started() const { return m_started; }
    std::string Error() const { return m_scripted ? m_scripted->Error() : m_sserver.Error(); }
    std::uint16_t Port() const { return m_scripted ? m_scripted->Port() : m_sserver.Port(); }
    TlsEndingServer* Scripted() { return m_scripted.get(); }
    test::TlsServer& SServer() { return m_sserver; }

private:
    Server m_kind;
    std::unique_ptr<TlsEndingServer> m_scripted;
    test::TlsServer m_sserver;
    bool m_started = false;
};

constexpr std::size_t kUploadBytes = 1 << 20;

// Sends the upload and closes as soon as the last byte has been taken.
void UploadThenClose(SslTestClient& client, const std::string& upload, std::size_t& offset)
{
    while (offset < upload.size() && client.Ready()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(64 << 10, upload.size() - offset));
        const int n = client.Send(upload.data() + offset, chunk);
        if (n <= 0)
            return;  // refused: the layer owes an FD_WRITE
        offset += static_cast<std::size_t>(n);
    }
    if (offset == upload.size() && client.GetHandle() != win::INVALID_SOCKET)
        client.Close();
}

// Sends until the layer refuses for good (the reset has come).
void UploadUntilTheEnd(SslTestClient& client, const std::string& upload, std::size_t& offset)
{
    while (client.Ready() && client.closes == 0) {
        const std::size_t at = offset % upload.size();
        const int chunk = static_cast<int>(std::min<std::size_t>(64 << 10, upload.size() - at));
        const int n = client.Send(upload.data() + at, chunk);
        if (n <= 0)
            return;
        offset += static_cast<std::size_t>(n);
    }
}

// What the client sends and waits for until the row's end has come.
bool DriveToTheEnd(const Ending& e, EndingPeer& peer, SslTestClient& client,
                   const std::string& upload, std::size_t& offset)
{
    if (e.deferDecision) {
        if (!RunUntil([&] { return client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT); },
                      10000) ||
            !RunUntil([&] { return peer.Scripted()->Ended(); }, 10000)) {
            return false;
        }
        RunUntilIdle(50);  // the end reaches the layer meanwhile, and waits
        EXPECT_EQ(client.closes, 0) << "told before the owner's answer";
        EXPECT_EQ(client.receives, 0);
        CertificateData record{};
        EXPECT_TRUE(client.ssl.FillCertificateData(record));
        client.ssl.ReplyToNotification(record.notificationId, SSL_NOTIFY_VERIFY_CERT, TRUE);
    }
    if (e.script.ending == How::ResetWhileReading) {
        client.onSend = [&](SslTestClient& self) { UploadUntilTheEnd(self, upload, offset); };
        if (!RunUntil([&] { return client.Ready(); }, 10000))
            return false;
        UploadUntilTheEnd(client, upload, offset);
    }
    if (e.server == Server::SServerWww) {
        if (!RunUntil([&] { return client.Ready(); }, 10000))
            return false;
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(client.Send(get.data(), static_cast<int>(get.size())),
                  static_cast<int>(get.size()));
    }
    if (e.server == Server::SServerGone) {
        if (!RunUntil([&] { return client.received == kGreeting; }, 10000))
            return false;
        peer.SServer().Stop();  // gone without a word: its socket closes with no close alert
    }
    if (e.script.ending == How::AfterClientEnds || e.server == Server::SServerUpload) {
        client.onSend = [&](SslTestClient& self) { UploadThenClose(self, upload, offset); };
        // The server's unasked data (its session tickets, the scripted server's bytes) has come
        // before the upload, and waits unread.
        if (!RunUntil([&] { return client.Ready(); }, 10000) ||
            !RunUntil([&] { return !peer.Scripted() || peer.Scripted()->Sent(); }, 10000)) {
            return false;
        }
        RunUntilIdle(50);
        UploadThenClose(client, upload, offset);
        return RunUntil(
            [&] {
                return peer.Scripted() ? peer.Scripted()->Done()
                                       : peer.SServer().Received().size() >= upload.size();
            },
            10000);
    }
    return RunUntil([&] { return client.closes > 0; }, 10000);
}

// A proxy ends the client's connection with a FIN when the server's connection ends, reset or
// not: behind dante and squid a reset arrives as an end without the close alert. Where the client
// may still have bytes on the way to the proxy (its hello, its upload), the proxy's close is a
// reset or a FIN as the timing falls.
Ending AsSeenThrough(Chain chain, Ending e)
{
    const bool proxied = chain == Chain::Socks5 || chain == Chain::HttpConnect;
    if (!proxied)
        return e;
    if (e.handshakeFails || e.script.ending == How::ResetWhileReading) {
        e.resetOrFin = true;
        return e;
    }
    if (e.closeError == RESET) {
        e.closeError = 0;
        e.afterEnd = ABORTED;
    }
    return e;
}

void CheckEvents(const Ending& e, SslTestClient& client)
{
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.lastConnectError, 0);
    EXPECT_EQ(client.closes, 1) << "one OnClose, whichever met the end first";
    if (e.resetOrFin) {
        EXPECT_TRUE(client.lastCloseError == 0 || client.lastCloseError == RESET);
    } else {
        EXPECT_EQ(client.lastCloseError, e.closeError);
    }
    if (e.script.ending != How::ResetWhileReading) {
        EXPECT_EQ(client.sends, 0);
    }
    if (!e.handshakeFails) {
        EXPECT_EQ(client.Failures(), 0);
        EXPECT_TRUE(client.Ready());
        return;
    }
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.Failures(), 1);
    const int failure = client.IndexOf(SSL_NOTIFY_FAILURE, SSLFAIL_HANDSHAKE);
    ASSERT_GE(failure, 0);
    // Reported as an alert is: the failure first, then the layer's state change, then OnClose.
    int closedAt = -1;
    for (std::size_t i = 0; i < client.notes.size(); ++i) {
        const test::Note& note = client.notes[i];
        if (note.kind == NOTIFY_STATE_CHANGE &&
            (note.code == LAYER_CLOSED || note.code == LAYER_ABORTED) && closedAt < 0) {
            closedAt = static_cast<int>(i);
        }
    }
    EXPECT_LT(failure, closedAt);
    EXPECT_LT(closedAt, client.notesBeforeClose);
    EXPECT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), 0);
}

void CheckData(const Ending& e, const std::string& sent, const std::string& got)
{
    switch (e.data) {
        case Data::None:
            EXPECT_EQ(got.size(), 0u);
            break;
        case Data::All:
            EXPECT_EQ(got.size(), sent.size());
            EXPECT_TRUE(Sha256(got) == Sha256(sent)) << "bytes lost, changed or doubled";
            break;
        case Data::Prefix:
            ASSERT_LE(got.size(), sent.size());
            EXPECT_TRUE(Sha256(got) == Sha256(sent.substr(0, got.size())))
                << "the bytes before the reset are not intact (" << got.size() << " bytes)";
            break;
    }
}

void Endings::RunOne(const Ending& e)
{
    EndingPeer peer(e);
    ASSERT_TRUE(peer.Started()) << peer.Error();
    const std::string upload = PatternBytes(kUploadBytes, 3);
    const bool uploads =
        e.script.ending == How::AfterClientEnds || e.server == Server::SServerUpload;
    std::size_t offset = 0;
    {
        CProxyLayer proxy;  // the layers below outlive the client, whose Close reaches them
        test::UnreliableBelow below;
        SslTestClient client;
        client.onVerify = [&](SslTestClient&, int) {
            return e.deferDecision ? CERT_REPLY_DEFER : CERT_REPLY_ACCEPT;
        };
        client.readOnReceive = !uploads;  // an uploader leaves what the server sends unread
        ASSERT_TRUE(OpenThroughChain(client, proxy, below, peer.Port()));
        ASSERT_TRUE(DriveToTheEnd(e, peer, client, upload, offset))
            << "the end never came; notes " << client.notes.size() << ", state "
            << client.ssl.GetState() << ", received " << client.received.size() << " bytes"
            << (peer.Scripted() ? "" : ", server: " + peer.SServer().Log());
        RunUntilIdle(30);
        if (uploads) {
            EXPECT_EQ(offset, upload.size());
            EXPECT_EQ(client.closes, 0);
            const std::string got =
                peer.Scripted() ? peer.Scripted()->Received() : peer.SServer().Received();
            CheckData(e, upload, got);
            if (peer.Scripted()) {
                EXPECT_TRUE(peer.Scripted()->ClientEndedInOrder()) << "the close was a reset";
            }
            return;
        }
        CheckEvents(e, client);
        client.Drain();
        char byte = 0;
        const int n = client.Receive(&byte, 1);
        const int afterEnd =
            e.resetOrFin ? (client.lastCloseError == 0 ? ABORTED : RESET) : e.afterEnd;
        EXPECT_EQ(n, afterEnd == 0 ? 0 : -1);
        if (afterEnd != 0) {
            EXPECT_EQ(CLayeredSocket::GetLastSocketError(), afterEnd);
        }
        if (e.server == Server::SServerWww) {
            EXPECT_EQ(client.received.rfind("HTTP/1.0 200 ok\r\n", 0), 0u);
            EXPECT_EQ(client.received.size() - client.received.rfind("</HTML>\r\n\r\n"), 11u);
        } else if (e.script.ending == How::ResetWhileReading) {
            CheckData(e, upload, peer.Scripted()->Received().substr(0, upload.size()));
            EXPECT_GE(peer.Scripted()->Received().size(), e.script.resetAfterBytes);
        } else {
            CheckData(e, e.server == Server::SServerGone ? kGreeting : e.script.send,
                      client.received);
        }
    }
}

TEST_P(Endings, EveryEndingOnce)
{
    for (const Ending& e : kEndings) {
        for (int run = 0; run < e.repeats; ++run) {
            SCOPED_TRACE(std::string(e.name) + " run " + std::to_string(run));
            RunOne(AsSeenThrough(GetParam(), e));
            if (HasFatalFailure())
                return;
            EXPECT_EQ(ThreadDispatchEntries(), 0) << "a socket is left in the registry";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, Endings,
                         ::testing::Values(Chain::Direct, Chain::Socks5, Chain::HttpConnect,
                                           Chain::FaultLayer),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Chain::Direct:
                                     return std::string("Direct");
                                 case Chain::Socks5:
                                     return std::string("Socks5ThroughDante");
                                 case Chain::HttpConnect:
                                     return std::string("HttpConnectThroughSquid");
                                 case Chain::FaultLayer:
                                     return std::string("OverTheFaultLayer");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace tavrel
