// An HTTP proxy whose reply header never ends: the handshake fails instead of growing the header
// (and reading byte by byte) without end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {
namespace {

// The chain is connected to the proxy and has sent its CONNECT request; owner events so far
// are forgotten.
void ConnectThroughHttpProxy(WireHarness& h)
{
    h.proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", 3128);
    h.Attach();
    win::SOCKADDR_IN sa{};
    sa.sin_family = win::AF_INET;
    sa.sin_port = win::htons(8080);
    sa.sin_addr.s_addr = win::inet_addr("10.1.2.3");
    h.proxy.Connect(reinterpret_cast<const win::SOCKADDR*>(&sa), sizeof sa);
    h.ProxyConnected();
    h.Idle();
    h.owner.events.clear();
}

TEST(ProxyHttpHeader, EndlessHeaderFailsTheHandshakeOnce)
{
    WireHarness h;
    ConnectThroughHttpProxy(h);

    // A valid status line, then header lines that never end in an empty line.
    std::string flood = "HTTP/1.1 200 Connection established\r\n";
    while (flood.size() < 256 * 1024)
        flood += "X-Padding: " + std::string(100, 'a') + "\r\n";
    h.Arrive(flood);
    h.Idle();

    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', win::WSAECONNABORTED}}));
    EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
    EXPECT_GT(h.wire.UnreadSize(), 0u) << "reading stopped at the limit";
    EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
}

TEST(ProxyHttpHeader, LongButFiniteHeaderStillOpensTheTunnel)
{
    WireHarness h;
    ConnectThroughHttpProxy(h);

    std::string header = "HTTP/1.1 200 Connection established\r\n";
    while (header.size() < 16 * 1024)
        header += "X-Padding: " + std::string(100, 'b') + "\r\n";
    header += "\r\n";
    h.Arrive(header + "220 hello\r\n");
    h.Idle();

    ASSERT_FALSE(h.owner.events.empty());
    EXPECT_EQ(h.owner.events.front(), (OwnerEvent{'C', 0}));
    EXPECT_EQ(h.owner.received, "220 hello\r\n");
}

}  // namespace
}  // namespace tavrel::test
