// IPv6 destinations and proxies: a literal with or without brackets reaches its peer, and every
// message that puts an address beside a port writes the IPv6 address in brackets.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "tests/common/PosixLoopback.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/entry/EntryRecorder.h"
#include "tests/peers/GreetingServer.h"
#include "tests/peers/TlsPeers.h"

namespace tavrel::test {
namespace {

using namespace std::string_literals;
using P = ScriptedPeer;

// A port of ::1 that nothing listens on.
std::uint16_t ClosedIpv6Port()
{
    // Port 0 lets the system choose a free port, which PosixListen writes back. Closing the socket
    // then leaves a port with no listener. If listening fails, the result is 0, which the caller
    // has to check.
    std::uint16_t port = 0;
    const int fd = PosixListen(1, port, Loopback::IPv6);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

struct RefusedCase {
    const char* name;
    const char* host;  // the destination, or the proxy when viaProxy
    bool viaProxy;
    // Used as a printf format with one unsigned argument, so it must contain no other conversion,
    // and a percent sign would have to be doubled.
    const char* message;  // %u: the refused port
};

class EntryIpv6Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(EntryIpv6Refused, MessageBracketsTheAddress)
{
    const RefusedCase& c = GetParam();
    const std::uint16_t port = ClosedIpv6Port();
    ASSERT_NE(port, 0);
    Chain chain;
    chain.host = c.viaProxy ? "127.0.0.1" : c.host;
    chain.port = c.viaProxy ? 4242 : port;
    if (c.viaProxy) {
        chain.proxy.kind = ProxyKind::Socks5;
        chain.proxy.host = c.host;
        chain.proxy.port = port;
    }
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    RunUntilIdle(50);
    EXPECT_EQ(r.events, (Events{"error ConnectFailed 10061"}));
    EXPECT_TRUE(
        InOrder(r.lines, {"Connecting, please wait...", "Error: Could not connect to server."}))
        << Joined(r.lines);
    char message[160];
    // The longest message, for a proxy with a five-digit port, takes 61 characters, well within
    // the 160. A longer one would be cut off, not written past the end.
    std::snprintf(message, sizeof message, c.message, static_cast<unsigned>(port));
    EXPECT_EQ(r.error.message, message);
}

// The bare and the bracketed spelling expect the same text, so brackets must be added to "::1" but
// not doubled for "[::1]".
INSTANTIATE_TEST_SUITE_P(
    Entry, EntryIpv6Refused,
    testing::Values(RefusedCase{"Destination", "::1", false,
                                "connect to [::1] port %u: connection refused (10061)"},
                    RefusedCase{"BracketedDestination", "[::1]", false,
                                "connect to [::1] port %u: connection refused (10061)"},
                    RefusedCase{"Proxy", "::1", true,
                                "connect to proxy [::1] port %u: connection refused (10061)"},
                    RefusedCase{"BracketedProxy", "[::1]", true,
                                "connect to proxy [::1] port %u: connection refused (10061)"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The parameter is the destination host as a user would write it. Each test below runs once per
// spelling and expects the same outcome from both.
class EntryIpv6Literal : public testing::TestWithParam<const char*> {};

TEST_P(EntryIpv6Literal, ReachesTheServerDirectly)
{
    GreetingServer server(kGreeting, GreetingServer::Mode::GreetAndClose, Loopback::IPv6);
    // A port of 0 means that the server could not listen on the IPv6 loopback.
    ASSERT_NE(server.Port(), 0);
    Chain chain;
    chain.host = GetParam();
    chain.port = server.Port();
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    RunUntilIdle(50);
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
    EXPECT_EQ(r.received, kGreeting);
}

// SOCKS5 carries the address as type 4, whichever way it is written.
TEST_P(EntryIpv6Literal, GoesToTheProxyAsAnIpv6Address)
{
    // The type byte 4, then the 16 bytes of ::1, which are fifteen zeros and a one.
    const std::string v6Loopback = "\x04"s + std::string(15, '\0') + "\x01"s;
    // The bytes 10 92 are port 4242. The proxy itself is reached over IPv4, so only the request to
    // it carries an IPv6 address.
    P peer({P::Expect("\x05\x01\x00"s), P::Send("\x05\x00"s),
            P::Expect("\x05\x01\x00"s + v6Loopback + "\x10\x92"s),
            P::Send("\x05\x00\x00"s + v6Loopback + "\x10\x92"s), P::Send(kGreeting), P::Close()});
    Chain chain;
    chain.host = GetParam();
    chain.port = 4242;
    chain.proxy.kind = ProxyKind::Socks5;
    chain.proxy.host = "127.0.0.1";
    chain.proxy.port = peer.Port();
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    RunUntilIdle(50);
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
    EXPECT_EQ(r.received, kGreeting);
}

TEST_P(EntryIpv6Literal, ProxyRefusalBracketsTheDestination)
{
    // 22 bytes are the whole request: 3 of header, 1 of address type, 16 of address and 2 of port.
    // Waiting for all of them keeps the refusal from being sent too early. The refusal holds an
    // IPv4 address of zeros, so its type need not match that of the request.
    P peer({P::Expect("\x05\x01\x00"s), P::Send("\x05\x00"s), P::ExpectAny(22),
            P::Send("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s), P::Close()});
    Chain chain;
    chain.host = GetParam();
    chain.port = 4242;
    chain.proxy.kind = ProxyKind::Socks5;
    chain.proxy.host = "127.0.0.1";
    chain.proxy.port = peer.Port();
    EntryRecorder r;
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    RunUntilIdle(50);
    EXPECT_EQ(r.events, (Events{"error ProxyRefused 10053"}));
    const std::string expected = "SOCKS5 proxy 127.0.0.1:" + std::to_string(peer.Port()) +
                                 " refused the connection to [::1] port 4242";
    // Only the beginning is fixed, so the message may go on after the destination's port.
    EXPECT_EQ(r.error.message.rfind(expected, 0), 0u) << r.error.message;
}

// The address without its brackets is what the certificate is checked against: one that names
// IP:::1 verifies, one that names only 127.0.0.1 and localhost is asked about.
TEST_P(EntryIpv6Literal, TlsChecksTheAddressAgainstTheCertificate)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    for (const CertKind cert : {CertKind::ManyNames, CertKind::CaSigned}) {
        const bool named = cert == CertKind::ManyNames;
        SCOPED_TRACE(named ? "names ::1" : "names 127.0.0.1");
        TlsServer server;
        ASSERT_TRUE(server.Start({.cert = cert, .greeting = "hi\n", .where = Loopback::IPv6}))
            << server.Error();
        Chain chain;
        chain.host = GetParam();
        chain.port = server.Port();
        chain.tls.enabled = true;
        // Trusting the server's own CA settles the question of the issuer in both passes, so the
        // names in the certificate are all that can make the outcomes differ.
        chain.tls.trust = Trust::File;
        chain.tls.trustPath = server.Files().caCert;
        EntryRecorder r;
        r.hook.data = [&](std::string_view) { r.connection.Close(); };
        ASSERT_TRUE(r.connection.Open(chain));
        RunUntil([&] { return !r.connection.IsOpen(); }, 10000);
        RunUntilIdle(50);
        // The recorder accepts by default, so in the second pass the question adds one event and
        // the connection still comes up.
        const Events expected =
            named ? Events{"connected", "data"} : Events{"certificate", "connected", "data"};
        EXPECT_EQ(r.events, expected) << Joined(r.lines);
        EXPECT_EQ(r.received, "hi\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Entry, EntryIpv6Literal, testing::Values("::1", "[::1]"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // address cannot serve as one. The first character tells the two
                             // spellings apart; a third value would need a name of its own, as
                             // duplicates are not allowed.
                             return std::string(*info.param == '[' ? "Bracketed" : "Bare");
                         });

}  // namespace
}  // namespace tavrel::test
