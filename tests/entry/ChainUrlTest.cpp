// Proxy URLs and chain checks: the description a program builds from user input.
#include <gtest/gtest.h>

#include "tavrel/Chain.h"

namespace {

using tavrel::ProxyKind;
using tavrel::ProxySettings;

struct GoodUrl {
    const char* name;
    const char* url;
    ProxyKind kind;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* password;
    bool remote;
};

class ProxyUrlGood : public testing::TestWithParam<GoodUrl> {};

TEST_P(ProxyUrlGood, Parses)
{
    const GoodUrl& c = GetParam();
    ProxySettings proxy;
    std::string why;
    ASSERT_TRUE(tavrel::ParseProxyUrl(c.url, proxy, &why)) << why;
    EXPECT_EQ(proxy.kind, c.kind);
    EXPECT_EQ(proxy.host, c.host);
    EXPECT_EQ(proxy.port, c.port);
    EXPECT_EQ(proxy.user, c.user);
    EXPECT_EQ(proxy.password, c.password);
    EXPECT_EQ(proxy.resolveThroughProxy, c.remote);
}

INSTANTIATE_TEST_SUITE_P(
    Entry, ProxyUrlGood,
    testing::Values(GoodUrl{"Socks4Default", "socks4://127.0.0.1", ProxyKind::Socks4, "127.0.0.1",
                            1080, "", "", false},
                    GoodUrl{"Socks4a", "socks4a://proxy.test:9050", ProxyKind::Socks4a,
                            "proxy.test", 9050, "", "", false},
                    GoodUrl{"Socks5WithCredentials", "socks5://user:secret@127.0.0.1:1081",
                            ProxyKind::Socks5, "127.0.0.1", 1081, "user", "secret", false},
                    GoodUrl{"Socks5hRemote", "socks5h://localhost:1080/", ProxyKind::Socks5,
                            "localhost", 1080, "", "", true},
                    GoodUrl{"HttpDefaultPort", "http://127.0.0.1", ProxyKind::Http, "127.0.0.1",
                            8080, "", "", false},
                    GoodUrl{"PercentDecoded", "http://us%40er:p%3Ass%2F@127.0.0.1:3128",
                            ProxyKind::Http, "127.0.0.1", 3128, "us@er", "p:ss/", false},
                    GoodUrl{"AtInPasswordLastAtWins", "socks5://u:a@b@127.0.0.1:1",
                            ProxyKind::Socks5, "127.0.0.1", 1, "u", "a@b", false},
                    GoodUrl{"UserWithoutPassword", "socks5://u@127.0.0.1", ProxyKind::Socks5,
                            "127.0.0.1", 1080, "u", "", false},
                    GoodUrl{"Ipv6Literal", "socks5://[::1]:1080", ProxyKind::Socks5, "::1", 1080,
                            "", "", false}),
    [](const testing::TestParamInfo<GoodUrl>& info) { return info.param.name; });

struct BadUrl {
    const char* name;
    const char* url;
    const char* reasonPart;
};

class ProxyUrlBad : public testing::TestWithParam<BadUrl> {};

TEST_P(ProxyUrlBad, RefusedWithReasonAndLeavesTheSettingsAlone)
{
    const BadUrl& c = GetParam();
    ProxySettings proxy;
    proxy.host = "unchanged";
    std::string why;
    EXPECT_FALSE(tavrel::ParseProxyUrl(c.url, proxy, &why));
    EXPECT_NE(why.find(c.reasonPart), std::string::npos) << why;
    EXPECT_EQ(proxy.host, "unchanged");
    EXPECT_EQ(proxy.kind, ProxyKind::None);
}

INSTANTIATE_TEST_SUITE_P(
    Entry, ProxyUrlBad,
    testing::Values(BadUrl{"UnknownScheme", "ftp://127.0.0.1", "scheme"},
                    BadUrl{"NoScheme", "127.0.0.1:1080", "scheme"},
                    BadUrl{"NoHost", "socks5://:1080", "no host"},
                    BadUrl{"PortZero", "socks5://127.0.0.1:0", "port"},
                    BadUrl{"PortTooBig", "socks5://127.0.0.1:65536", "port"},
                    BadUrl{"PortNotDigits", "socks5://127.0.0.1:10a0", "port"},
                    BadUrl{"EmptyPort", "socks5://127.0.0.1:", "port"},
                    BadUrl{"Path", "http://127.0.0.1:8080/x", "path"},
                    BadUrl{"Query", "http://127.0.0.1:8080?x", "path"},
                    BadUrl{"SpaceInHost", "http://a b:8080", "invalid character"},
                    BadUrl{"NewlineInHost", "http://a\r\nX-Evil: 1:8080", "invalid character"},
                    BadUrl{"Socks4Credentials", "socks4://u:p@127.0.0.1", "SOCKS4"},
                    BadUrl{"BadPercent", "socks5://u:%zz@127.0.0.1", "percent"},
                    BadUrl{"CutPercent", "socks5://u:%4@127.0.0.1", "percent"},
                    BadUrl{"PercentNul", "socks5://u:a%00b@127.0.0.1", "percent"},
                    BadUrl{"EmptyUser", "socks5://:p@127.0.0.1", "user name"},
                    BadUrl{"UnterminatedV6", "socks5://[::1:1080", "'['"},
                    BadUrl{"GarbageAfterV6", "socks5://[::1]x", "after"}),
    [](const testing::TestParamInfo<BadUrl>& info) { return info.param.name; });

TEST(ProxyUrl, DisplayNeverShowsThePassword)
{
    ProxySettings proxy;
    ASSERT_TRUE(tavrel::ParseProxyUrl("socks5h://user:hunter2@[::1]:1080", proxy));
    const std::string shown = tavrel::ProxyUrlForDisplay(proxy);
    EXPECT_EQ(shown, "socks5h://user:***@[::1]:1080");
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
}

// Fields set by hand may hold the address with its brackets or without.
TEST(ProxyUrl, DisplayBracketsAnIpv6AddressOnce)
{
    ProxySettings proxy;
    proxy.kind = ProxyKind::Socks5;
    proxy.port = 1080;
    for (const char* host : {"::1", "[::1]"}) {
        proxy.host = host;
        EXPECT_EQ(tavrel::ProxyUrlForDisplay(proxy), "socks5://[::1]:1080") << host;
    }
    proxy.host = "proxy.test";
    EXPECT_EQ(tavrel::ProxyUrlForDisplay(proxy), "socks5://proxy.test:1080");
}

TEST(ChainCheck, SaysWhatIsMissing)
{
    tavrel::Chain chain;
    EXPECT_EQ(tavrel::CheckChain(chain), "no destination host");
    chain.host = "127.0.0.1";
    EXPECT_EQ(tavrel::CheckChain(chain), "no destination port");
    chain.port = 7;
    EXPECT_EQ(tavrel::CheckChain(chain), "");
    chain.proxy.kind = ProxyKind::Socks5;
    EXPECT_EQ(tavrel::CheckChain(chain), "the proxy needs a host and a port");
    chain.proxy.host = "127.0.0.1";
    chain.proxy.port = 1080;
    EXPECT_EQ(tavrel::CheckChain(chain), "");
    chain.proxy.kind = ProxyKind::Socks4;
    chain.proxy.user = "u";
    EXPECT_EQ(tavrel::CheckChain(chain), "SOCKS4 proxies take no user name or password");
}

}  // namespace
