// Names resolved through real proxies: with the setting on, the layer sends "localhost" as given
// (SOCKS5 address type 3, SOCKS4A's name, the HTTP CONNECT authority), each proxy resolves it
// from its own hosts file, and the local resolver is never asked.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/proxy/RealProxyHarness.h"

namespace tavrel::test {
namespace {

struct RemoteRow {
    const char* name;
    PeerKind peer;
    int type;
};

void PrintTo(const RemoteRow& row, std::ostream* os)
{
    *os << row.name;
}

// Counts every local look-up; an answer would point at 127.0.0.2, where nothing listens, so a
// look-up that slipped through would also show as a failed tunnel.
class CountingResolver {
public:
    CountingResolver()
    {
        win::SetResolverHook(
            [count = m_count](const std::string&, std::vector<std::uint32_t>& addrs) {
                ++*count;
                addrs.push_back(win::htonl(0x7F000002u));
                return 0;
            });
    }
    ~CountingResolver() { win::SetResolverHook({}); }
    CountingResolver(const CountingResolver&) = delete;
    CountingResolver& operator=(const CountingResolver&) = delete;
    int Count() const { return *m_count; }

private:
    std::shared_ptr<std::atomic<int>> m_count = std::make_shared<std::atomic<int>>(0);
};

class RealProxyRemoteNameTest : public ::testing::TestWithParam<RemoteRow> {};

TEST_P(RealProxyRemoteNameTest, ProxyResolvesTheNameAndNothingIsLookedUpHere)
{
    const RemoteRow& row = GetParam();
    LabTargets targets;
    RunningProxy peer;
    TAVREL_ASSERT_PEER_STARTED(peer.Start(row.peer, targets));
    CountingResolver resolver;
    ProxiedSocket s;
    ASSERT_NO_FATAL_FAILURE(s.Configure(row.type, peer.Port(), nullptr));
    s.proxy.SetResolveThroughProxy(true);
    ASSERT_NO_FATAL_FAILURE(s.Connect("localhost", targets.EchoPort()));
    ASSERT_TRUE(RunUntil([&] { return s.Count('C') > 0; }, 20000)) << peer.Logs();
    const std::string greeting = kGreeting;
    EXPECT_TRUE(RunUntil([&] { return s.owner.received.size() >= greeting.size(); }, 5000))
        << peer.Logs();
    EXPECT_EQ(s.owner.received, greeting);
    ASSERT_TRUE(s.SendAll("by name\r\n"));
    EXPECT_TRUE(RunUntil([&] { return targets.Echo().Received() == "by name\r\n"; }, 5000));
    RunUntilIdle();
    EXPECT_TRUE(StartsWithThenOnlyReads(s.owner.events, {{'W', 0}, {'C', 0}, {'R', 0}, {'W', 0}}))
        << ::testing::PrintToString(s.owner.events);
    EXPECT_TRUE(s.owner.statuses.empty());
    EXPECT_EQ(resolver.Count(), 0);
    // Only the proxy knows the address.
    std::string address;
    unsigned int port = 0;
    EXPECT_FALSE(s.owner.GetPeerName(address, port));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTCONN);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Proxy, RealProxyRemoteNameTest,
    ::testing::Values(RemoteRow{"DanteSocks5", PeerKind::Dante, PROXY_SOCKS5},
                      RemoteRow{"SshDynamicSocks4a", PeerKind::SshDynamic, PROXY_SOCKS4A},
                      RemoteRow{"TinyproxyHttp", PeerKind::Tinyproxy, PROXY_HTTP11}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace tavrel::test
