// Destroying, closing and reopening a Connection from inside each of its callbacks, the
// connect timeout at each stage, and the two ways to run the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <poll.h>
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

// The point at which a row deletes its connection. The first three values are told apart by the
// text and stage of a status event; each of the others stands for one callback of its own.
enum class Where {
    FirstStatus,
    ConnectedLine,
    TlsTrace,
    Connected,
    Data,
    Certificate,
    Closed,
    Error
};

struct DestroyCase {
    const char* name;
    Where where;
    bool tls;
    // Takes precedence over tls when the port is chosen, so InErrorTls has TLS enabled and still
    // meets a refused connect.
    bool refused;  // the destination refuses (for the error row)
};

class DestroyInside : public testing::TestWithParam<DestroyCase> {};

// The connection is deleted inside the callback; nothing may be called after it, and nothing
// of it may be touched (ASan watches the sanitizer build).
TEST_P(DestroyInside, CallsNothingAfterwards)
{
    const DestroyCase& c = GetParam();
    GreetingServer plain;
    TlsServer tls;
    if (c.tls) {
        TAVREL_SKIP_UNLESS_INSTALLED("openssl");
        ASSERT_TRUE(tls.Start({.greeting = "hi\n"})) << tls.Error();
    }
    // Held by pointer so that a callback can delete the object while the call into that callback
    // is still on the stack.
    auto connection = std::make_unique<Connection>();
    int callsAfter = 0;
    bool destroyed = false;
    const auto destroy = [&] {
        if (destroyed) {
            ++callsAfter;
            return;
        }
        // Set before the reset, so that a callback raised by the destructor itself already counts
        // as a call after the deletion.
        destroyed = true;
        connection.reset();
    };
    connection->onStatus = [&](const StatusEvent& e) {
        // The closure assigned to onStatus may go with the connection, so destroy() has to be the
        // last thing a branch does. `destroy` and the flags are locals of the test and stay valid.
        // The rfind at position 0 is a prefix test, so the text only has to begin with
        // "SSL_connect:".
        if (destroyed)
            ++callsAfter;
        else if (c.where == Where::FirstStatus ||
                 (c.where == Where::ConnectedLine && e.text == "Status: Connected to server.") ||
                 (c.where == Where::TlsTrace && e.text.rfind("SSL_connect:", 0) == 0 &&
                  e.stage == Stage::Tls))
            destroy();
    };
    const auto at = [&](Where w) {
        if (destroyed)
            ++callsAfter;
        else if (c.where == w)
            destroy();
    };
    connection->onConnected = [&] { at(Where::Connected); };
    connection->onData = [&](std::string_view) { at(Where::Data); };
    connection->onClosed = [&](std::error_code) { at(Where::Closed); };
    connection->onError = [&](const Error&) { at(Where::Error); };
    connection->onCertificate = [&](const CertificateInfo&, CertificateAnswer a) {
        // The answer comes before the deletion: in InCertificateQuestion the connection dies with
        // its question already answered, and in rows such as InDataTls a question that is asked
        // must be accepted for the handshake to go on.
        a.Accept();
        at(Where::Certificate);
    };
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = c.refused ? ReserveFreePort() : (c.tls ? tls.Port() : plain.Port());
    chain.tls.enabled = c.tls;
    // Open has to return true even if a status line raised within it has just deleted the
    // connection, so it cannot read the object to find its result.
    ASSERT_TRUE(connection->Open(chain));
    ASSERT_TRUE(RunUntil([&] { return destroyed; }));
    // Leaves time for work that was already queued at the deletion; a callback it raised would be
    // counted before the check.
    RunUntilIdle(100);
    EXPECT_EQ(callsAfter, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Entry, DestroyInside,
    testing::Values(DestroyCase{"InFirstStatusLineInsideOpen", Where::FirstStatus, true, false},
                    DestroyCase{"InConnectedLine", Where::ConnectedLine, false, false},
                    DestroyCase{"InTlsTraceInsideOpenSsl", Where::TlsTrace, true, false},
                    DestroyCase{"InCertificateQuestion", Where::Certificate, true, false},
                    DestroyCase{"InConnectedPlain", Where::Connected, false, false},
                    DestroyCase{"InConnectedTls", Where::Connected, true, false},
                    DestroyCase{"InDataPlain", Where::Data, false, false},
                    DestroyCase{"InDataTls", Where::Data, true, false},
                    DestroyCase{"InClosed", Where::Closed, false, false},
                    DestroyCase{"InError", Where::Error, false, true},
                    DestroyCase{"InErrorTls", Where::Error, true, true}),
    [](const testing::TestParamInfo<DestroyCase>& info) { return info.param.name; });

TEST(EntryLifetime, ReopenInsideTheErrorCallback)
{
    GreetingServer server;
    EntryRecorder r;
    Chain refused;
    refused.host = "127.0.0.1";
    refused.port = ReserveFreePort();
    Chain good = refused;
    good.port = server.Port();
    r.hook.error = [&](const Error&) {
        // The same recorder serves both attempts. Clearing the flag here makes the wait below last
        // until the second attempt ends, not just the refused one.
        r.ended = false;
        EXPECT_TRUE(r.connection.Open(good));
    };
    ASSERT_TRUE(r.connection.Open(refused));
    ASSERT_TRUE(r.RunToEnd());
    // One list for both attempts: the refusal, then the whole course of the connection opened
    // inside its callback.
    EXPECT_EQ(r.events, (Events{"error ConnectFailed 10061", "connected", "data", "closed 0"}));
    EXPECT_EQ(r.received, kGreeting);
}

// Peers that accept and then say nothing, at each stage of the chain.
struct TimeoutCase {
    const char* name;
    // For a value other than None the scripted peer plays the proxy. The destination names the
    // same port, but it is the proxy that is dialled.
    ProxyKind proxy;
    bool tls;
    std::vector<P::Step> script;
};

class ConnectTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(ConnectTimeout, FiresOnceWithTheClientsLines)
{
    const TimeoutCase& c = GetParam();
    P peer(c.script);
    EntryRecorder r;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = peer.Port();
    if (c.proxy != ProxyKind::None) {
        chain.proxy.kind = c.proxy;
        chain.proxy.host = "127.0.0.1";
        chain.proxy.port = peer.Port();
    }
    chain.tls.enabled = c.tls;
    chain.connectTimeout = std::chrono::milliseconds(200);
    // Taken before Open, so the measured time covers every stage of the attempt, such as the
    // SOCKS5 dialogue that SilentTlsBehindSocks5 completes before its TLS stage stalls.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(RunUntil([&] { return r.ended; }));
    // Read before the idle run below, whose 300 ms would otherwise count towards the upper bound.
    const auto took = std::chrono::steady_clock::now() - start;
    RunUntilIdle(300);  // nothing after it
    EXPECT_EQ(r.events, (Events{"error TimedOut 10060"}));
    EXPECT_TRUE(
        InOrder(r.lines, {"Error: Connection timed out.", "Error: Could not connect to server."}))
        << Joined(r.lines);
    // The lower bound catches a timeout that fires early. The upper one is loose, 1300 ms over the
    // setting, to leave room for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// The s suffix matters: these literals hold zero bytes, and as plain C strings they would end at
// the first one. "\x05\x00"s is two bytes long; without the suffix a std::string made from it
// would hold one.
INSTANTIATE_TEST_SUITE_P(
    Entry, ConnectTimeout,
    testing::Values(TimeoutCase{"SilentSocks5", ProxyKind::Socks5, false, {P::Stall()}},
                    TimeoutCase{"SilentHttpProxy", ProxyKind::Http, false, {P::Stall()}},
                    TimeoutCase{"SilentTlsServer", ProxyKind::None, true, {P::Stall()}},
                    TimeoutCase{"SilentTlsBehindSocks5",
                                ProxyKind::Socks5,
                                true,
                                {P::Expect("\x05\x01\x00"s), P::Send("\x05\x00"s), P::ExpectAny(10),
                                 P::Send("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s), P::Stall()}},
                    TimeoutCase{"DripFeedingSocks5",
                                ProxyKind::Socks5,
                                false,
                                {P::Expect("\x05\x01\x00"s), P::SendEvery("\x05\x00"s, 1, 200),
                                 P::Stall()}}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

int ThreadsOfThisProcess()
{
    // Linux keeps one entry per thread in this directory. The iterator is single-pass, so a count
    // needs a fresh one, as each call makes here.
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// The connect timeout runs on the queue's own timers: waiting attempts cost no thread each.
TEST(EntryLifetime, WaitingAttemptsWithATimeoutStartNoThread)
{
    std::uint16_t port = 0;
    // The backlog of 16 has to stay above kAttempts: no accept() takes a connection off the queue,
    // so all 8 attempts sit in it at once.
    const int listener = PosixListen(16, port);  // the kernel accepts, nobody answers
    ASSERT_GE(listener, 0);
    constexpr int kAttempts = 8;
    std::vector<std::unique_ptr<EntryRecorder>> attempts;
    const auto openOne = [&] {
        // Each recorder lives behind a pointer, so a growing vector does not move one whose
        // connection is running.
        auto r = std::make_unique<EntryRecorder>();
        Chain chain;
        chain.host = "127.0.0.1";
        chain.port = 4242;
        chain.proxy.kind = ProxyKind::Socks5;
        chain.proxy.host = "127.0.0.1";
        chain.proxy.port = port;
        // Long enough that no attempt should time out while the threads are counted; the check for
        // empty event lists relies on it.
        chain.connectTimeout = std::chrono::seconds(10);
        EXPECT_TRUE(r->connection.Open(chain));
        attempts.push_back(std::move(r));
        // Waits until the attempt has passed the TCP connect and is held up in the proxy dialogue,
        // the state whose cost in threads is measured.
        return RunUntil([&] { return attempts.back()->connection.GetStage() == Stage::Proxy; });
    };
    ASSERT_TRUE(openOne());
    // The base count is taken with one attempt already waiting, so threads that come with the
    // first connection are not charged to the other seven.
    const int withOne = ThreadsOfThisProcess();
    for (int i = 1; i < kAttempts; ++i)
        ASSERT_TRUE(openOne());
    EXPECT_EQ(ThreadsOfThisProcess() - withOne, 0) << "for " << kAttempts - 1 << " more attempts";
    for (const auto& r : attempts)
        EXPECT_TRUE(r->events.empty());
    // The connections go before the listener, so closing it cannot end an attempt that is still
    // waiting.
    attempts.clear();
    ::close(listener);
}

// One connection, opened again: each attempt has the timeout its own chain gives.
TEST(EntryLifetime, ReopenedConnectionTakesEachChainsTimeout)
{
    std::uint16_t port = 0;
    const int listener = PosixListen(16, port);  // the kernel accepts, nobody answers
    ASSERT_GE(listener, 0);
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = 4242;
    chain.proxy.kind = ProxyKind::Socks5;
    chain.proxy.host = "127.0.0.1";
    chain.proxy.port = port;
    EntryRecorder r;
    // Changes the one shared chain and opens the same connection again, so a timer surviving from
    // an earlier attempt would show in the later one.
    const auto attempt = [&](std::chrono::milliseconds timeout) {
        r.ended = false;
        chain.connectTimeout = timeout;
        EXPECT_TRUE(r.connection.Open(chain));
    };
    attempt(std::chrono::milliseconds(150));
    ASSERT_TRUE(r.RunToEnd());
    // Zero means no timeout. The 400 ms wait is well past the 150 ms of the attempt before, so a
    // timer left over from it would have fired by the IsOpen check.
    attempt(std::chrono::milliseconds(0));
    RunUntilIdle(400);
    EXPECT_TRUE(r.connection.IsOpen()) << "no timeout left over from the attempt before";
    r.connection.Close();
    attempt(std::chrono::milliseconds(150));
    ASSERT_TRUE(r.RunToEnd());
    // Two errors for three attempts: the middle one was ended by Close(), which adds no event.
    EXPECT_EQ(r.events, (Events{"error TimedOut 10060", "error TimedOut 10060"}));
    ::close(listener);
}

TEST(EntryLifetime, NoTimeoutAfterTheConnection)
{
    // Echo mode keeps the server's side open. A server that closes after its greeting would add a
    // closed event and leave IsOpen() false.
    GreetingServer server(kGreeting, GreetingServer::Mode::Echo);
    EntryRecorder r;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    chain.connectTimeout = std::chrono::milliseconds(100);
    ASSERT_TRUE(r.connection.Open(chain));
    // Three times the timeout, so a timer still armed after the connect would have fired.
    RunUntilIdle(300);
    EXPECT_EQ(r.events, (Events{"connected", "data"}));
    EXPECT_TRUE(r.connection.IsOpen());
}

TEST(EntryRunLoop, StopFromAnotherThreadAndPostedTasksRunOnTheLoopThread)
{
    RunLoop loop;
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> ranHere{false};
    std::thread other([&] {
        loop.Post([&] { ranHere = std::this_thread::get_id() == loopThread; });
        // Gives the loop time to run the posted task before it is told to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        loop.Stop();
    });
    loop.Run();
    // The thread uses loop and ranHere by reference, so it has to end before they go out of scope.
    other.join();
    EXPECT_TRUE(ranHere);
}

TEST(EntryRunLoop, RunForEndsOnTimeAndAStopBeforeRunIsConsumed)
{
    RunLoop loop;
    const auto start = std::chrono::steady_clock::now();
    // RunFor returns false when the time ran out and true when Stop ended it.
    EXPECT_FALSE(loop.RunFor(std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // With no run in progress the stop is kept for the next one, which returns true at once
    // instead of after 5 seconds. That uses it up, so the 10 ms run after it ends on time again.
    loop.Stop();
    EXPECT_TRUE(loop.RunFor(std::chrono::seconds(5)));
    EXPECT_FALSE(loop.RunFor(std::chrono::milliseconds(10)));
}

TEST(EntryRunLoop, WatchedDescriptorBesideAConnection)
{
    GreetingServer server(kGreeting, GreetingServer::Mode::Echo);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    RunLoop loop;
    EntryRecorder r;
    int readable = 0;
    // What arrives on the pipe goes to the server; its echo ends the loop.
    loop.Watch(fds[0], [&] {
        ++readable;
        char buffer[64];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            r.connection.Send(std::string_view(buffer, static_cast<std::size_t>(n)));
        // Removes the watch from inside its own handler, which is why readable ends at 1. It comes
        // last, after the captures have been used.
        loop.Unwatch(fds[0]);
    });
    // Starts the chain: the six bytes go into the pipe, the watch reads and sends them, the server
    // echoes them, and the data hook stops the loop.
    r.hook.connected = [&] { EXPECT_EQ(::write(fds[1], "typed\n", 6), 6); };
    r.hook.data = [&](std::string_view) {
        // Searches all that was received, not just the latest piece, because the echo may arrive
        // split or joined to the greeting.
        if (r.received.find("typed\n") != std::string::npos)
            loop.Stop();
    };
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    ASSERT_TRUE(r.connection.Open(chain));
    // True means the echo came back and stopped the loop; running out of time would give false.
    EXPECT_TRUE(loop.RunFor(std::chrono::seconds(5)));
    EXPECT_EQ(readable, 1);
    EXPECT_EQ(r.received, std::string(kGreeting) + "typed\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(EntryRunLoop, EmbeddingThroughTheDescriptor)
{
    GreetingServer server;
    EntryRecorder r;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    ASSERT_TRUE(r.connection.Open(chain));
    // Another loop: poll the descriptor, pump when it is readable.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!r.ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{QueueDescriptor(), POLLIN, 0};
        // The 100 ms limit on poll lets the loop look at its deadline even when nothing happens. A
        // timeout or a failed poll pumps nothing and simply goes round again.
        if (::poll(&p, 1, 100) > 0)
            PumpQueue();
    }
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
}

}  // namespace
}  // namespace tavrel::test
