// tavrel-probe against scripted peers, for what the real ones never do: SOCKS replies with each
// code, a hostile HTTP status line, silence at every stage, a reset, an empty reply, and the
// half-close of -i seen from the server's side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/cli/JsonLine.h"
#include "tests/cli/ProbeRun.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/PeerProcess.h"

namespace tavrel::test {
namespace {

using namespace std::string_literals;
using P = ScriptedPeer;

// Version 5, one method offered, method 0 (no authentication). The s suffix keeps the zero byte,
// at which a plain C string would end.
const std::string kSocks5Hello = "\x05\x01\x00"s;
const std::string kSocks5Ok = "\x05\x00"s;

// A CONNECT request for the IPv4 loopback address: version, command, a reserved byte, address type
// 1, four address bytes and the port with its high byte first. Port 4242 is 0x1092, so the request
// ends in 0x10 0x92.
std::string Socks5Request(std::uint16_t port)
{
    return "\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xFF);
}

// Ten bytes with the code in the second and an all-zero IPv4 address and port behind it. Code 0
// means success.
std::string Socks5Reply(int code)
{
    return "\x05"s + static_cast<char>(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s;
}

// Short form for runs that need only arguments; tests that use input, the environment or a closed
// output fill in a ProbeRequest themselves.
ProbeResult Probe(std::vector<std::string> args, int timeoutMs = 10000)
{
    ProbeRequest request;
    request.args = std::move(args);
    request.timeoutMs = timeoutMs;
    return RunProbe(request);
}

// Always gives the IPv4 loopback address, so a peer listening on IPv6 needs its URL written out.
std::string Via(const P& peer, const std::string& scheme = "socks5")
{
    return scheme + "://127.0.0.1:" + std::to_string(peer.Port());
}

struct ReplyCase {
    const char* name;
    std::string reply;
    std::string why;  // after "refused the connection: "
};

class SocksRefusal : public testing::TestWithParam<ReplyCase> {};

// Nothing has to listen on port 4242: the scripted proxy answers the request itself, and the probe
// must turn the code into words, end with 97 and write nothing to standard output.
TEST_P(SocksRefusal, NamesTheReplyInWords)
{
    P peer({P::Expect(kSocks5Hello), P::Send(kSocks5Ok), P::Expect(Socks5Request(4242)),
            P::Send(GetParam().reply), P::Close()});
    const ProbeResult result = Probe({"-x", Via(peer), "127.0.0.1", "4242"});
    EXPECT_EQ(result.status, 97) << result.Describe();
    EXPECT_EQ(result.err, "tavrel-probe: SOCKS5 proxy 127.0.0.1:" + std::to_string(peer.Port()) +
                              " refused the connection: " + GetParam().why + "\n");
    EXPECT_EQ(result.out, "");
}

// UnknownCode shows that a code without a text of its own is still reported by number. NotSocks5
// has the length of a valid reply but starts with version 4, so it has to be rejected for its
// content and not for being short.
INSTANTIATE_TEST_SUITE_P(
    Probe, SocksRefusal,
    testing::Values(
        ReplyCase{"GeneralFailure", Socks5Reply(1), "general SOCKS server failure (reply 1)"},
        ReplyCase{"HostUnreachable", Socks5Reply(4), "host unreachable (reply 4)"},
        ReplyCase{"CommandNotSupported", Socks5Reply(7), "command not supported (reply 7)"},
        ReplyCase{"UnknownCode", Socks5Reply(42), "unknown reply (reply 42)"},
        ReplyCase{"NotSocks5", "\x04\x5b\x00\x00\x00\x00\x00\x00\x00\x00"s,
                  "closed the connection without a valid reply"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// socks5h:// sends the name as given and never asks the local resolver; socks5:// asks it first.
TEST(ProbeScripted, Socks5hNamesGoToTheProxyUnresolved)
{
    const std::string name = "only-the-proxy-knows.test";
    // Address type 3 carries a name: one length byte, here 25, then the name itself without a
    // terminator, then the port.
    const std::string request =
        "\x05\x01\x00\x03"s + static_cast<char>(name.size()) + name + "\x10\x92"s;  // port 4242
    TempDir dir("probe-lookups");
    const std::string log = dir.File("lookups");
    // The greeting is sent together with the proxy's reply, so both may arrive in one read. The
    // probe has to pass on whatever follows the ten reply bytes.
    P peer({P::Expect(kSocks5Hello), P::Send(kSocks5Ok), P::Expect(request),
            P::Send(Socks5Reply(0) + "220 hello\r\n"), P::Close()});
    ProbeRequest run;
    run.args = {"-x", Via(peer, "socks5h"), name, "4242"};
    run.hooked = true;
    run.env = {"TAVREL_TEST_LOOKUP_LOG=" + log};
    const ProbeResult result = RunProbe(run);
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, "220 hello\r\n");
    // The missing file is the proof: the hooked build writes looked-up names to it, so even one
    // look-up would have created it.
    EXPECT_EQ(::access(log.c_str(), F_OK), -1) << "a name was looked up here";

    // The second run shows that the log works at all, without which the check above could pass for
    // the wrong reason. Its own result is ignored, and the short timeout keeps it from waiting on
    // the silent proxy.
    P other({P::Stall()});
    run.args = {"--connect-timeout", "0.3", "-x", Via(other, "socks5"), name, "4242"};
    RunProbe(run);
    std::ifstream in(log);
    // Reads the whole log; if the file does not exist the string is empty and the check below
    // fails.
    const std::string asked((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(asked.find(name + "\n"), std::string::npos) << "socks5:// looks the name up first";
}

TEST(ProbeScripted, ProxyThatWantsCredentialsNoneWereGiven)
{
    // The proxy picks method 2, user name and password, although the probe offered only method 0.
    // The message must say that authentication is required, which differs from the text for a
    // proxy that finds no method in common.
    P peer({P::Expect(kSocks5Hello), P::Send("\x05\x02"s), P::Stall()});
    const ProbeResult result = Probe({"-x", Via(peer), "127.0.0.1", "4242"});
    EXPECT_EQ(result.status, 97) << result.Describe();
    EXPECT_EQ(result.err, "tavrel-probe: SOCKS5 proxy 127.0.0.1:" + std::to_string(peer.Port()) +
                              " refused the connection: authentication required\n");
}

// A status line that tries to repaint the terminal, forge a line, break the JSON and carry
// bytes that are not UTF-8.
const std::string kHostileStatus = "HTTP/1.1 403 \x1b[2J\"no\\pe\"\xff\xfe\r\nforged: yes";

// Sends the status line through both places that show it, the -v output and the final error, and
// expects the same escaped form in each.
TEST(ProbeScripted, HostileProxyTextIsEscapedOnTheTerminal)
{
    P peer({P::ExpectAny(20), P::Send(kHostileStatus + "\r\n\r\n"), P::Stall()});
    const ProbeResult result = Probe({"-v", "-x", Via(peer, "http"), "127.0.0.1", "4242"});
    EXPECT_EQ(result.status, 97) << result.Describe();
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control characters.
    for (char c : result.err)
        ASSERT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << result.Describe();
    // What must appear is plain text: the escape byte as the four characters \x1b, the backslash
    // doubled, the quotes unchanged and the two invalid bytes in hexadecimal. The header line
    // after the status line is not part of it.
    const std::string shown = "HTTP/1.1 403 \\x1b[2J\"no\\\\pe\"\\xff\\xfe";
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "tavrel-probe: HTTP proxy 127.0.0.1:" + std::to_string(peer.Port()) +
                                " refused the connection: " + shown);
    EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end()) << "the -v line";
}

TEST(ProbeScripted, HostileProxyTextKeepsEveryJsonLineParseable)
{
    P peer({P::ExpectAny(20), P::Send(kHostileStatus + "\r\n\r\n"), P::Stall()});
    const ProbeResult result = Probe({"--json", "-x", Via(peer, "http"), "127.0.0.1", "4242"});
    EXPECT_EQ(result.status, 97) << result.Describe();
    bool sawError = false;
    // Each line is parsed by itself, so an unescaped quote or line break from the proxy would show
    // up as a line that is not a JSON object.
    for (const std::string& line : Lines(result.err)) {
        std::string why;
        const std::optional<Json> event = ParseJson(line, &why);
        ASSERT_TRUE(event && event->IsObject()) << why << ": " << line;
        if (event->Text("event") == "error") {
            sawError = true;
            EXPECT_EQ(event->Number("exit"), 97);
            EXPECT_EQ(event->Text("layer"), "proxy");
            // Parsing undoes the JSON escapes, so the escape byte, the quotes and the single
            // backslash are back as sent. The bytes 0xff and 0xfe become one replacement character
            // each.
            EXPECT_NE(event->Text("text").find("\x1b[2J\"no\\pe\"\xef\xbf\xbd\xef\xbf\xbd"),
                      std::string::npos)
                << "the text itself, bytes that are not UTF-8 as U+FFFD";
        }
    }
    // Without this check the test would pass on output that has no error event at all.
    EXPECT_TRUE(sawError) << result.err;
}

// proxy and tls choose the arguments, while script decides at which stage the peer falls silent.
struct SilentCase {
    const char* name;
    std::vector<P::Step> script;
    bool proxy;
    bool tls;
};

class SilentPeer : public testing::TestWithParam<SilentCase> {};

// One --connect-timeout has to cover every stage up to a usable connection: the proxy's method
// choice, its reply and the TLS handshake. 0.3 seconds must end as "300 ms" with status 28.
TEST_P(SilentPeer, ConnectTimeoutEndsTheRunWithTwentyEight)
{
    const SilentCase& c = GetParam();
    P peer(c.script);
    std::vector<std::string> args{"--connect-timeout", "0.3"};
    if (c.proxy)
        args.insert(args.end(), {"-x", Via(peer)});
    if (c.tls)
        args.insert(args.end(), {"--tls", "-k"});
    // With a proxy the peer's port is already in the URL and 4242 is only the destination asked
    // for. The message names that destination even though the proxy is the one that was silent.
    args.insert(args.end(), {"127.0.0.1", c.proxy ? "4242" : std::to_string(peer.Port())});
    const ProbeResult result = Probe(args);
    EXPECT_EQ(result.status, 28) << result.Describe();
    // The lower bound catches a run that gives up early for some other reason.
    EXPECT_GE(result.elapsed.count(), 300);
    EXPECT_LT(result.elapsed.count(), 300 + 1000) << "a small margin, on a loaded machine too";
    EXPECT_EQ(result.err, "tavrel-probe: connection to 127.0.0.1 port " +
                              (c.proxy ? "4242"s : std::to_string(peer.Port())) +
                              " timed out after 300 ms\n");
}

// In the last case the silence comes before any TLS byte, as the tunnel is never opened; only
// TlsServerSaysNothing stalls the handshake itself.
INSTANTIATE_TEST_SUITE_P(
    Probe, SilentPeer,
    testing::Values(SilentCase{"ProxySaysNothing", {P::Stall()}, true, false},
                    SilentCase{"ProxyStopsAfterTheMethod",
                               {P::Expect(kSocks5Hello), P::Send(kSocks5Ok), P::Stall()},
                               true,
                               false},
                    SilentCase{"TlsServerSaysNothing", {P::Stall()}, false, true},
                    SilentCase{"TlsThroughAProxyThatSaysNothing", {P::Stall()}, true, true}),
    [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// The limit also applies after the connection is up and data has come in. What arrived is still
// written out, and the message counts it: "220 hello" and its two line-end bytes make 11.
TEST(ProbeScripted, MaxTimeEndsARunThatNeverEnds)
{
    P peer({P::Send("220 hello\r\n"), P::Stall()});
    const ProbeResult result = Probe({"-m", "0.4", "127.0.0.1", std::to_string(peer.Port())});
    EXPECT_EQ(result.status, 28) << result.Describe();
    EXPECT_EQ(result.out, "220 hello\r\n");
    EXPECT_EQ(
        result.err,
        "tavrel-probe: operation timed out after 400 ms (--max-time) with 11 bytes received\n");
    EXPECT_GE(result.elapsed.count(), 400);
    EXPECT_LT(result.elapsed.count(), 400 + 1000);
}

TEST(ProbeScripted, ResetAfterDataIsAFailedConnection)
{
    // The pause gives the probe time to read the greeting, because a reset can discard data that
    // has not been read yet.
    P peer({P::Send("220 hello\r\n"), P::Pause(50), P::Reset()});
    const ProbeResult result = Probe({"127.0.0.1", std::to_string(peer.Port())});
    EXPECT_EQ(result.status, 56) << result.Describe();
    EXPECT_EQ(result.out, "220 hello\r\n");
    EXPECT_EQ(result.err, "tavrel-probe: connection to 127.0.0.1 port " +
                              std::to_string(peer.Port()) + " failed: connection reset (10054)\n");
}

TEST(ProbeScripted, FirstBlockOfAServerThatSaysNothing)
{
    // An orderly close before the first byte has its own status, 52, apart from the 56 for a
    // connection that breaks.
    P peer({P::Close()});
    const ProbeResult result = Probe({"--first-block", "127.0.0.1", std::to_string(peer.Port())});
    EXPECT_EQ(result.status, 52) << result.Describe();
    EXPECT_EQ(result.err, "tavrel-probe: the server at 127.0.0.1 port " +
                              std::to_string(peer.Port()) +
                              " closed the connection without data\n");
}

// The peer sends 6000 bytes and then stays connected. The probe has to stop at 4096 and exit with
// 0, without waiting for the rest or for the end of the connection.
TEST(ProbeScripted, FirstBlockIsAtMostWhatTheDesktopClientReads)
{
    const std::string block(6000, 'x');
    P peer({P::Send(block), P::Stall()});
    const ProbeResult result = Probe({"--first-block", "127.0.0.1", std::to_string(peer.Port())});
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, std::string(4096, 'x'));
}

// The runner closes standard input after "ping\n", the probe passes that on by closing only its
// sending side, and the peer answers after it has seen the end. Closing the whole connection at
// that point would lose the "bye".
TEST(ProbeScripted, EndOfInputHalfClosesAndTheReplyStillArrives)
{
    P peer({P::Expect("ping\n"), P::ExpectEof(), P::Send("bye\n"), P::Close()});
    ProbeRequest request;
    request.args = {"-i", "127.0.0.1", std::to_string(peer.Port())};
    request.input = "ping\n";
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, "bye\n");
    // Confirms the server's side of the script, which the output alone does not show.
    EXPECT_FALSE(peer.Failed());
}

TEST(ProbeScripted, Ipv6AddressWithAndWithoutBrackets)
{
    for (const char* form : {"[::1]", "::1"}) {
        SCOPED_TRACE(form);
        // The two times are written out only to reach the last argument, which makes the peer
        // listen on IPv6.
        P peer({P::Send("220 hello\r\n"), P::Close()}, 5000, 10000, Loopback::IPv6);
        const ProbeResult result = Probe({form, std::to_string(peer.Port())});
        EXPECT_EQ(result.status, 0) << result.Describe();
        EXPECT_EQ(result.out, "220 hello\r\n");
    }
    // Nothing listens on this port, so the connection is refused at once.
    const std::uint16_t port = ReserveFreePort();
    const ProbeResult refused = Probe({"[::1]", std::to_string(port)});
    EXPECT_EQ(refused.status, 7) << refused.Describe();
    EXPECT_EQ(refused.err, "tavrel-probe: connect to [::1] port " + std::to_string(port) +
                               ": connection refused (10061)\n");
}

// The probe's own messages name an IPv6 server in brackets, however it was typed.
TEST(ProbeScripted, Ipv6ServerInBracketsInTheProbesMessages)
{
    // Both spellings run through two messages, a reset after data and a close without data,
    // because each message prints the address.
    for (const char* form : {"[::1]", "::1"}) {
        SCOPED_TRACE(form);
        P reset({P::Send("220 hello\r\n"), P::Pause(50), P::Reset()}, 5000, 10000, Loopback::IPv6);
        const ProbeResult failed = Probe({form, std::to_string(reset.Port())});
        EXPECT_EQ(failed.status, 56) << failed.Describe();
        EXPECT_EQ(failed.err, "tavrel-probe: connection to [::1] port " +
                                  std::to_string(reset.Port()) +
                                  " failed: connection reset (10054)\n");
        P silent({P::Close()}, 5000, 10000, Loopback::IPv6);
        const ProbeResult empty = Probe({"--first-block", form, std::to_string(silent.Port())});
        EXPECT_EQ(empty.status, 52) << empty.Describe();
        EXPECT_EQ(empty.err, "tavrel-probe: the server at [::1] port " +
                                 std::to_string(silent.Port()) +
                                 " closed the connection without data\n");
    }
}

// A proxy reached over IPv6, and an IPv6 destination sent as SOCKS5's address type 4.
TEST(ProbeScripted, Ipv6ProxyAndIpv6Destination)
{
    // Address type 4 takes 16 bytes: fifteen zeros and a 1 are the address ::1, and the last two
    // bytes are port 4242.
    const std::string v6Request = "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x10\x92"s;
    P peer({P::Expect(kSocks5Hello), P::Send(kSocks5Ok), P::Expect(v6Request),
            P::Send(Socks5Reply(0) + "220 hello\r\n"), P::Close()},
           5000, 10000, Loopback::IPv6);
    // The brackets in the URL keep the colons of the address apart from the one before the port.
    const ProbeResult result =
        Probe({"-x", "socks5://[::1]:" + std::to_string(peer.Port()), "[::1]", "4242"});
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, "220 hello\r\n");
    EXPECT_FALSE(peer.Failed());
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process, and the
// runner would then report -1. Status 23 and a message therefore show that the probe handles the
// failed write itself. The peer stays connected, so the failed write has to end the run.
TEST(ProbeScripted, AReaderThatGoesAwayIsAWriteError)
{
    P peer({P::Send("220 hello\r\n"), P::Stall()});
    ProbeRequest request;
    request.args = {"127.0.0.1", std::to_string(peer.Port())};
    request.stdoutClosed = true;
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 23) << result.Describe();
    EXPECT_EQ(result.err, "tavrel-probe: cannot write standard output: Broken pipe\n");
}

}  // namespace
}  // namespace tavrel::test
