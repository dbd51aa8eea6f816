// The test fixtures themselves: the scripted peer plays its steps and reports mismatches, and
// every real proxy starts, listens and carries a hand-written SOCKS or HTTP exchange (a plain
// POSIX client, not the proxy layer) to the greeting target.
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <ostream>
#include <string>

#include "tests/common/ScriptedPeer.h"
#include "tests/peers/RawClient.h"
#include "tests/proxy/RealProxyHarness.h"
#include "tests/peers/ProxyPeers.h"

namespace tavrel::test {
namespace {

using namespace std::string_literals;
using P = ScriptedPeer;

// --- The scripted peer ----------------------------------------------------------------------

TEST(ScriptedPeerTest, PlaysItsStepsAndRecordsWhatItReceived)
{
    // The client below must follow these steps in the same order, as the peer waits for each
    // expected message before it goes on. ExpectAny(3) takes three bytes whatever they are, so the
    // content of "xyz" is checked only through Received().
    P peer({P::Expect("hello"), P::SendInPieces("abcdef", {1, 2}), P::ExpectAny(3), P::Close()});
    RawClient client(peer.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("hello"));
    EXPECT_EQ(client.Read(6), "abcdef");
    ASSERT_TRUE(client.Send("xyz"));
    // An empty read alone could also be a timeout. Eof() rules that out, and the zero errno rules
    // out a reset.
    EXPECT_EQ(client.Read(1), "");
    EXPECT_TRUE(client.Eof());
    EXPECT_EQ(client.LastErrno(), 0);  // an orderly close
    // The client can see the close before the peer marks its script as done, so the flag is polled
    // for up to 200 x 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && !peer.ScriptDone(); ++i)
        ::usleep(10000);
    EXPECT_TRUE(peer.ScriptDone());
    EXPECT_EQ(peer.Received(), "helloxyz");
    EXPECT_FALSE(peer.Failed());
}

TEST(ScriptedPeerTest, ResetIsSeenAsAConnectionReset)
{
    P peer({P::Expect("a"), P::Reset()});
    RawClient client(peer.Port());
    ASSERT_TRUE(client.Send("a"));
    EXPECT_EQ(client.Read(1), "");
    // The read comes back empty just as after an orderly close; the errno is what tells the two
    // apart.
    EXPECT_EQ(client.LastErrno(), ECONNRESET);
}

TEST(ScriptedPeerTest, StallKeepsTheConnectionOpenAndSilent)
{
    P peer({P::Send("x"), P::Stall()});
    RawClient client(peer.Port());
    EXPECT_EQ(client.Read(1), "x");
    // The short limit is meant to run out here: nothing arrives, and Eof() then confirms that the
    // connection is still open.
    EXPECT_EQ(client.Read(1, 300), "");
    EXPECT_FALSE(client.Eof());
    ASSERT_TRUE(client.Send("later"));
    // A stalled peer still takes in what is sent to it, so the bytes turn up in Received() after a
    // short while.
    for (int i = 0; i < 100 && peer.Received() != "later"; ++i)
        ::usleep(10000);
    EXPECT_EQ(peer.Received(), "later");
}

TEST(ScriptedPeerTest, AMismatchFailsTheTestWithBothByteStrings)
{
    // The macro passes only if exactly one non-fatal failure containing the text is raised while
    // the block runs, on whichever thread. The peer therefore lives inside the block, and the loop
    // waits for its script to end before the capture stops. The s suffix keeps the final zero byte
    // in both literals, which differ in the second byte, 01 against 02.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            P peer({P::Expect("\x05\x01\x00"s)});
            RawClient client(peer.Port());
            client.Send("\x05\x02\x00"s);
            for (int i = 0; i < 300 && !peer.ScriptDone(); ++i)
                ::usleep(10000);
        },
        "want 05 01 00");
}

TEST(ScriptedPeerTest, AShortMessageTimesOutBoundedly)
{
    // The client sends 2 of the 4 bytes and stays connected, so the peer's own limit of 200 has to
    // end the wait, not a close. The loop allows about 3 seconds for that.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            P peer({P::Expect("abcd")}, 200);
            RawClient client(peer.Port());
            client.Send("ab");
            for (int i = 0; i < 300 && !peer.ScriptDone(); ++i)
                ::usleep(10000);
        },
        "timed out after 2 of 4 bytes");
}

// --- The launcher ---------------------------------------------------------------------------

bool GoneOrZombie(pid_t pid)
{
    // A process that has been reaped has no /proc entry, so a failed open counts as gone.
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return true;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so
    // the search starts from the last ')'. In "42 (sleep) Z 1" the state is two characters after
    // it.
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    // An unreadable or cut-off line counts as gone too. Testing close[1] first keeps close[2]
    // within the string.
    return close == nullptr || close[1] == '\0' || close[2] == 'Z';
}

// Returns an empty string for a missing file as well as for an empty one, which lets callers poll
// until a child process has written something.
std::string Slurp(const std::string& path)
{
    std::string all;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            all.append(buf, n);
        std::fclose(f);
    }
    return all;
}

TEST(PeerProcessTest, StopEndsTheWholeProcessGroupEvenWhenTermIsIgnored)
{
    TempDir dir("launcher");
    PeerCommand command;
    // A child that ignores SIGTERM, and a leader that does too: only SIGKILL ends them.
    command.argv = {
        FindProgram("sh"), "-c",
        "trap '' TERM; sleep 60 & echo $! > " + dir.File("child.pid") + "; exec sleep 60"};
    // Both processes ignore SIGTERM, as an ignored signal stays ignored across fork and exec. The
    // whole grace period therefore passes before the kill, and a short one keeps Stop() well under
    // the 3 seconds checked below.
    command.stopGraceMs = 200;
    PeerProcess process;
    ASSERT_TRUE(process.Start(command)) << process.Error();
    std::string childPid;
    // The shell creates the file before echo fills it, so the loop waits for content. The pid is
    // written after the trap is set, so by then SIGTERM is already ignored.
    for (int i = 0; i < 300 && childPid.empty(); ++i, ::usleep(10000))
        childPid = Slurp(dir.File("child.pid"));
    ASSERT_FALSE(childPid.empty());
    // Taken before Stop(), while the process is still known to be running.
    const pid_t leader = process.Pid();
    const auto started = std::chrono::steady_clock::now();
    process.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(GoneOrZombie(leader));
    // The background sleep is a child of the shell, not of this test, so its end is awaited by
    // polling.
    for (int i = 0; i < 300 && !GoneOrZombie(std::stoi(childPid)); ++i)
        ::usleep(10000);
    EXPECT_TRUE(GoneOrZombie(std::stoi(childPid)));
    EXPECT_FALSE(process.Running());
}

TEST(PeerProcessTest, AProgramThatExitsEarlyIsReportedWithItsLog)
{
    TempDir dir("launcher");
    PeerCommand command;
    command.argv = {FindProgram("sh"), "-c", "echo cannot bind the port; exit 3"};
    command.logFile = dir.File("peer.log");
    PeerProcess process;
    ASSERT_TRUE(process.Start(command)) << process.Error();
    const auto started = std::chrono::steady_clock::now();
    // Nothing listens on the reserved port, so the wait can end early only by noticing that the
    // program has exited. The 5-second bound below tells that apart from using up the full 10000
    // ms.
    EXPECT_FALSE(process.WaitListening(ReserveFreePort(), 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(process.Error().find("cannot bind the port"), std::string::npos) << process.Error();
}

TEST(PeerProcessTest, APrivateResolverCoversResolvConf)
{
    // Covering a file for one process alone needs a private mount namespace, which an ordinary
    // user or a container may not have.
    if (!PrivateMountsAvailable())
        GTEST_SKIP() << "no private mount namespace here (needs root with CAP_SYS_ADMIN)";
    TempDir dir("launcher");
    PeerCommand command;
    command.resolvConf = dir.Write("resolv.conf", "nameserver 127.0.0.1 # private\n");
    command.argv = {FindProgram("sh"), "-c", "cat /etc/resolv.conf > " + dir.File("seen")};
    PeerProcess process;
    ASSERT_TRUE(process.Start(command)) << process.Error();
    // The shell exits once cat has finished, so the copy is complete when it is read.
    for (int i = 0; i < 300 && process.Running(); ++i)
        ::usleep(10000);
    EXPECT_EQ(Slurp(dir.File("seen")), "nameserver 127.0.0.1 # private\n");
    EXPECT_NE(Slurp("/etc/resolv.conf"), "nameserver 127.0.0.1 # private\n");  // only inside
}

TEST(PeerProcessTest, ReservedPortsAreDistinctAndFree)
{
    const std::uint16_t a = ReserveFreePort();
    const std::uint16_t b = ReserveFreePort();
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    EXPECT_LT(a, 32768);  // below the ephemeral range: never an outgoing connection's port
    // With a limit of 0 there is no waiting: the port must simply have no listener now.
    EXPECT_FALSE(WaitForPort(a, 0));
}

// --- Real proxies, driven by hand ---------------------------------------------------------

std::string Port16(std::uint16_t port)
{
    // High byte first, as SOCKS wants it: 8080 becomes 1F 90. The braces build a string of exactly
    // two characters, even when one is zero.
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// Written separately from CBase64Encoder, so these exchanges do not depend on the code under test.
// It adds no line breaks, which would split the HTTP header it goes into.
std::string Base64(const std::string& in)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // The cast stops bytes from 0x80 up from being sign-extended into the other bits. For "f",
        // v is 0x660000: the first two groups are 25 and 32, giving "Zg", and the two missing
        // bytes become "==".
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

// SOCKS4 CONNECT to 127.0.0.1 (or SOCKS4A to a name); true when granted (CD 90).
bool Socks4(RawClient& c, std::uint16_t port, const char* name)
{
    const std::string address = name ? "\x00\x00\x00\x01"s : "\x7f\x00\x00\x01"s;
    std::string request = "\x04\x01"s + Port16(port) + address + "lab\0"s;
    if (name)
        request += name + "\0"s;
    if (!c.Send(request))
        return false;
    const std::string reply = c.Read(8);
    // A short reply, from a close or a timeout, counts as a refusal.
    return reply.size() == 8 && reply[0] == 0 && reply[1] == 0x5a;
}

// SOCKS5 CONNECT to 127.0.0.1; true when REP is 0.
bool Socks5(RawClient& c, std::uint16_t port, const Credentials* auth)
{
    // Offers a single method, so the proxy must either pick it or refuse: 02 for user and
    // password, 00 for none.
    if (!c.Send(auth ? "\x05\x01\x02"s : "\x05\x01\x00"s))
        return false;
    if (c.Read(2) != (auth ? "\x05\x02"s : "\x05\x00"s))
        return false;
    if (auth) {
        // Each length travels in one byte, so user and password can be at most 255 bytes long.
        c.Send("\x01"s + static_cast<char>(auth->user.size()) + auth->user +
               static_cast<char>(auth->password.size()) + auth->password);
        if (c.Read(2) != "\x01\x00"s)
            return false;
    }
    c.Send("\x05\x01\x00\x01\x7f\x00\x00\x01"s + Port16(port));
    // Ten bytes is a reply with an IPv4 address: 4 of header, 4 of address and 2 of port.
    const std::string reply = c.Read(10);
    return reply.size() == 10 && reply[1] == 0;
}

// HTTP CONNECT to 127.0.0.1; returns the status line.
std::string HttpConnect(RawClient& c, std::uint16_t port, const Credentials* auth)
{
    const std::string target = "127.0.0.1:" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (auth)
        request +=
            "Proxy-Authorization: Basic " + Base64(auth->user + ":" + auth->password) + "\r\n";
    c.Send(request + "\r\n");
    const std::string header = c.ReadHeader();
    // With no line end in the header, find returns npos and the whole text is returned; an empty
    // one then fails the status check in RunExchange.
    return header.substr(0, header.find("\r\n"));
}

enum class Exchange { Socks4, Socks4a, Socks5, Socks5Auth, Http, HttpAuth };

struct PeerRow {
    const char* name;
    PeerKind peer;
    Exchange exchange;
};

// Test lists show the row's name, not its bytes.
void PrintTo(const PeerRow& row, std::ostream* os)
{
    *os << row.name;
}

// Runs the exchange to the target; true when the tunnel opened.
bool RunExchange(Exchange e, RawClient& c, std::uint16_t target, const Credentials& accepted)
{
    switch (e) {
        case Exchange::Socks4:
            return Socks4(c, target, nullptr);
        case Exchange::Socks4a:
            // The name is left for the proxy to resolve, which is what sets this case apart from
            // plain SOCKS4.
            return Socks4(c, target, "localhost");
        case Exchange::Socks5:
            return Socks5(c, target, nullptr);
        case Exchange::Socks5Auth:
            return Socks5(c, target, &accepted);
        case Exchange::Http:
            // The spaces on both sides tie the match to the status field, as in "HTTP/1.1 200
            // Connection established".
            return HttpConnect(c, target, nullptr).find(" 200 ") != std::string::npos;
        case Exchange::HttpAuth:
            return HttpConnect(c, target, &accepted).find(" 200 ") != std::string::npos;
    }
    return false;
}

class RealPeerFixtureTest : public ::testing::TestWithParam<PeerRow> {};

TEST_P(RealPeerFixtureTest, CarriesAHandWrittenExchangeToTheGreeting)
{
    // Declared before the proxy, so the targets are destroyed after it and outlive its
    // connections.
    LabTargets targets;
    RunningProxy peer;
    TAVREL_ASSERT_PEER_STARTED(peer.Start(GetParam().peer, targets));
    RawClient client(peer.Port());
    ASSERT_TRUE(client.Connected());
    // The credentials come from the running proxy itself; the exchanges without authentication
    // ignore them.
    ASSERT_TRUE(RunExchange(GetParam().exchange, client, targets.GreetPort(), peer.Accepted()))
        << peer.Logs();
    EXPECT_EQ(client.Read(11), kGreeting);
    // One exchange must cause exactly one connection to the target, with no extra attempt by the
    // proxy.
    EXPECT_EQ(targets.Greet().Connections(), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Peers, RealPeerFixtureTest,
    ::testing::Values(
        PeerRow{"DanteSocks4", PeerKind::Dante, Exchange::Socks4},
        PeerRow{"DanteSocks5", PeerKind::Dante, Exchange::Socks5},
        PeerRow{"DanteSocks5UserPassword", PeerKind::DanteAuth, Exchange::Socks5Auth},
        PeerRow{"MicrosocksSocks5", PeerKind::Microsocks, Exchange::Socks5},
        PeerRow{"MicrosocksUserPassword", PeerKind::MicrosocksAuth, Exchange::Socks5Auth},
        PeerRow{"SshDynamicSocks4a", PeerKind::SshDynamic, Exchange::Socks4a},
        PeerRow{"TinyproxyConnect", PeerKind::Tinyproxy, Exchange::Http},
        PeerRow{"TinyproxyBasic", PeerKind::TinyproxyAuth, Exchange::HttpAuth},
        PeerRow{"SquidConnect", PeerKind::Squid, Exchange::Http},
        PeerRow{"SquidBasic", PeerKind::SquidAuth, Exchange::HttpAuth}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace tavrel::test
