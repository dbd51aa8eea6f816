// The same handshake through real proxies: the SSL layer on top of the proxy layer, the proxy
// handshake first, then TLS to `openssl s_server` through the tunnel.
#include <gtest/gtest.h>

#include "proxy/ProxyLayer.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::CertKind;
using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TlsServer;

enum class Proxy { DanteSocks5, SquidHttp };

struct ProxyCase {
    const char* name;
    Proxy proxy;
};

const ProxyCase kProxies[] = {
    {"Socks5ThroughDante", Proxy::DanteSocks5},
    {"HttpConnectThroughSquid", Proxy::SquidHttp},
};

class ThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

// Starts the row's proxy and the TLS server, then checks that the decision, the notifications and
// data in both directions come out as on a direct connection.
TEST_P(ThroughProxy, HandshakeDecisionAndData)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    const ProxyCase& c = GetParam();
    test::LabTargets targets;
    test::DantePeer dante;
    test::SquidPeer squid;
    // Declared before the client, so it is destroyed after it and outlives the socket that uses it
    // as a layer.
    CProxyLayer proxy;
    // Only the chosen proxy is started; the other peer object stays idle.
    if (c.proxy == Proxy::DanteSocks5) {
        TAVREL_ASSERT_PEER_STARTED(dante.Start(test::DantePeer::Auth::None, targets));
        proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", dante.Port());
    } else {
        TAVREL_ASSERT_PEER_STARTED(squid.Start(targets));
        proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", squid.OpenPort());
    }
    const std::string greeting = "hello through the tunnel\n";
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject, .greeting = greeting}))
        << server.Error();

    SslTestClient client;
    int verifyResult = 0;
    client.onVerify = [&](SslTestClient&, int v) {
        verifyResult = v;
        return CERT_REPLY_ACCEPT;
    };
    // The port is the TLS server's, reached through the tunnel. The proxy's own address was set by
    // ConfigureProxy above.
    ASSERT_TRUE(client.Open(server.Port(), &proxy));
    // Also stops on a failure, so that a broken tunnel ends the wait early and prints the logs of
    // all three peers.
    ASSERT_TRUE(RunUntil([&] { return client.Ready() || client.Failures() > 0; }, 20000))
        << server.Log() << dante.Logs() << squid.Logs();
    EXPECT_TRUE(RunUntil([&] { return client.received == greeting; }, 5000)) << client.received;
    ASSERT_EQ(client.Send("ping\n", 5), 5);
    EXPECT_TRUE(RunUntil([&] { return server.Received() == "ping\n"; }, 5000));
    RunUntilIdle();
    // The variable starts at 0, so 18 also proves that the owner was asked.
    EXPECT_EQ(verifyResult, 18);
    EXPECT_EQ(client.Failures(), 0);
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_INFO, SSLINFO_SESSION_READY), 1);
    // Two handshakes run one after the other, yet the owner hears of a single connect.
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.lastConnectError, 0);
    EXPECT_EQ(client.received, greeting);
    EXPECT_EQ(client.sends, 0);
    // Both layers must agree that the connection is up once the tunnel and the session stand.
    EXPECT_EQ(client.ssl.GetState(), LAYER_CONNECTED);
    EXPECT_EQ(proxy.GetState(), LAYER_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughProxy, ::testing::ValuesIn(kProxies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
