// Each callback in its order, for a connection that succeeds and for each class of failure,
// over real loopback sockets, real `openssl s_server` and scripted proxies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/winsock.h"
#include "ssl/TlsLibrary.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/entry/EntryRecorder.h"
#include "tests/peers/GreetingServer.h"
#include "tests/peers/TlsPeers.h"

namespace tavrel::test {
namespace {

using namespace std::string_literals;
using P = ScriptedPeer;

// Leaves the proxy and TLS members at their defaults, which the tests rely on for a plain
// connection with no proxy in between. A test that needs more changes the returned chain.
Chain Direct(std::uint16_t port)
{
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = port;
    return chain;
}

// The proxy's port comes before the destination's, and both have the same type, so swapped
// arguments would still compile. Only the proxy is dialled from here, so the destination may be a
// port where nothing listens.
Chain ViaProxy(ProxyKind kind, std::uint16_t proxyPort, std::uint16_t port)
{
    Chain chain = Direct(port);
    chain.proxy.kind = kind;
    chain.proxy.host = "127.0.0.1";
    chain.proxy.port = proxyPort;
    return chain;
}

TEST(EntryFlow, DirectPlainConnectsReadsAndEndsOnce)
{
    GreetingServer server;
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(Direct(server.Port())));
    // Checked before the loop is pumped: at this point Open may have reported its status line, but
    // the other callbacks have to wait for RunToEnd.
    EXPECT_TRUE(r.lines.size() == 1 && r.events.empty()) << "only the connecting line inside Open";
    ASSERT_TRUE(r.RunToEnd());
    // RunToEnd goes on pumping until the queue is quiet, so this exact comparison would also catch
    // a second "closed" or a late error. The recorder folds data callbacks that follow each other
    // into one "data", so the greeting may arrive in several pieces.
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
    EXPECT_EQ(r.received, kGreeting);
    EXPECT_EQ(r.lines, (Events{"Connecting, please wait...", "Status: Connected to server."}));
    EXPECT_EQ(r.connection.GetStage(), Stage::Closed);
    EXPECT_FALSE(r.connection.IsOpen());
}

TEST(EntryFlow, SecondOpenWhileOpenIsRefusedAndTheFirstGoesOn)
{
    GreetingServer server;
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(Direct(server.Port())));
    // The refusal shows only in the return value: it adds no event, and the count of one
    // connection below shows that the second call never reached the server.
    EXPECT_FALSE(r.connection.Open(Direct(server.Port())));
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
    EXPECT_EQ(server.Connections(), 1);
}

TEST(EntryFlow, EchoCarriesQueuedBytesBothWays)
{
    GreetingServer server(kGreeting, GreetingServer::Mode::Echo);
    EntryRecorder r;
    // 300 * 1024 is 307,200 bytes, which have to cross the connection twice, out through the send
    // queue and back as data callbacks.
    const std::string payload(300 * 1024, 'x');
    r.hook.connected = [&] { EXPECT_TRUE(r.connection.Send(payload)); };
    r.hook.data = [&](std::string_view) {
        // The recorder appends to received before it calls this hook, so the size already includes
        // the current piece. The connection is closed once the greeting and the whole payload have
        // come back.
        if (r.received.size() >= payload.size() + std::string(kGreeting).size())
            r.connection.Close();
    };
    ASSERT_TRUE(r.connection.Open(Direct(server.Port())));
    // The loop has not run since Open, so the connection is not up yet and Send refuses the bytes
    // instead of keeping them for later. Had they been queued, they would be echoed too and the
    // comparison on received would fail.
    EXPECT_FALSE(r.connection.Send("too early"));
    // RunToEnd cannot be used here: it waits for onClosed or onError, and a Close by the owner
    // leads to neither. IsOpen turning false is the sign to wait for, and the idle run after it
    // gives stray callbacks time to show up.
    RunUntil([&] { return !r.connection.IsOpen(); }, 10000);
    RunUntilIdle(50);
    EXPECT_EQ(r.received, kGreeting + payload);
    EXPECT_EQ(r.connection.Pending(), 0u);
    // How often the queue runs empty depends on how the socket takes the bytes, so only a lower
    // bound is asserted.
    EXPECT_GE(r.drained, 1);
    EXPECT_EQ(r.events, (Events{"connected", "data"})) << "Close by the owner calls nothing";
}

TEST(EntryFlow, TlsDirectSuccessInOrder)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.greeting = "hello over tls\n"})) << server.Error();
    EntryRecorder r;
    Chain chain = Direct(server.Port());
    chain.tls.enabled = true;
    // Closing from inside the callback ends the wait on IsOpen below, and it is why the expected
    // events stop at "data" with no "closed" after it.
    r.hook.data = [&](std::string_view) { r.connection.Close(); };
    ASSERT_TRUE(r.connection.Open(chain));
    RunUntil([&] { return !r.connection.IsOpen(); });
    RunUntilIdle(50);
    EXPECT_EQ(r.events, (Events{"certificate", "connected", "data"}));
    EXPECT_EQ(r.received, "hello over tls\n");
    // Whole lines are compared, so the old and new state numbers are fixed along with the order.
    // Lines not listed here, such as the "Using " summary checked below, may come between.
    EXPECT_TRUE(InOrder(r.lines, {"Layer Status: m_pSslLayer changed state from 0 to 1",
                                  "Layer Status: m_pSslLayer changed state from 1 to 2",
                                  "Connecting, please wait...",
                                  "Layer Status: m_pSslLayer changed state from 2 to 4",
                                  "Status: Connected to server.", "SSL connection established"}))
        << Joined(r.lines);
    // 18 is OpenSSL's verify result for a self-signed leaf certificate. The connection still goes
    // on, because the recorder's default answer is AcceptNow.
    EXPECT_EQ(r.certificate.verifyResult, 18);
    EXPECT_EQ(r.certificate.reason, "self-signed certificate");
    EXPECT_NE(r.certificate.subject.find("CN=localhost"), std::string::npos);
    // A SHA-1 digest has 20 bytes: 40 hex digits and 19 separators between the pairs make 59
    // characters.
    EXPECT_EQ(r.certificate.sha1.size(), 59u);
    const auto ready = std::find(r.lines.begin(), r.lines.end(), "SSL connection established");
    // Guards the step back below: if the line came first, or there were no lines at all, ready - 1
    // would point before the vector.
    ASSERT_NE(ready, r.lines.begin());
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    EXPECT_EQ((ready - 1)->rfind("Using ", 0), 0u) << "the summary comes just before";
}

// One row of the failure table. Rows are filled by position, so a new member belongs at the end
// with a default value, as tls has; placed anywhere else it would shift the values of the existing
// rows.
struct FailureCase {
    const char* name;
    std::vector<P::Step> script;  // the peer behind the destination (or the proxy)
    // None means that the script plays the destination itself; with any other kind it plays the
    // proxy.
    ProxyKind proxy;
    // Left empty, it also leaves the password empty, so the client has no credentials to offer.
    std::string user;
    // Compared as a whole, unlike the status lines: one callback too many fails the case.
    Events events;
    std::vector<std::string> lines;  // in this order, others may come between
    // Only a part of the message, because the full text can contain the peer's port, which is
    // known only at run time.
    std::string messagePart;
    bool tls = false;
};

class EntryFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(EntryFailure, EndsInOneErrorWithTheClientsLines)
{
    const FailureCase& c = GetParam();
    P peer(c.script);
    Chain chain =
        c.proxy == ProxyKind::None ? Direct(peer.Port()) : ViaProxy(c.proxy, peer.Port(), 4242);
    chain.proxy.user = c.user;
    // The scripted login in Socks5WrongPassword spells out this password with its length, 02 "pw",
    // so the two have to change together.
    chain.proxy.password = c.user.empty() ? "" : "pw";
    chain.tls.enabled = c.tls;
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, c.events);
    EXPECT_TRUE(InOrder(r.lines, c.lines)) << Joined(r.lines);
    EXPECT_NE(r.error.message.find(c.messagePart), std::string::npos) << r.error.message;
    // The stage is derived from the row and not listed in it: TLS rows must fail in the handshake
    // and the others while talking to the proxy. A row that fails at any other stage would need a
    // member of its own.
    EXPECT_EQ(r.error.stage, c.tls ? Stage::Tls : Stage::Proxy);
}

// Version 5, one method offered, method 0 for no authentication. The s suffix matters: without it
// the string would be built from a plain pointer and end before the zero byte, leaving two bytes
// of three.
const std::string kSocks5Hello = "\x05\x01\x00"s;
const std::string kSocks5Request = "\x05\x01\x00\x01\x7f\x00\x00\x01\x10\x92"s;  // :4242

// The second byte of the scripted replies selects the case: 05 05 refuses the request, 05 02 asks
// for a user name and password, and 01 01 turns the login down. With a user set, the hello offers
// methods 2 and 0 instead of 0 alone. NotTlsAtAll logs "Connected to server." because the TCP
// connect succeeded, yet it has no "connected" event, as that one waits for the handshake.
INSTANTIATE_TEST_SUITE_P(
    Entry, EntryFailure,
    testing::Values(
        FailureCase{"Socks5RequestRefused",
                    {P::Expect(kSocks5Hello), P::Send("\x05\x00"s), P::Expect(kSocks5Request),
                     P::Send("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s), P::Close()},
                    ProxyKind::Socks5,
                    "",
                    {"error ProxyRefused 10053"},
                    {"Connecting, please wait...",
                     "Proxy error: Proxy request failed, can't connect through proxy server.",
                     "Error: Could not connect to server."},
                    "SOCKS5 proxy 127.0.0.1:"},
        FailureCase{
            "Socks5WantsCredentials",
            {P::Expect(kSocks5Hello), P::Send("\x05\x02"s), P::Stall()},
            ProxyKind::Socks5,
            "",
            {"error ProxyRefused 10053"},
            {"Proxy error: Proxy requires authentication", "Error: Could not connect to server."},
            "authentication required"},
        FailureCase{"Socks5WrongPassword",
                    {P::Expect("\x05\x02\x02\x00"s), P::Send("\x05\x02"s),
                     P::Expect("\x01\x01u\x02pw"s), P::Send("\x01\x01"s), P::Stall()},
                    ProxyKind::Socks5,
                    "u",
                    {"error ProxyRefused 10053"},
                    {"Proxy error: Authentication failed", "Error: Could not connect to server."},
                    "authentication failed"},
        FailureCase{"HttpForbidden",
                    {P::ExpectAny(20), P::Send("HTTP/1.1 403 Forbidden\r\n\r\n"), P::Stall()},
                    ProxyKind::Http,
                    "",
                    {"error ProxyRefused 10053"},
                    {"Proxy error: Proxy request failed, can't connect through proxy server.",
                     "HTTP/1.1 403 Forbidden", "Error: Could not connect to server."},
                    "HTTP/1.1 403 Forbidden"},
        FailureCase{"ProxyClosesSilently",
                    {P::Expect(kSocks5Hello), P::Close()},
                    ProxyKind::Socks5,
                    "",
                    {"error ProxyRefused 10053"},
                    {"Error: Could not connect to server."},
                    "refused the connection"},
        FailureCase{"NotTlsAtAll",
                    {P::ExpectAny(1), P::Send("HTTP/1.0 400 Bad Request\r\n\r\n"), P::Close()},
                    ProxyKind::None,
                    "",
                    {"error TlsFailed 10053"},
                    {"Status: Connected to server.", "Could not establish SSL connection"},
                    "TLS handshake with 127.0.0.1 port",
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(EntryFlow, RefusedDestination)
{
    const std::uint16_t port = ReserveFreePort();  // nothing listens there
    EntryRecorder r;
    // Open succeeds even though the connect is bound to fail: the refusal arrives through onError
    // once the loop runs.
    ASSERT_TRUE(r.connection.Open(Direct(port)));
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, (Events{"error ConnectFailed 10061"}));
    EXPECT_EQ(r.lines,
              (Events{"Connecting, please wait...", "Error: Could not connect to server."}));
    EXPECT_EQ(r.error.message,
              "connect to 127.0.0.1 port " + std::to_string(port) + ": connection refused (10061)");
    // Compares the Winsock code 10061 with the portable condition, so it holds only while the
    // code's error category maps one to the other.
    EXPECT_TRUE(r.error.code == std::errc::connection_refused);
}

TEST(EntryFlow, RefusedProxy)
{
    const std::uint16_t port = ReserveFreePort();
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(ViaProxy(ProxyKind::Socks5, port, 80)));
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, (Events{"error ConnectFailed 10061"}));
    // The event is the same as for a refused destination. Only the extra proxy line and the start
    // of the message tell the two apart.
    EXPECT_TRUE(InOrder(
        r.lines, {"Connecting, please wait...", "Proxy error: Can't connect to proxy server.",
                  "Error: Could not connect to server."}))
        << Joined(r.lines);
    EXPECT_EQ(r.error.message.rfind("connect to proxy 127.0.0.1 port", 0), 0u) << r.error.message;
}

// Names other than localhost never leave the machine: the hook answers for the resolver.
class EntryLookup : public testing::Test {
protected:
    void SetUp() override
    {
        // The hook follows the resolver's convention: 0 with at least one address added, or a
        // Winsock error code. Addresses are given in network byte order, hence the htonl.
        win::SetResolverHook([](const std::string& name, std::vector<std::uint32_t>& addrs) {
            if (name != "known.test")
                return win::WSAHOST_NOT_FOUND;
            addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
            return 0;
        });
    }
    // The hook is shared by the whole process, so if it stayed in place it would answer the
    // lookups of tests that run later.
    void TearDown() override { win::SetResolverHook({}); }
};

TEST_F(EntryLookup, UnknownHostDirect)
{
    EntryRecorder r;
    Chain chain = Direct(80);
    chain.host = "unknown.test";
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    // 11001 is the WSAHOST_NOT_FOUND that the hook returned, passed on unchanged.
    EXPECT_EQ(r.events, (Events{"error HostNotResolved 11001"}));
    EXPECT_EQ(r.error.message, "could not resolve host unknown.test: host not found (11001)");
}

// The bottom of the chain resolves without blocking: the name fails the connect afterwards.
TEST_F(EntryLookup, UnknownHostUnderTls)
{
    EntryRecorder r;
    Chain chain = Direct(443);
    chain.host = "unknown.test";
    chain.tls.enabled = true;
    ASSERT_TRUE(r.connection.Open(chain));
    EXPECT_TRUE(r.events.empty()) << "never reported from inside Open";
    ASSERT_TRUE(r.RunToEnd());
    // Although the name fails only after the connect has begun, it is still reported as
    // HostNotResolved and not as ConnectFailed, with the same code as without TLS.
    EXPECT_EQ(r.events, (Events{"error HostNotResolved 11001"}));
    EXPECT_TRUE(
        InOrder(r.lines, {"Connecting, please wait...", "Error: Could not connect to server."}))
        << Joined(r.lines);
}

TEST_F(EntryLookup, UnknownProxyHost)
{
    EntryRecorder r;
    Chain chain = ViaProxy(ProxyKind::Socks5, 1080, 80);
    chain.proxy.host = "proxy.unknown.test";
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    // The code is the one for an unknown destination, but the failure differs, so a caller can
    // tell which of the two names was wrong.
    EXPECT_EQ(r.events, (Events{"error ProxyNotResolved 11001"}));
    EXPECT_TRUE(InOrder(
        r.lines, {"Connecting, please wait...", "Proxy error: Can't connect to proxy server.",
                  "Error: Could not connect to server."}))
        << Joined(r.lines);
}

TEST_F(EntryLookup, Socks4CannotCarryAnUnknownName)
{
    // A peer has to be there because the client connects to the proxy while the name is being
    // looked up. Without it the connect itself could fail first and hide the error under test.
    P peer({P::Stall()});
    EntryRecorder r;
    Chain chain = ViaProxy(ProxyKind::Socks4, peer.Port(), 80);
    chain.host = "unknown.test";
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    // SOCKS4 requests hold an IPv4 address, so a name that cannot be resolved here leaves nothing
    // to send. The code is therefore 10022, invalid argument, and not the 11001 from the hook.
    EXPECT_EQ(r.events, (Events{"error HostNotResolved 10022"}));
    EXPECT_EQ(r.error.message, "could not resolve host unknown.test (SOCKS4 carries no names)");
    // The proxy layer looks the name up without blocking: the connect is under way first.
    EXPECT_TRUE(InOrder(
        r.lines, {"Connecting, please wait...", "Proxy error: Can't resolve host of proxy server.",
                  "Error: Could not connect to server."}))
        << Joined(r.lines);
}

// socks5h: the proxy gets the name as given (address type 3), and nothing is looked up here.
TEST_F(EntryLookup, NameResolvedThroughTheProxyIsNeverLookedUp)
{
    std::atomic<int> lookups = 0;
    // Replaces the fixture's hook for this test. It answers any name with success, so a stray
    // lookup would not fail by itself and the counter is needed to reveal it.
    win::SetResolverHook([&lookups](const std::string&, std::vector<std::uint32_t>& addrs) {
        ++lookups;
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    // The request holds type 3, the length 0x0a = 10 of "known.test", the name, and port 0x0050 =
    // 80. The escape \x0a ends there only because k is not a hex digit; a name starting with a to
    // f would be swallowed by it. The greeting is sent together with the proxy's reply, so bytes
    // that follow the reply must still be delivered as data.
    P peer({P::Expect("\x05\x01\x00"s), P::Send("\x05\x00"s),
            P::Expect("\x05\x01\x00\x03\x0aknown.test\x00\x50"s),
            P::Send("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s + kGreeting), P::Stall()});
    EntryRecorder r;
    Chain chain = ViaProxy(ProxyKind::Socks5, peer.Port(), 80);
    chain.host = "known.test";
    chain.proxy.resolveThroughProxy = true;
    ASSERT_TRUE(r.connection.Open(chain));
    // The script does not close the connection after the greeting, so the test waits for the bytes
    // and not for an end.
    ASSERT_TRUE(RunUntil([&] { return r.received == kGreeting; }));
    EXPECT_EQ(r.events, (Events{"connected", "data"}));
    EXPECT_FALSE(peer.Failed());
    EXPECT_EQ(lookups, 0);
}

TEST_F(EntryLookup, Socks4CannotSendANameToTheProxy)
{
    EntryRecorder r;
    Chain chain = ViaProxy(ProxyKind::Socks4, 1080, 80);
    // The hook knows this name, so a local lookup would have succeeded. What makes the chain
    // invalid is asking a SOCKS4 proxy to resolve it.
    chain.host = "known.test";
    chain.proxy.resolveThroughProxy = true;
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, (Events{"error InvalidChain 10022"}));
    EXPECT_EQ(r.error.message,
              "the destination cannot be sent to the SOCKS4 proxy 127.0.0.1:1080: invalid argument "
              "(10022)");
    EXPECT_TRUE(
        InOrder(r.lines, {"Proxy error: Proxy request failed, can't connect through proxy server.",
                          "SOCKS4 cannot carry a destination name to the proxy",
                          "Error: Can't connect to proxy server."}))
        << Joined(r.lines);
}

TEST_F(EntryLookup, KnownNameConnects)
{
    GreetingServer server;
    EntryRecorder r;
    Chain chain = Direct(server.Port());
    chain.host = "known.test";
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
}

TEST(EntryFlow, InvalidChainIsReportedFromTheQueue)
{
    EntryRecorder r;
    Chain chain;
    // With the port set, the empty host is the only thing wrong with this chain.
    chain.port = 80;
    ASSERT_TRUE(r.connection.Open(chain));
    EXPECT_TRUE(r.events.empty());
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, (Events{"error InvalidChain 10022"}));
    EXPECT_EQ(r.error.message, "no destination host");
    // The chain is turned down before the connecting line would be written, so the error is the
    // only thing reported.
    EXPECT_TRUE(r.lines.empty());
}

TEST(EntryFlow, TlsLibraryMissingNeverConnectsInTheClear)
{
    GreetingServer server;
    // Overrides the library names for the whole process, and has to come before Open so that this
    // connection is the one that fails to load them.
    SetTlsLibraryNames("libtavrel-no-such-ssl.so.3", nullptr);
    EntryRecorder r;
    Chain chain = Direct(server.Port());
    chain.tls.enabled = true;
    ASSERT_TRUE(r.connection.Open(chain));
    // The result is kept and asserted only after the names are reset: a failing ASSERT returns
    // from the test at once and would leave the false name in place for later tests.
    const bool ended = r.RunToEnd();
    SetTlsLibraryNames(nullptr, nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.events, (Events{"error TlsFailed 10053"}));
    EXPECT_TRUE(InOrder(r.lines, {"Failed to load OpenSSL DLLs"})) << Joined(r.lines);
    // The server speaks plain text and would have accepted a connection, so a count of zero shows
    // that the attempt ended before anything was dialled.
    EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace tavrel::test
