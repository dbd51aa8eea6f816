// The connect timeout where the connect ends otherwise: a connection that completes before the
// deadline (direct, through SOCKS5, with TLS) or fails before it hears nothing more; the clock
// stands still while the owner decides about a certificate; Close stops it; without a setting
// nothing ever times out; a socket without layers may connect again after a time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ssl/CertificateData.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/TlsPeers.h"
#include "tests/socket/ConnectTimeoutSupport.h"
#include "tests/socket/Ipv6TestSupport.h"
#include "tests/socket/SilentListener.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned int kTimeoutMs = 300;
const std::string kTimedOut = "sock.OnConnect(" + std::to_string(win::WSAETIMEDOUT) + ")";

// Pumps for the given time, whatever happens.
void PumpFor(std::chrono::milliseconds span)
{
    const auto end = Clock::now() + span;
    RunUntil([&] { return Clock::now() >= end; }, static_cast<int>(span.count()) + 1000);
}

enum class Route { Direct, Socks5, Tls };

struct CompletedCase {
    const char* name;
    Route route;
};

void PrintTo(const CompletedCase& row, std::ostream* os)
{
    *os << row.name;
}

class CompletedConnect : public ::testing::TestWithParam<CompletedCase> {};

// The connection is up well before the deadline: the deadline passes without a word, and the
// connection goes on carrying data.
TEST_P(CompletedConnect, GetsNoTimeoutLater)
{
    const CompletedCase& c = GetParam();
    if (c.route == Route::Tls) {
        TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    }
    TlsServer server;
    std::unique_ptr<P> peer;
    std::uint16_t port = 0;
    if (c.route == Route::Tls) {
        ASSERT_TRUE(server.Start({.greeting = "hello"})) << server.Error();
        port = server.Port();
    } else {
        std::vector<P::Step> script = GrantScript(c.route == Route::Socks5 ? PROXY_SOCKS5 : 0, 0);
        script.push_back(P::Send("hello"));
        script.push_back(P::Stall());
        peer = std::make_unique<P>(script);
        port = peer->Port();
    }
    EventLog log;
    TimedChain s(&log);
    std::string received;
    s.onReceive = [&](int) {
        char b[64];
        const int n = s.Receive(b, sizeof b);
        if (n > 0)
            received.append(b, static_cast<std::size_t>(n));
    };
    const bool socks = c.route == Route::Socks5;
    ASSERT_TRUE(
        s.Build(socks ? PROXY_SOCKS5 : PROXY_NONE, "127.0.0.1", port, c.route == Route::Tls));
    s.SetConnectTimeout(kTimeoutMs);
    s.Connect(socks ? ProxyDestination(PROXY_SOCKS5).c_str() : "127.0.0.1", socks ? 8080 : port);
    ASSERT_TRUE(RunUntil([&] { return received == "hello"; })) << log.Joined();
    PumpFor(std::chrono::milliseconds(kTimeoutMs) + 200ms);
    EXPECT_EQ(log.Count(kTimedOut), 0) << log.Joined();
    EXPECT_EQ(log.Count("sock.OnConnect(0)"), 1) << log.Joined();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.Send("ping", 4), 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, CompletedConnect,
                         ::testing::Values(CompletedCase{"Direct", Route::Direct},
                                           CompletedCase{"Socks5", Route::Socks5},
                                           CompletedCase{"Tls", Route::Tls}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused connect ends the connect: its OnConnect is the only one.
TEST(ConnectTimeoutEdges, FailureBeforeTheDeadlineIsTheOnlyOutcome)
{
    EventLog log;
    TimedChain s(&log);
    ASSERT_TRUE(s.Build(PROXY_SOCKS5, "127.0.0.1", ClosedPort(Loopback::IPv4), false));
    s.SetConnectTimeout(kTimeoutMs);
    s.Connect("10.1.2.3", 8080);
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; })) << log.Joined();
    PumpFor(std::chrono::milliseconds(kTimeoutMs) + 200ms);
    EXPECT_EQ(s.connects, 1) << log.Joined();
    EXPECT_EQ(s.lastError, win::WSAECONNREFUSED);
    EXPECT_EQ(log.Count(kTimedOut), 0);
}

// The owner defers the certificate decision and answers after twice the timeout: the clock
// stood still meanwhile, so the session becomes ready and the greeting arrives.
TEST(ConnectTimeoutEdges, ClockStandsStillWhileTheOwnerDecides)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.greeting = "hello"})) << server.Error();
    EventLog log;
    TimedChain s(&log);
    int notificationId = 0;
    s.notifyAnswer = CERT_REPLY_DEFER;
    s.onNotify = [&] {
        CertificateData data{};
        if (notificationId == 0 && s.ssl.FillCertificateData(data))
            notificationId = data.notificationId;
    };
    std::string received;
    s.onReceive = [&](int) {
        char b[64];
        const int n = s.Receive(b, sizeof b);
        if (n > 0)
            received.append(b, static_cast<std::size_t>(n));
    };
    ASSERT_TRUE(s.Build(PROXY_NONE, "", 0, true));
    s.SetConnectTimeout(kTimeoutMs);
    s.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(RunUntil([&] { return notificationId != 0; })) << log.Joined();
    PumpFor(std::chrono::milliseconds(2 * kTimeoutMs));
    EXPECT_EQ(log.Count(kTimedOut), 0) << log.Joined();
    s.notifyAnswer = CERT_REPLY_ACCEPT;
    s.ssl.ReplyToNotification(notificationId, SSL_NOTIFY_VERIFY_CERT, TRUE);
    ASSERT_TRUE(RunUntil([&] { return received == "hello"; })) << log.Joined();
    PumpFor(std::chrono::milliseconds(kTimeoutMs) + 200ms);
    EXPECT_EQ(log.Count(kTimedOut), 0) << log.Joined();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.closes, 0);
}

// A layer whose handshake goes on after it passed the connect up: it holds the clock past the
// owner's OnConnect(0), and a pause moves the deadline by its length.
class HandshakeLayer : public CSocketLayer {
public:
    using CSocketLayer::PauseConnectClock;
    using CSocketLayer::ReleaseConnectClock;
    BOOL Connect(const char* hostName, unsigned int port) override
    {
        HoldConnectClock();
        return ForwardConnect(hostName, port);
    }
};

TEST(ConnectTimeoutEdges, HeldClockPausesAndGoesOn)
{
    P peer({P::Stall()});
    EventLog log;
    HandshakeLayer layer;
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create());
    s.SetConnectTimeout(kTimeoutMs);
    Clock::time_point timedOut{};
    s.onConnect = [&](int e) {
        if (e == win::WSAETIMEDOUT)
            timedOut = Clock::now();
    };
    const Clock::time_point start = Clock::now();
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; })) << log.Joined();
    EXPECT_EQ(s.lastError, 0);
    layer.PauseConnectClock(true);
    const Clock::time_point paused = Clock::now();
    PumpFor(std::chrono::milliseconds(kTimeoutMs) + 100ms);
    EXPECT_EQ(timedOut, Clock::time_point{}) << "the clock ran while paused";
    layer.PauseConnectClock(false);
    const auto pause = Clock::now() - paused;
    ASSERT_TRUE(RunUntil([&] { return timedOut != Clock::time_point{}; })) << log.Joined();
    EXPECT_GE(timedOut - start, std::chrono::milliseconds(kTimeoutMs) + pause);
    EXPECT_LT(timedOut - start, std::chrono::milliseconds(kTimeoutMs) + pause + 1500ms);
    EXPECT_EQ(layer.GetState(), LAYER_ABORTED);
    EXPECT_EQ(s.connects, 2) << log.Joined();
}

// The layer lets go of the clock once its handshake is done: the deadline passes quietly.
TEST(ConnectTimeoutEdges, ReleasedClockStops)
{
    P peer({P::Stall()});
    EventLog log;
    HandshakeLayer layer;
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create());
    s.SetConnectTimeout(kTimeoutMs);
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; })) << log.Joined();
    layer.ReleaseConnectClock();
    PumpFor(std::chrono::milliseconds(kTimeoutMs) + 200ms);
    EXPECT_EQ(s.connects, 1) << log.Joined();
    EXPECT_EQ(layer.GetState(), LAYER_CONNECTED);
}

// Close before the deadline stops the clock: nothing arrives afterwards.
TEST(ConnectTimeoutEdges, CloseStopsTheClock)
{
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    EventLog log;
    TimedChain s(&log);
    ASSERT_TRUE(s.Build(PROXY_NONE, "", 0, false));
    s.SetConnectTimeout(kTimeoutMs);
    s.Connect("127.0.0.1", silent.Port());
    PumpFor(100ms);
    s.Close();
    PumpFor(std::chrono::milliseconds(kTimeoutMs) + 200ms);
    EXPECT_EQ(s.connects, 0) << log.Joined();
}

// Without a setting a silent peer keeps the connect waiting, as it always has.
TEST(ConnectTimeoutEdges, NoSettingNoTimeout)
{
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    EventLog log;
    TimedChain s(&log);
    ASSERT_TRUE(s.Build(PROXY_SOCKS5, "127.0.0.1", silent.Port(), false));
    EXPECT_EQ(s.GetConnectTimeout(), 0u);
    s.Connect("10.1.2.3", 8080);
    PumpFor(2 * std::chrono::milliseconds(kTimeoutMs));
    EXPECT_EQ(s.connects, 0) << log.Joined();
    EXPECT_EQ(s.proxy.GetState(), LAYER_CONNECTING);
}

// Without layers, a Connect after the time-out is a new attempt on a new system socket.
TEST(ConnectTimeoutEdges, SocketWithoutLayersConnectsAgain)
{
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    P peer({P::Send("hello"), P::Stall()});
    EventLog log;
    RecordingSocket s(&log);
    ASSERT_TRUE(s.Create());
    s.SetConnectTimeout(kTimeoutMs);
    s.Connect("127.0.0.1", silent.Port());
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; })) << log.Joined();
    EXPECT_EQ(s.lastError, win::WSAETIMEDOUT);
    char b[8];
    EXPECT_EQ(s.Send("x", 1), win::SOCKET_ERROR);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAETIMEDOUT);
    const BOOL again = s.Connect("127.0.0.1", peer.Port());
    EXPECT_TRUE(again || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return s.receives > 0; })) << log.Joined();
    EXPECT_EQ(s.Receive(b, sizeof b), 5);
    PumpFor(std::chrono::milliseconds(kTimeoutMs) + 200ms);
    EXPECT_EQ(s.connects, 2) << log.Joined();
    EXPECT_EQ(log.Count("sock.OnConnect(0)"), 1) << log.Joined();
}

}  // namespace
}  // namespace tavrel::test
