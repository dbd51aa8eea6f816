// One connect timeout over the whole chain: peers that never answer (or drip a byte every
// 200 ms) at each stage, with the chain direct, through each proxy type and with TLS on top. The
// owner gets OnConnect(WSAETIMEDOUT) once, near the setting, and nothing after it; every layer is
// aborted; nothing is left in the dispatch registry.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "ssl/SslLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/ConnectTimeoutSupport.h"
#include "tests/socket/SilentListener.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned int kTimeoutMs = 400;
constexpr auto kLateMargin = 1500ms;  // the machine may be loaded

// Where the conversation stops.
enum class Stage {
    Lookup,             // the name takes longer than the timeout to resolve
    DestinationLookup,  // the proxy layer's look-up of the destination takes as long
    Tcp,                // the connect stays pending
    TcpSecondAddress,   // the first address refuses, the second stays pending
    Proxy,              // the proxy accepts and says nothing
    ProxyDrip,          // the proxy's reply comes a byte every 200 ms
    Tls,                // the TLS server (through the tunnel) says nothing
    TlsDrip,            // the TLS server drips a record
};

struct TimeoutCase {
    std::string name;
    int proxy;  // PROXY_NONE: direct
    bool tls;
    Stage stage;
};

void PrintTo(const TimeoutCase& row, std::ostream* os)
{
    *os << row.name;
}

// The peer of a row, and where the chain connects.
struct Scene {
    std::unique_ptr<SilentListener> silent;
    std::unique_ptr<P> peer;
    std::string proxyHost;
    unsigned int proxyPort = 0;
    std::string host;
    unsigned int port = 0;
};

Scene SceneFor(const TimeoutCase& c)
{
    Scene scene;
    std::string host = "127.0.0.1";
    unsigned int port = 0;
    switch (c.stage) {
        case Stage::Lookup:
            host = "slow.test";
            port = 9;
            break;
        case Stage::DestinationLookup:
            scene.peer = std::make_unique<P>(std::vector<P::Step>{P::Stall()});
            port = scene.peer->Port();
            break;
        case Stage::Tcp:
        case Stage::TcpSecondAddress:
            scene.silent = std::make_unique<SilentListener>();
            port = scene.silent->Port();
            if (c.stage == Stage::TcpSecondAddress)
                host = "two.test";
            break;
        case Stage::Proxy:
            scene.peer = std::make_unique<P>(std::vector<P::Step>{P::Stall()});
            port = scene.peer->Port();
            break;
        case Stage::ProxyDrip:
            scene.peer = std::make_unique<P>(GrantScript(c.proxy, true));
            port = scene.peer->Port();
            break;
        case Stage::Tls:
        case Stage::TlsDrip: {
            std::vector<P::Step> script = GrantScript(c.proxy, false);
            script.push_back(c.stage == Stage::Tls ? P::Stall() : DripTlsRecord());
            if (c.stage == Stage::TlsDrip)
                script.push_back(P::Stall());
            scene.peer = std::make_unique<P>(script);
            port = scene.peer->Port();
            break;
        }
    }
    if (c.proxy == PROXY_NONE) {
        scene.host = host;
        scene.port = port;
    } else {
        scene.proxyHost = host;
        scene.proxyPort = port;
        scene.host = c.stage == Stage::DestinationLookup ? "slow.test" : ProxyDestination(c.proxy);
        scene.port = 8080;
    }
    return scene;
}

class ConnectTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ConnectTimeout, AbortsTheChainOnce)
{
    const TimeoutCase& c = GetParam();
    ScopedAddressResolverHook hook(TimeoutNames());
    const int entriesBefore = DispatchEntryCount();
    {
        EventLog log;
        TimedChain s(&log);
        Scene scene = SceneFor(c);
        ASSERT_TRUE(c.stage == Stage::Lookup || scene.port != 0 || scene.proxyPort != 0);
        ASSERT_TRUE(s.Build(c.proxy, scene.proxyHost, scene.proxyPort, c.tls));
        s.SetConnectTimeout(kTimeoutMs);
        EXPECT_EQ(s.GetConnectTimeout(), kTimeoutMs);
        const Clock::time_point start = Clock::now();
        Clock::time_point timedOut{};
        std::size_t linesAtTimeout = 0;
        s.onConnect = [&](int e) {
            if (e == win::WSAETIMEDOUT) {
                timedOut = Clock::now();
                linesAtTimeout = log.lines.size();
            }
        };
        const BOOL r = s.Connect(scene.host.c_str(), scene.port);
        ASSERT_TRUE(r || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);

        ASSERT_TRUE(RunUntil([&] { return timedOut != Clock::time_point{}; }, 5000))
            << log.Joined();
        const auto elapsed = timedOut - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeoutMs));
        EXPECT_LT(elapsed, std::chrono::milliseconds(kTimeoutMs) + kLateMargin);
        RunUntilIdle(kTimeoutMs);
        EXPECT_EQ(log.lines.size(), linesAtTimeout) << "after the time-out:\n" << log.Joined();
        const std::string timeout = "sock.OnConnect(" + std::to_string(win::WSAETIMEDOUT) + ")";
        EXPECT_EQ(log.Count(timeout), 1) << log.Joined();
        // The TLS layer passes the connect up before its handshake.
        const bool connectedFirst = c.tls && (c.stage == Stage::Tls || c.stage == Stage::TlsDrip);
        EXPECT_EQ(log.Count("sock.OnConnect(0)"), connectedFirst ? 1 : 0) << log.Joined();
        EXPECT_EQ(s.connects, connectedFirst ? 2 : 1);
        EXPECT_EQ(s.receives + s.closes, 0) << log.Joined();
        if (c.proxy != PROXY_NONE) {
            EXPECT_EQ(s.proxy.GetState(), LAYER_ABORTED);
        }
        if (c.tls) {
            EXPECT_EQ(s.ssl.GetState(), LAYER_ABORTED);
            char b[8];
            EXPECT_EQ(s.Receive(b, sizeof b), win::SOCKET_ERROR);
            EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAETIMEDOUT);
        }
        // The peers go first: a dripping peer must not write to a closed connection.
        scene.peer.reset();
        s.Close();
        EXPECT_EQ(s.Window()->m_count, 0) << "a socket is left in the registry";
    }
    EXPECT_EQ(DispatchEntryCount(), entriesBefore);
}

std::vector<TimeoutCase> TimeoutCases()
{
    std::vector<TimeoutCase> rows = {
        {"LookupDirect", PROXY_NONE, false, Stage::Lookup},
        {"LookupDirectTls", PROXY_NONE, true, Stage::Lookup},
        {"LookupOfTheProxySocks5", PROXY_SOCKS5, false, Stage::Lookup},
        {"LookupOfTheDestinationSocks5", PROXY_SOCKS5, false, Stage::DestinationLookup},
        {"LookupOfTheDestinationSocks4Tls", PROXY_SOCKS4, true, Stage::DestinationLookup},
        {"TcpDirect", PROXY_NONE, false, Stage::Tcp},
        {"TcpDirectTls", PROXY_NONE, true, Stage::Tcp},
        {"TcpSecondAddressDirect", PROXY_NONE, false, Stage::TcpSecondAddress},
        {"TlsDirect", PROXY_NONE, true, Stage::Tls},
        {"TlsDripDirect", PROXY_NONE, true, Stage::TlsDrip},
        {"TlsDripBehindSocks5", PROXY_SOCKS5, true, Stage::TlsDrip},
    };
    const std::pair<std::string, int> proxies[] = {{"Socks4", PROXY_SOCKS4},
                                                   {"Socks4a", PROXY_SOCKS4A},
                                                   {"Socks5", PROXY_SOCKS5},
                                                   {"Http", PROXY_HTTP11}};
    for (const auto& [proxy, type] : proxies) {
        rows.push_back({"Tcp" + proxy, type, false, Stage::Tcp});
        rows.push_back({"Silent" + proxy, type, false, Stage::Proxy});
        rows.push_back({"Drip" + proxy, type, false, Stage::ProxyDrip});
        rows.push_back({"SilentTlsOnTop" + proxy, type, true, Stage::Proxy});
        rows.push_back({"TlsSilentBehind" + proxy, type, true, Stage::Tls});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectTimeout, ::testing::ValuesIn(TimeoutCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::test
