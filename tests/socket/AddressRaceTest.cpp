// The race between addresses of a name: when the first address has not answered within the
// connection attempt delay, the next starts beside it and the first to connect wins; one that
// answers at once starts no race. With and without a layer, through the resolver hook, against a
// listener whose queue is full (it never answers) at the same port in the other family.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "socket/SystemSocketState.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SilentListener.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDelay = std::chrono::milliseconds(CONNECTION_ATTEMPT_DELAY_MS);

struct RaceCase {
    std::string name;
    std::vector<std::string> answer;  // the resolver's order
    Loopback peer;                    // the family that answers; the other one is silent
    const char* winner;               // the peer name once connected; null: none answers
    bool layered;
};

void PrintTo(const RaceCase& row, std::ostream* os)
{
    *os << row.name;
}

Loopback Other(Loopback where)
{
    return where == Loopback::IPv6 ? Loopback::IPv4 : Loopback::IPv6;
}

// The answering peer and a silent listener at the same port in the other family.
struct RaceScene {
    std::unique_ptr<P> peer;
    std::unique_ptr<SilentListener> silent;
    std::uint16_t port = 0;
};

RaceScene MakeScene(Loopback peerFamily)
{
    RaceScene scene;
    for (int attempt = 0; attempt < 5 && scene.port == 0; ++attempt) {
        scene.peer = std::make_unique<P>(std::vector<P::Step>{P::Send("hello"), P::Stall()}, 5000,
                                         10000, peerFamily);
        scene.silent = std::make_unique<SilentListener>(Other(peerFamily), scene.peer->Port());
        if (scene.silent->Port() == scene.peer->Port())
            scene.port = scene.peer->Port();
    }
    return scene;
}

class AddressRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(AddressRace, FirstToConnectWins)
{
    const RaceCase& c = GetParam();
    const int baseline = BaselineDescriptorCount();
    RaceScene scene = MakeScene(c.peer);
    ASSERT_NE(scene.port, 0) << "no port free in both families";
    if (!c.winner)
        scene.peer.reset();  // nobody answers: the silent listener and refusals only
    ScopedAddressResolverHook hook([&](const std::string& name, std::vector<std::string>& out) {
        out = c.answer;
        return name == "race.test" ? 0 : win::WSAHOST_NOT_FOUND;
    });
    {
        EventLog log;
        RecordingLayer layer("A", &log);
        RecordingSocket s(&log);
        if (c.layered) {
            ASSERT_TRUE(s.AttachLayer(&layer));
        }
        ASSERT_TRUE(s.Create());
        if (!c.winner)
            s.SetConnectTimeout(2 * CONNECTION_ATTEMPT_DELAY_MS + 200);
        Clock::time_point connected{};
        s.onConnect = [&](int) { connected = Clock::now(); };
        const Clock::time_point start = Clock::now();
        s.Connect("race.test", scene.port);
        ASSERT_TRUE(RunUntil([&] { return s.connects > 0 && (!c.winner || s.receives > 0); }))
            << log.Joined();
        RunUntilIdle();
        EXPECT_EQ(s.connects, 1) << log.Joined();
        const auto elapsed = connected - start;
        EXPECT_GE(elapsed, kDelay);
        EXPECT_LT(elapsed, kDelay * 3 + 1500ms);
        if (c.winner) {
            EXPECT_EQ(s.lastError, 0);
            std::string text;
            unsigned int port = 0;
            ASSERT_TRUE(s.GetPeerName(text, port));
            EXPECT_EQ(text, c.winner);
            char b[8];
            EXPECT_EQ(s.Receive(b, sizeof b), 5);
            if (c.layered) {
                EXPECT_EQ(layer.GetState(), LAYER_CONNECTED);
            }
        } else {
            EXPECT_EQ(s.lastError, win::WSAETIMEDOUT);
        }
        s.Close();
    }
    scene = {};
    EXPECT_EQ(OpenDescriptorCount(), baseline) << "an attempt's system socket was left open";
}

std::vector<RaceCase> RaceCases()
{
    const std::vector<RaceCase> base = {
        {"SilentIPv6ThenIPv4", {"::1", "127.0.0.1"}, Loopback::IPv4, "127.0.0.1", false},
        {"SilentIPv4ThenIPv6", {"127.0.0.1", "::1"}, Loopback::IPv6, "::1", false},
        // The racer is refused at once and the third address takes its place.
        {"RacerRefusedThenThird",
         {"::1", "127.0.0.2", "127.0.0.1"},
         Loopback::IPv4,
         "127.0.0.1",
         false},
        // Nobody answers: the connect timeout ends it, every attempt's socket closed.
        {"NoneAnswers", {"::1", "127.0.0.2"}, Loopback::IPv4, nullptr, false},
    };
    std::vector<RaceCase> rows;
    for (const RaceCase& row : base) {
        rows.push_back(row);
        rows.push_back(row);
        rows.back().name += "Layered";
        rows.back().layered = true;
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, AddressRace, ::testing::ValuesIn(RaceCases()),
                         [](const auto& info) { return info.param.name; });

// An address that answers at once starts no race: the other address never hears of the connect.
TEST(AddressRace, NoSecondAttemptWhenTheFirstAnswers)
{
    // The port the system gave the peer may be taken in the other family by someone else.
    std::unique_ptr<P> peer;
    int other = -1;
    for (int attempt = 0; attempt < 5 && other < 0; ++attempt) {
        peer = std::make_unique<P>(std::vector<P::Step>{P::Send("hello"), P::Stall()});
        other = PosixListenAt(Loopback::IPv6, peer->Port());
    }
    ASSERT_GE(other, 0) << "no port free in both families";
    ScopedAddressResolverHook hook([](const std::string&, std::vector<std::string>& out) {
        out = {"127.0.0.1", "::1"};
        return 0;
    });
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    s.Connect("both.test", peer->Port());
    ASSERT_TRUE(RunUntil([&] { return s.receives > 0; }));
    RunUntil([] { return false; }, static_cast<int>(2 * CONNECTION_ATTEMPT_DELAY_MS));
    EXPECT_FALSE(PosixConnectionWaits(other, 0)) << "a second attempt was started";
    EXPECT_EQ(s.connects, 1);
    ::close(other);
}

// The first attempt fails while the second is under way: the second carries on as the socket's
// own and connects when its listener answers its retransmitted SYN.
TEST(AddressRace, SecondAttemptCarriesOnWhenTheFirstFails)
{
    // The port the system gave the first may be taken in the other family by someone else.
    std::unique_ptr<SilentListener> firstListener, secondListener;
    for (int attempt = 0; attempt < 5; ++attempt) {
        firstListener = std::make_unique<SilentListener>(Loopback::IPv6);
        if (firstListener->Port() == 0)
            continue;
        secondListener = std::make_unique<SilentListener>(Loopback::IPv4, firstListener->Port());
        if (secondListener->Port() == firstListener->Port())
            break;
    }
    ASSERT_TRUE(firstListener && secondListener && firstListener->Port() != 0 &&
                secondListener->Port() == firstListener->Port())
        << "no port free in both families";
    SilentListener& first = *firstListener;
    SilentListener& second = *secondListener;
    ScopedAddressResolverHook hook([](const std::string&, std::vector<std::string>& out) {
        out = {"::1", "127.0.0.1"};
        return 0;
    });
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create());
    s.Connect("both.test", first.Port());
    RunUntil([] { return false; }, static_cast<int>(CONNECTION_ATTEMPT_DELAY_MS) + 100);
    // Both wait for a retransmission of their SYN: the first's is refused, the second's answered.
    first.Shut();
    second.Open();
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }, 8000)) << log.Joined();
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1) << log.Joined();
    EXPECT_EQ(s.lastError, 0);
    std::string text;
    unsigned int port = 0;
    ASSERT_TRUE(s.GetPeerName(text, port));
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_EQ(layer.GetState(), LAYER_CONNECTED);
}

}  // namespace
}  // namespace tavrel::test
