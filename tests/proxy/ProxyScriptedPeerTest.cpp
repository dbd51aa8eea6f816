// The proxy layer end to end over real loopback sockets against a scripted proxy: requests on the
// wire, replies in TCP pieces, the server's first bytes in the same segment as the reply, data
// both ways afterwards, and the proxy answering failures by closing or resetting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;
constexpr int ABORTED = win::WSAECONNABORTED;
const std::string kGreet = "220 hello\r\n";

struct PeerCase {
    const char* name;
    int type;
    bool credentials;
    const char* destination;  // dotted address or a name the resolver hook does not know
    std::vector<P::Step> script;
    bool granted;             // the tunnel opens; the owner reads kGreet and sends "ping"
    OwnerEvent failure = {};  // else: the one final event
    std::vector<int> statuses = {};
    std::string text = {};
};

void PrintTo(const PeerCase& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<PeerCase> Cases()
{
    const std::string s4 = Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0});
    const std::string s4ok = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
    const std::string s4a = Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + "far.test" + Bytes({0});
    const std::string s5m = Bytes({5, 2, 2, 0});
    const std::string s5auth = Bytes({1, 8}) + "peeruser" + Bytes({8}) + "peerpass";
    const std::string s5req = Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});
    const std::string s5ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0xB9, 0xD3});
    const std::string http =
        "CONNECT 10.1.2.3:8080 HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n"
        "Authorization: Basic cGVlcnVzZXI6cGVlcnBhc3M=\r\n"
        "Proxy-Authorization: Basic cGVlcnVzZXI6cGVlcnBhc3M=\r\n\r\n";
    const std::string httpOk = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string ping = "ping";
    return {
        {"Socks4ReplyAndGreetingInOneSegment",
         PROXY_SOCKS4,
         false,
         "10.1.2.3",
         {P::Expect(s4), P::Send(s4ok + kGreet), P::Expect(ping), P::Stall()},
         true},
        {"Socks4ReplyInPieces",
         PROXY_SOCKS4,
         false,
         "10.1.2.3",
         {P::Expect(s4), P::SendInPieces(s4ok + kGreet, {3, 5}), P::Expect(ping), P::Stall()},
         true},
        {"Socks4aName",
         PROXY_SOCKS4A,
         false,
         "far.test",
         {P::Expect(s4a), P::Send(s4ok), P::Send(kGreet), P::Expect(ping), P::Stall()},
         true},
        {"Socks5UserPasswordByteByByte",
         PROXY_SOCKS5,
         true,
         "10.1.2.3",
         {P::Expect(s5m), P::SendEvery(Bytes({5, 2}), 1, 10), P::Expect(s5auth),
          P::SendEvery(Bytes({1, 0}), 1, 10), P::Expect(s5req), P::SendEvery(s5ok + kGreet, 1, 5),
          P::Expect(ping), P::Stall()},
         true},
        {"HttpBasicInPieces",
         PROXY_HTTP11,
         true,
         "10.1.2.3",
         {P::Expect(http), P::SendInPieces(httpOk + kGreet, {7, 1, 13}), P::Expect(ping),
          P::Stall()},
         true},
        // ssh -D answers every failure by closing without a reply byte.
        {"Socks5CloseWithoutReply",
         PROXY_SOCKS5,
         true,
         "10.1.2.3",
         {P::Expect(s5m), P::Send(Bytes({5, 2})), P::Expect(s5auth), P::Send(Bytes({1, 0})),
          P::Expect(s5req), P::Close()},
         false,
         {'C', ABORTED},
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks4CloseWithoutReply",
         PROXY_SOCKS4,
         false,
         "10.1.2.3",
         {P::Expect(s4), P::Close()},
         false,
         {'C', ABORTED},
         {PROXY_ERR_REQUEST_FAILED}},
        {"HttpCloseInsideHeader",
         PROXY_HTTP11,
         true,
         "10.1.2.3",
         {P::Expect(http), P::Send("HTTP/1.1 200 Conn"), P::Close()},
         false,
         {'C', ABORTED},
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks5ResetDuringHandshake",
         PROXY_SOCKS5,
         true,
         "10.1.2.3",
         {P::Expect(s5m), P::Reset()},
         false,
         {'C', win::WSAECONNRESET},
         {PROXY_ERR_REQUEST_FAILED}},
        // dante: refusal, then close. Reported once, the close adds nothing.
        {"Socks5RefusedThenClose",
         PROXY_SOCKS5,
         true,
         "10.1.2.3",
         {P::Expect(s5m), P::Send(Bytes({5, 2})), P::Expect(s5auth), P::Send(Bytes({1, 0})),
          P::Expect(s5req), P::Send(Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0x42, 0x71})), P::Close()},
         false,
         {'C', ABORTED},
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks5WrongPasswordThenClose",
         PROXY_SOCKS5,
         true,
         "10.1.2.3",
         {P::Expect(s5m), P::Send(Bytes({5, 2})), P::Expect(s5auth), P::Send(Bytes({1, 1})),
          P::Close()},
         false,
         {'C', ABORTED},
         {PROXY_ERR_AUTH_FAILED}},
        // tinyproxy: error header, a body without Content-Length, then close.
        {"Http407ThenClose",
         PROXY_HTTP11,
         true,
         "10.1.2.3",
         {P::Expect(http),
          P::Send("HTTP/1.0 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"Tinyproxy\"\r\n\r\n<html></html>"),
          P::Close()},
         false,
         {'C', ABORTED},
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.0 407 Proxy Authentication Required"},
    };
}

class ScriptedProxyTest : public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override
    {
        win::SetResolverHook(
            [](const std::string&, std::vector<std::uint32_t>&) { return win::WSAHOST_NOT_FOUND; });
    }
    void TearDown() override { win::SetResolverHook({}); }
};

TEST_P(ScriptedProxyTest, RunsTheHandshake)
{
    const PeerCase& c = GetParam();
    ScriptedPeer peer(c.script);
    CProxyLayer proxy;
    RecordingSocket owner;
    if (c.credentials) {
        proxy.ConfigureProxy(c.type, "127.0.0.1", peer.Port(), "peeruser", "peerpass");
    } else {
        proxy.ConfigureProxy(c.type, "127.0.0.1", peer.Port());
    }
    ASSERT_TRUE(owner.AttachLayer(&proxy));
    ASSERT_TRUE(owner.Create());
    const BOOL started = owner.Connect(c.destination, 8080);
    ASSERT_TRUE(started || win::WSAGetLastError() == win::WSAEWOULDBLOCK);

    // Handler calls before the tunnel opens carry nothing but write readiness.
    auto finalEvents = [&] {
        std::vector<OwnerEvent> out;
        for (const auto& e : owner.events) {
            if (!out.empty() || e.kind != 'W')
                out.push_back(e);
        }
        return out;
    };
    if (c.granted) {
        ASSERT_TRUE(RunUntil([&] { return owner.received == kGreet; }, 10000))
            << "received " << ScriptedPeer::Hex(owner.received);
        EXPECT_EQ(owner.Send("ping", 4), 4);
        ASSERT_TRUE(RunUntil([&] { return peer.ScriptDone(); }, 10000));
        RunUntilIdle();
        const auto events = finalEvents();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(std::vector<OwnerEvent>(events.begin(), events.begin() + 3),
                  (std::vector<OwnerEvent>{{'C', 0}, {'R', 0}, {'W', 0}}));
        // Later bytes of the greeting may come with their own read events; nothing else may.
        for (std::size_t i = 3; i < events.size(); ++i) {
            EXPECT_TRUE(events[i] == (OwnerEvent{'R', 0}) || events[i] == (OwnerEvent{'W', 0}))
                << events[i];
        }
        EXPECT_TRUE(owner.statuses.empty());
    } else {
        ASSERT_TRUE(RunUntil([&] { return !finalEvents().empty(); }, 10000));
        RunUntilIdle();
        EXPECT_EQ(finalEvents(), std::vector<OwnerEvent>{c.failure});
        EXPECT_EQ(owner.StatusCodes(), c.statuses);
        if (!c.text.empty()) {
            EXPECT_EQ(owner.statuses.back().text, c.text);
        }
        EXPECT_EQ(owner.received, "");
    }
    EXPECT_FALSE(peer.Failed());
    owner.Close();
}

INSTANTIATE_TEST_SUITE_P(Proxy, ScriptedProxyTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedProxy, ConnectionToProxyRefused)
{
    // A port that nothing listens on: a peer that is gone again.
    std::uint16_t port = 0;
    {
        ScriptedPeer gone({});
        port = gone.Port();
    }
    CProxyLayer proxy;
    RecordingSocket owner;
    proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", port);
    ASSERT_TRUE(owner.AttachLayer(&proxy));
    ASSERT_TRUE(owner.Create());
    const BOOL started = owner.Connect("10.1.2.3", 8080);
    const int error = win::WSAGetLastError();
    if (!started && error != win::WSAEWOULDBLOCK) {
        // Loopback may refuse at once: then the call itself fails with the socket's error.
        EXPECT_EQ(error, win::WSAECONNREFUSED);
        EXPECT_TRUE(owner.events.empty());
    } else {
        ASSERT_TRUE(RunUntil([&] { return !owner.events.empty(); }, 10000));
        RunUntilIdle();
        EXPECT_EQ(owner.events, (std::vector<OwnerEvent>{{'C', win::WSAECONNREFUSED}}));
    }
    EXPECT_EQ(owner.StatusCodes(), std::vector<int>{PROXY_ERR_NO_CONNECTION});
    owner.Close();
}

}  // namespace
}  // namespace tavrel::test
