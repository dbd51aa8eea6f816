// How each protocol carries the destination, on the played wire: a name looked up locally first
// or sent as given (resolved through the proxy), IPv4 and IPv6 literals, an IPv6 socket address;
// and what SOCKS4 and SOCKS4A refuse before anything is sent. Literal bytes throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/ws2tcpip.h"
#include "proxy/ProxyLayer.h"
#include "tests/proxy/ProxyConversation.h"

namespace tavrel::test {
namespace {

constexpr int S4 = PROXY_SOCKS4, S4A = PROXY_SOCKS4A, S5 = PROXY_SOCKS5, H11 = PROXY_HTTP11;
const char kNoName[] = "SOCKS4 cannot carry a destination name to the proxy";
const char kNoIPv6[] = "SOCKS4 cannot carry an IPv6 destination";

// 2001:db8::7, the destination's IPv6 address in the rows.
const std::string kV6 = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
const std::string kLoopback6 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const std::string kPort = Bytes({0x1F, 0x90});  // 8080

std::string Socks5Request(int atyp, const std::string& address)
{
    return Bytes({5, 1, 0, atyp}) + address + kPort;
}

std::string Socks4NameRequest(const std::string& name)
{
    return Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + name + std::string(1, '\0');
}

enum class Via { Name, SockAddr6 };

struct DestinationRow {
    const char* name;
    int type;
    bool remote;  // SetResolveThroughProxy(true)
    Via via;
    std::string host;                   // the name or literal, or the IPv6 text of the address
    std::vector<std::string> resolves;  // the local resolver's answer (none: not found)
    std::string request;                // what carries the destination; empty when refused
    int lookups;                        // look-ups the local resolver saw
    int refusal = 0;                    // Connect's error when it refuses at once
    const char* text = nullptr;         // the refusal's status text
};

void PrintTo(const DestinationRow& row, std::ostream* os)
{
    *os << row.name;
}

// Answers every look-up from a fixed list and counts them; shared with the hook, which runs on
// the look-up worker.
struct Resolver {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);

    explicit Resolver(std::vector<std::string> answer)
    {
        win::SetAddressResolverHook(
            [count = count, answer](const std::string&, std::vector<std::string>& addresses) {
                ++*count;
                if (answer.empty())
                    return win::WSAHOST_NOT_FOUND;
                addresses = answer;
                return 0;
            });
    }
    ~Resolver() { win::SetAddressResolverHook({}); }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
};

BOOL ConnectRow(CProxyLayer& proxy, const DestinationRow& row)
{
    if (row.via == Via::Name)
        return proxy.Connect(row.host.c_str(), kDestPort);
    win::SOCKADDR_IN6 sa{};
    sa.sin6_family = win::AF_INET6;
    sa.sin6_port = win::htons(kDestPort);
    EXPECT_EQ(win::inet_pton(win::AF_INET6, row.host.c_str(), &sa.sin6_addr), 1);
    return proxy.Connect(reinterpret_cast<const win::SOCKADDR*>(&sa), sizeof sa);
}

class DestinationTest : public ::testing::TestWithParam<DestinationRow> {};

TEST_P(DestinationTest, CarriedAsTheProtocolCanOrRefusedAtConnect)
{
    const DestinationRow& row = GetParam();
    WireHarness h;
    h.proxy.ConfigureProxy(row.type, "127.0.0.1", 1080);
    h.proxy.SetResolveThroughProxy(row.remote);
    h.Attach();
    Resolver resolver(row.resolves);
    const BOOL result = ConnectRow(h.proxy, row);
    const int error = win::WSAGetLastError();
    h.Settle();
    EXPECT_EQ(*resolver.count, row.lookups);
    if (row.refusal != 0) {
        EXPECT_FALSE(result);
        EXPECT_EQ(error, row.refusal);
        ASSERT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
        EXPECT_EQ(h.owner.statuses[0].text, row.text);
        EXPECT_EQ(h.wire.connectCalls, 0);
        EXPECT_TRUE(h.owner.events.empty());
        EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
        return;
    }
    EXPECT_TRUE(result || error == win::WSAEWOULDBLOCK) << error;
    ASSERT_EQ(h.wire.connectCalls, 1);
    h.ProxyConnected();
    if (row.type == S5) {
        ASSERT_EQ(h.TakeSent(), kS5Methods);
        h.Arrive(kS5NoAuth);
    }
    EXPECT_EQ(h.TakeSent(), row.request);
    h.Arrive(row.type == S5 ? kS5Granted : row.type == H11 ? kSquidOk : kS4Granted);
    h.Idle();
    EXPECT_EQ(h.owner.events, kConnected);
    EXPECT_TRUE(h.owner.statuses.empty());
}

using R = DestinationRow;
using V = Via;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Proxy, DestinationTest,
    ::testing::Values(
        // The names' rule: looked up locally first; SOCKS sends the address, HTTP the name.
        R{"Socks5NameLookedUp", S5, false, V::Name, "far.test", {"10.1.2.3"},
          Socks5Request(1, Bytes({10, 1, 2, 3})), 1},
        R{"Socks5NameNotFoundGoesAsName", S5, false, V::Name, "far.test", {},
          Socks5Request(3, Bytes({8}) + "far.test"), 1},
        R{"Socks5NameOfBothFamiliesSendsIPv4", S5, false, V::Name, "far.test",
          {"2001:db8::7", "10.1.2.3"}, Socks5Request(1, Bytes({10, 1, 2, 3})), 1},
        R{"HttpNameLookedUpSendsTheName", H11, false, V::Name, "far.test", {"10.1.2.3"},
          HttpRequest("far.test:8080"), 1},
        // A name with IPv6 addresses only: SOCKS5 sends the address, SOCKS4A the name.
        R{"Socks5NameOfIPv6Only", S5, false, V::Name, "far.test", {"2001:db8::7"},
          Socks5Request(4, kV6), 1},
        R{"Socks4aNameOfIPv6OnlyGoesAsName", S4A, false, V::Name, "far.test", {"2001:db8::7"},
          Socks4NameRequest("far.test"), 1},
        R{"HttpNameOfIPv6OnlySendsTheName", H11, false, V::Name, "far.test", {"2001:db8::7"},
          HttpRequest("far.test:8080"), 1},
        // Resolved through the proxy: the name as given, never looked up here.
        R{"Socks5Remote", S5, true, V::Name, "far.test", {"10.1.2.3"},
          Socks5Request(3, Bytes({8}) + "far.test"), 0},
        R{"Socks4aRemote", S4A, true, V::Name, "far.test", {"10.1.2.3"},
          Socks4NameRequest("far.test"), 0},
        R{"HttpRemote", H11, true, V::Name, "far.test", {"10.1.2.3"},
          HttpRequest("far.test:8080"), 0},
        R{"Socks4RemoteNameRefused", S4, true, V::Name, "far.test", {"10.1.2.3"}, "", 0,
          win::WSAEINVAL, kNoName},
        // Literals are addresses, whatever the setting.
        R{"Socks4RemoteDottedLiteral", S4, true, V::Name, "10.1.2.3", {},
          Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0}), 0},
        R{"Socks5IPv6Literal", S5, false, V::Name, "::1", {}, Socks5Request(4, kLoopback6), 0},
        R{"Socks5IPv6LiteralInBrackets", S5, true, V::Name, "[2001:db8::7]", {},
          Socks5Request(4, kV6), 0},
        R{"Socks5IPv6SocketAddress", S5, false, V::SockAddr6, "2001:db8::7", {},
          Socks5Request(4, kV6), 0},
        R{"HttpIPv6Literal", H11, false, V::Name, "::1", {}, HttpRequest("[::1]:8080"), 0},
        R{"HttpIPv6LiteralInBrackets", H11, false, V::Name, "[2001:DB8:0:0::7]", {},
          HttpRequest("[2001:db8::7]:8080"), 0},
        R{"HttpIPv6SocketAddress", H11, false, V::SockAddr6, "2001:db8::7", {},
          HttpRequest("[2001:db8::7]:8080"), 0},
        R{"Socks4IPv6LiteralRefused", S4, false, V::Name, "::1", {}, "", 0,
          win::WSAEAFNOSUPPORT, kNoIPv6},
        R{"Socks4aIPv6LiteralRefused", S4A, false, V::Name, "[::1]", {}, "", 0,
          win::WSAEAFNOSUPPORT, kNoIPv6},
        R{"Socks4IPv6SocketAddressRefused", S4, false, V::SockAddr6, "2001:db8::7", {}, "", 0,
          win::WSAEAFNOSUPPORT, kNoIPv6},
        R{"Socks4aIPv6SocketAddressRefused", S4A, false, V::SockAddr6, "::1", {}, "", 0,
          win::WSAEAFNOSUPPORT, kNoIPv6}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// SOCKS4 learns only after the look-up that the name has no IPv4 address: the refusal of an IPv6
// literal, through the connect event.
TEST(ProxyDestination, Socks4NameOfIPv6OnlyFailsAfterTheLookup)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS4, "127.0.0.1", 1080);
    h.Attach();
    Resolver resolver({"2001:db8::7"});
    EXPECT_FALSE(h.proxy.Connect("far.test", kDestPort));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    h.Settle();
    ASSERT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
    EXPECT_EQ(h.owner.statuses[0].text, kNoIPv6);
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', win::WSAEAFNOSUPPORT}}));
    EXPECT_EQ(h.owner.states, (std::vector<int>{LAYER_CONNECTING, LAYER_ABORTED}));
    EXPECT_EQ(h.wire.connectCalls, 0);
    EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
}

// The address a name with IPv6 addresses only resolved to is the peer name, over HTTP too.
TEST(ProxyDestination, PeerNameOfANameResolvedToIPv6)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", 1080);
    h.Attach();
    Resolver resolver({"2001:db8::7"});
    EXPECT_FALSE(h.proxy.Connect("far.test", kDestPort));
    h.Settle();
    h.ProxyConnected();
    EXPECT_EQ(h.TakeSent(), HttpRequest("far.test:8080"));
    h.Arrive(kSquidOk);
    h.Idle();
    std::string text;
    unsigned int port = 0;
    ASSERT_TRUE(h.owner.GetPeerName(text, port));
    EXPECT_EQ(text, "2001:db8::7");
}

TEST(ProxyDestination, SettingSurvivesConfigureAndClose)
{
    CProxyLayer proxy;
    EXPECT_FALSE(proxy.GetResolveThroughProxy());
    proxy.SetResolveThroughProxy(true);
    proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080, "u", "p");
    proxy.Close();
    EXPECT_TRUE(proxy.GetResolveThroughProxy());
}

// The peer name of an IPv6 destination: its text, and a SOCKADDR_IN6 that needs room for it.
TEST(ProxyDestination, PeerNameOfAnIPv6Destination)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
    h.Attach();
    EXPECT_FALSE(h.proxy.Connect("[2001:db8::7]", kDestPort));
    h.ProxyConnected();
    h.Arrive(kS5NoAuth);
    h.Arrive(kS5Granted);
    h.Idle();
    ASSERT_EQ(h.owner.events, kConnected);
    std::string text;
    unsigned int port = 0;
    ASSERT_TRUE(h.owner.GetPeerName(text, port));
    EXPECT_EQ(text, "2001:db8::7");
    EXPECT_EQ(port, kDestPort);
    win::SOCKADDR_IN6 sa{};
    int length = sizeof sa;
    ASSERT_TRUE(h.owner.GetPeerName(reinterpret_cast<win::SOCKADDR*>(&sa), &length));
    EXPECT_EQ(length, static_cast<int>(sizeof sa));
    EXPECT_EQ(sa.sin6_family, win::AF_INET6);
    EXPECT_EQ(win::ntohs(sa.sin6_port), kDestPort);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sa.sin6_addr.u.Byte), 16), kV6);
    win::SOCKADDR_IN small{};
    length = sizeof small;
    EXPECT_FALSE(h.owner.GetPeerName(reinterpret_cast<win::SOCKADDR*>(&small), &length));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
}

TEST(ProxyDestination, ShortIPv6SocketAddressIsRefused)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
    h.Attach();
    win::SOCKADDR_IN6 sa{};
    sa.sin6_family = win::AF_INET6;
    EXPECT_FALSE(h.proxy.Connect(reinterpret_cast<const win::SOCKADDR*>(&sa), 16));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
    EXPECT_EQ(h.wire.connectCalls, 0);
    EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
}

}  // namespace
}  // namespace tavrel::test
