// IPv6 through real proxies: dante listening on [::1] (the proxy reached over IPv6, by literal
// or by a name with an IPv6 address) carrying IPv6 destinations as SOCKS5 address type 4 and
// IPv4 ones as before; squid on 127.0.0.1 carrying "CONNECT [::1]:port". Each row reads the
// target's greeting through the tunnel and has it echo a line back.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ws2tcpip.h"
#include "tests/proxy/RealProxyHarness.h"

namespace tavrel::test {
namespace {

struct Ipv6Row {
    const char* name;
    PeerKind peer;
    int type;
    const char* proxyHost;
    const char* destination;
    Loopback targetOn;
    const char* peerName;  // what GetPeerName tells of the destination
};

void PrintTo(const Ipv6Row& row, std::ostream* os)
{
    *os << row.name;
}

// Names with only an IPv6 address, for the destination and for the proxy itself.
class Ipv6Names {
public:
    Ipv6Names()
    {
        win::SetAddressResolverHook([](const std::string& name, std::vector<std::string>& out) {
            if (name != "v6only.test" && name != "proxy6.test")
                return win::WSAHOST_NOT_FOUND;
            out.push_back("::1");
            return 0;
        });
    }
    ~Ipv6Names() { win::SetAddressResolverHook({}); }
    Ipv6Names(const Ipv6Names&) = delete;
    Ipv6Names& operator=(const Ipv6Names&) = delete;
};

class RealProxyIPv6Test : public ::testing::TestWithParam<Ipv6Row> {};

TEST_P(RealProxyIPv6Test, CarriesTheConnectionBothWays)
{
    const Ipv6Row& row = GetParam();
    LabTargets targets;
    GreetingServer echo6(kGreeting, GreetingServer::Mode::Echo, Loopback::IPv6);
    ASSERT_NE(echo6.Port(), 0) << "no listener on ::1";
    const bool v6Target = row.targetOn == Loopback::IPv6;
    const GreetingServer& target = v6Target ? echo6 : targets.Echo();
    RunningProxy peer;
    TAVREL_ASSERT_PEER_STARTED(peer.Start(row.peer, targets));
    Ipv6Names names;
    ProxiedSocket s;
    ASSERT_NO_FATAL_FAILURE(s.Configure(row.type, peer.Port(), nullptr, row.proxyHost));
    ASSERT_NO_FATAL_FAILURE(
        s.Connect(row.destination, v6Target ? echo6.Port() : targets.EchoPort()));
    ASSERT_TRUE(RunUntil([&] { return s.Count('C') > 0; }, 20000)) << peer.Logs();
    const std::string greeting = kGreeting;
    EXPECT_TRUE(RunUntil([&] { return s.owner.received.size() >= greeting.size(); }, 5000))
        << peer.Logs();
    EXPECT_EQ(s.owner.received, greeting);
    ASSERT_TRUE(s.SendAll("over six\r\n"));
    EXPECT_TRUE(RunUntil([&] { return target.Received() == "over six\r\n"; }, 5000));
    EXPECT_TRUE(RunUntil([&] { return s.owner.received == greeting + "over six\r\n"; }, 5000));
    RunUntilIdle();
    EXPECT_TRUE(StartsWithThenOnlyReads(s.owner.events, {{'W', 0}, {'C', 0}, {'R', 0}, {'W', 0}}))
        << ::testing::PrintToString(s.owner.events);
    EXPECT_TRUE(s.owner.statuses.empty());
    EXPECT_EQ(target.Connections(), 1);
    std::string address;
    unsigned int port = 0;
    ASSERT_TRUE(s.owner.GetPeerName(address, port));
    EXPECT_EQ(address, row.peerName);
    EXPECT_EQ(port, target.Port());
    // The socket-address form is of the destination's family, whatever the proxy's.
    win::SOCKADDR_STORAGE sa{};
    int length = sizeof sa;
    ASSERT_TRUE(s.owner.GetPeerName(reinterpret_cast<win::SOCKADDR*>(&sa), &length));
    EXPECT_EQ(sa.ss_family, v6Target ? win::AF_INET6 : win::AF_INET);
    EXPECT_EQ(length, v6Target ? 28 : 16);
}

constexpr int S5 = PROXY_SOCKS5, H11 = PROXY_HTTP11;
using R = Ipv6Row;
using K = PeerKind;
constexpr Loopback V4 = Loopback::IPv4, V6 = Loopback::IPv6;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Proxy, RealProxyIPv6Test,
    ::testing::Values(
        //  name, peer, type, proxy host, destination, target on, peer name
        R{"DanteToIPv6Literal", K::DanteOnIPv6, S5, "::1", "::1", V6, "::1"},
        R{"DanteToBracketedLiteral", K::DanteOnIPv6, S5, "[::1]", "[::1]", V6, "::1"},
        R{"DanteToNameOfIPv6Only", K::DanteOnIPv6, S5, "::1", "v6only.test", V6, "::1"},
        R{"DanteOnIPv6ToIPv4", K::DanteOnIPv6, S5, "::1", "127.0.0.1", V4, "127.0.0.1"},
        R{"DanteByNameOfIPv6", K::DanteOnIPv6, S5, "proxy6.test", "::1", V6, "::1"},
        R{"SquidToIPv6Literal", K::Squid, H11, "127.0.0.1", "::1", V6, "::1"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace tavrel::test
