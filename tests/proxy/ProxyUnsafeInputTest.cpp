// Destination names and credentials that would change what a request says (a CR LF adds header
// lines and a second request to an HTTP CONNECT; a space splits its request line) are refused by
// Connect before anything is looked up or sent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {
namespace {

const char kBadHost[] = "Destination host name holds a control character or a space";
const char kBadUser[] = "Proxy user name holds CR, LF or NUL";
const char kBadPassword[] = "Proxy password holds CR, LF or NUL";

enum class By { Name, Address, Listen };

struct UnsafeInput {
    const char* name;
    int type;
    By by;
    std::string host;  // By::Name
    const char* user;  // credentials offered when either is given
    const char* password;
    const char* refusal;  // the status text, or nullptr when Connect goes ahead
};

void PrintTo(const UnsafeInput& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<UnsafeInput> Rows()
{
    const std::string crlf = "evil.test\r\nX-Injected: 1\r\n\r\nGET / HTTP/1.1";
    return {
        {"HttpHostCrLf", PROXY_HTTP11, By::Name, crlf, nullptr, nullptr, kBadHost},
        {"Socks5HostCrLf", PROXY_SOCKS5, By::Name, crlf, nullptr, nullptr, kBadHost},
        {"Socks4aHostCrLf", PROXY_SOCKS4A, By::Name, crlf, nullptr, nullptr, kBadHost},
        {"Socks4HostCrLf", PROXY_SOCKS4, By::Name, crlf, nullptr, nullptr, kBadHost},
        {"HttpHostLf", PROXY_HTTP11, By::Name, "a\nb.test", nullptr, nullptr, kBadHost},
        {"HttpHostCr", PROXY_HTTP11, By::Name, "a\rb.test", nullptr, nullptr, kBadHost},
        {"HttpHostSpace", PROXY_HTTP11, By::Name, "a.test HTTP/1.0", nullptr, nullptr, kBadHost},
        {"HttpHostTab", PROXY_HTTP11, By::Name, "a\tb.test", nullptr, nullptr, kBadHost},
        {"HttpHostEscape", PROXY_HTTP11, By::Name, "\x1b[2Ja.test", nullptr, nullptr, kBadHost},
        {"HttpHostDelete", PROXY_HTTP11, By::Name, "a\x7f.test", nullptr, nullptr, kBadHost},
        // The same names through a resolver that knows them: HTTP still sends the name.
        {"HttpResolvingHostCrLf", PROXY_HTTP11, By::Name, "resolves.test\r\nX: 1", nullptr, nullptr,
         kBadHost},
        {"HttpUserCrLf", PROXY_HTTP11, By::Address, "", "peer\r\nX: 1", "pass", kBadUser},
        {"HttpPasswordLf", PROXY_HTTP11, By::Name, "far.test", "peeruser", "pa\nss", kBadPassword},
        {"Socks5UserCr", PROXY_SOCKS5, By::Address, "", "peer\ruser", "pass", kBadUser},
        {"Socks5PasswordCrLf", PROXY_SOCKS5, By::Name, "far.test", "u", "p\r\n", kBadPassword},
        {"Socks5BindUserLf", PROXY_SOCKS5, By::Listen, "", "u\n", "p", kBadUser},
        // What goes nowhere is not looked at: SOCKS4 never sends credentials, and a layer
        // without a proxy type passes the name down untouched.
        {"Socks4IgnoresCredentials", PROXY_SOCKS4, By::Address, "", "u\r\n", "p\r\n", nullptr},
        {"NoProxyPassesNamesDown", PROXY_NONE, By::Name, "a b.test", nullptr, nullptr, nullptr},
        // Text outside ASCII is no control character.
        {"Utf8Name", PROXY_HTTP11, By::Name,
         "b\xc3\xbc"
         "cher.test",
         nullptr, nullptr, nullptr},
        {"TabInPassword", PROXY_SOCKS5, By::Address, "", "u", "p\tq", nullptr},
    };
}

class UnsafeInputTest : public ::testing::TestWithParam<UnsafeInput> {};

TEST_P(UnsafeInputTest, RefusedBeforeAnythingIsLookedUpOrSent)
{
    const UnsafeInput& row = GetParam();
    WireHarness h;
    std::atomic<int> lookups = 0;  // counted on the look-up worker
    win::SetResolverHook([&](const std::string& name, std::vector<std::uint32_t>& addrs) {
        ++lookups;
        if (name.rfind("resolves.test", 0) != 0)
            return win::WSAHOST_NOT_FOUND;
        addrs.push_back(0x0302010Au);
        return 0;
    });
    if (row.user || row.password) {
        h.proxy.ConfigureProxy(row.type, "127.0.0.1", 1080, row.user, row.password);
    } else {
        h.proxy.ConfigureProxy(row.type, "127.0.0.1", 1080);
    }
    h.Attach();
    BOOL result = FALSE;
    if (row.by == By::Name) {
        result = h.proxy.Connect(row.host.c_str(), 443);
    } else if (row.by == By::Listen) {
        result = h.proxy.Listen(0x0302010A);
    } else {
        win::SOCKADDR_IN sa{};
        sa.sin_family = win::AF_INET;
        sa.sin_port = win::htons(443);
        sa.sin_addr.s_addr = 0x0302010Au;
        result = h.proxy.Connect(reinterpret_cast<const win::SOCKADDR*>(&sa), sizeof sa);
    }
    const int error = win::WSAGetLastError();
    h.Settle();
    if (row.refusal) {
        EXPECT_FALSE(result);
        EXPECT_EQ(error, win::WSAEINVAL);
        ASSERT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
        EXPECT_EQ(h.owner.statuses[0].text, row.refusal);
        EXPECT_EQ(lookups, 0);
        EXPECT_EQ(h.wire.connectCalls, 0);
        EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    } else {
        EXPECT_TRUE(result || error == win::WSAEWOULDBLOCK) << error;
        EXPECT_TRUE(h.owner.statuses.empty());
        EXPECT_EQ(h.wire.connectCalls, 1);
    }
    EXPECT_TRUE(h.wire.sent.empty());
    EXPECT_TRUE(h.owner.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Proxy, UnsafeInputTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
