// SOCKS BIND through dante: Listen makes the proxy open a port and report it
// (PROXY_STATUS_BIND_ADDRESS); a remote host connects there; the second reply makes the socket
// accept, and data then flows both ways over the connection to the proxy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "tests/peers/RawClient.h"
#include "tests/proxy/RealProxyHarness.h"

namespace tavrel::test {
namespace {

struct BindRow {
    const char* name;
    PeerKind peer;
    int type;
    bool credentials;
};

// Test lists show the row's name, not its bytes.
void PrintTo(const BindRow& row, std::ostream* os)
{
    *os << row.name;
}

class RealProxyBindTest : public ::testing::TestWithParam<BindRow> {};

TEST_P(RealProxyBindTest, AcceptsTheRemoteAndCarriesDataBothWays)
{
    const BindRow& row = GetParam();
    LabTargets targets;
    RunningProxy peer;
    TAVREL_ASSERT_PEER_STARTED(peer.Start(row.peer, targets));
    ProxiedSocket s;
    ASSERT_NO_FATAL_FAILURE(
        s.Configure(row.type, peer.Port(), row.credentials ? &peer.Accepted() : nullptr));
    // In proxy mode the argument is the address of the host expected to connect.
    ASSERT_TRUE(s.owner.Listen(static_cast<int>(win::htonl(win::INADDR_LOOPBACK))))
        << CLayeredSocket::GetLastSocketError();

    ASSERT_TRUE(RunUntil([&] { return !s.owner.statuses.empty(); }, 10000)) << peer.Logs();
    ASSERT_EQ(s.owner.StatusCodes(), std::vector<int>{PROXY_STATUS_BIND_ADDRESS}) << peer.Logs();
    const ProxyBindAddress bound = s.owner.statuses[0].bound;
    // dante listens on its external address, so the first reply is never 0.0.0.0 here.
    EXPECT_EQ(bound.address, win::htonl(win::INADDR_LOOPBACK));
    const std::uint16_t port = win::ntohs(static_cast<std::uint16_t>(bound.port));
    ASSERT_NE(port, 0);
    // Nothing but FD_WRITE of the connection to the proxy before the remote connects.
    EXPECT_TRUE(s.EventsExcept('W').empty()) << ::testing::PrintToString(s.owner.events);

    RawClient remote(port);
    ASSERT_TRUE(remote.Connected());
    ASSERT_TRUE(RunUntil([&] { return s.Count('A') > 0; }, 10000)) << peer.Logs();
    ASSERT_TRUE(remote.Send("from the remote\r\n"));
    EXPECT_TRUE(RunUntil([&] { return s.owner.received.size() >= 17; }, 5000));
    EXPECT_EQ(s.owner.received, "from the remote\r\n");
    ASSERT_TRUE(s.SendAll("from the owner\r\n"));
    EXPECT_EQ(remote.Read(16), "from the owner\r\n");

    RunUntilIdle();
    const std::vector<OwnerEvent> accepted = {{'W', 0}, {'A', 0}, {'R', 0}, {'W', 0}};
    EXPECT_TRUE(StartsWithThenOnlyReads(s.owner.events, accepted))
        << ::testing::PrintToString(s.owner.events);
    EXPECT_EQ(s.owner.StatusCodes(), std::vector<int>{PROXY_STATUS_BIND_ADDRESS});
    EXPECT_EQ(s.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
}

INSTANTIATE_TEST_SUITE_P(Dante, RealProxyBindTest,
                         ::testing::Values(BindRow{"Socks4", PeerKind::Dante, PROXY_SOCKS4, false},
                                           BindRow{"Socks5", PeerKind::Dante, PROXY_SOCKS5, false},
                                           BindRow{"Socks5UserPassword", PeerKind::DanteAuth,
                                                   PROXY_SOCKS5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
