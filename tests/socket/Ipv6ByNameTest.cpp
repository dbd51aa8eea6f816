// Connect by a name with addresses of both families (through the resolver hook): each address in
// turn, the families taking turns, the next after a refusal; one OnConnect, with the last
// attempt's error when all fail. With and without a layer (the bottom of the chain resolves).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/Ipv6TestSupport.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;

// Records the address of every attempt: without layers each one is the socket's own Connect.
class AttemptSocket : public RecordingSocket {
public:
    using RecordingSocket::RecordingSocket;
    BOOL Connect(const win::SOCKADDR* address, int addressLength) override
    {
        attempts.push_back(AddressText(address, addressLength));
        return CLayeredSocket::Connect(address, addressLength);
    }
    using CLayeredSocket::Connect;
    std::vector<std::string> attempts;
};

struct NameCase {
    const char* name;
    std::vector<std::string> answer;    // the resolver's addresses, in its order
    bool peerOnIPv6;                    // where the peer listens (at the one port of all)
    bool peer;                          // false: nobody listens anywhere
    const char* localAddress;           // given to Create
    std::vector<std::string> attempts;  // in the order tried (seen without layers)
    const char* connectedTo;            // the peer name once connected; null when all fail
    int error;                          // OnConnect's
};

std::vector<NameCase> NameCases()
{
    constexpr int kRefused = win::WSAECONNREFUSED;
    return {
        {"IPv6RefusesIPv4Answers",
         {"::1", "127.0.0.1"},
         false,
         true,
         nullptr,
         {"::1", "127.0.0.1"},
         "127.0.0.1",
         0},
        {"IPv4RefusesIPv6Answers",
         {"127.0.0.1", "::1"},
         true,
         true,
         nullptr,
         {"127.0.0.1", "::1"},
         "::1",
         0},
        // 127.0.0.3 is never tried: the IPv6 address comes second and answers.
        {"FamiliesTakeTurns",
         {"127.0.0.2", "127.0.0.3", "::1"},
         true,
         true,
         nullptr,
         {"127.0.0.2", "::1"},
         "::1",
         0},
        {"EveryAddressRefuses",
         {"::1", "127.0.0.2", "127.0.0.3"},
         false,
         false,
         nullptr,
         {"::1", "127.0.0.2", "127.0.0.3"},
         nullptr,
         kRefused},
        {"FirstAnswers", {"::1", "127.0.0.1"}, true, true, nullptr, {"::1"}, "::1", 0},
        // A bound local address keeps the socket's family: only its addresses are tried.
        {"BoundIPv4SkipsIPv6",
         {"::1", "127.0.0.1"},
         false,
         true,
         "127.0.0.1",
         {"127.0.0.1"},
         "127.0.0.1",
         0},
        {"BoundIPv4AndOnlyIPv6",
         {"::1"},
         true,
         true,
         "127.0.0.1",
         {},
         nullptr,
         win::WSAEAFNOSUPPORT},
    };
}

struct NameRow {
    NameCase c;
    bool layered;
};

void PrintTo(const NameRow& row, std::ostream* os)
{
    *os << row.c.name << (row.layered ? "Layered" : "");
}

class Ipv6ByName : public ::testing::TestWithParam<NameRow> {};

TEST_P(Ipv6ByName, TriesEachAddressInTurn)
{
    const NameCase& c = GetParam().c;
    const bool layered = GetParam().layered;
    std::unique_ptr<P> peer;
    std::uint16_t port = ClosedPort(Loopback::IPv4);
    if (c.peer) {
        peer = std::make_unique<P>(std::vector<P::Step>{P::Send("hello"), P::Stall()}, 5000, 10000,
                                   c.peerOnIPv6 ? Loopback::IPv6 : Loopback::IPv4);
        port = peer->Port();
    }
    ScopedAddressResolverHook hook([&](const std::string& name, std::vector<std::string>& out) {
        if (name != "both.test")
            return win::WSAHOST_NOT_FOUND;
        out = c.answer;
        return 0;
    });
    EventLog log;
    RecordingLayer layer("A", &log);
    AttemptSocket s(&log);
    if (layered) {
        ASSERT_TRUE(s.AttachLayer(&layer));
    }
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, c.localAddress));
    const int slot = s.Slot();
    const BOOL r = s.Connect("both.test", port);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    EXPECT_EQ(r, layered ? FALSE : TRUE);  // as for any name
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0 && (!c.connectedTo || s.receives > 0); }))
        << log.Joined();
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1) << log.Joined();
    EXPECT_EQ(s.lastError, c.error);
    EXPECT_EQ(log.Count("sock.OnConnect(" + std::to_string(c.error) + ")"), 1) << log.Joined();
    EXPECT_EQ(s.Slot(), slot);
    if (!layered) {
        EXPECT_EQ(s.attempts, c.attempts);
    }
    if (c.connectedTo) {
        std::string text;
        unsigned int peerPort = 0;
        ASSERT_TRUE(s.GetPeerName(text, peerPort));
        EXPECT_EQ(text, c.connectedTo);
        EXPECT_EQ(peerPort, port);
        char b[8];
        EXPECT_EQ(s.Receive(b, sizeof b), 5);
    } else {
        EXPECT_EQ(s.receives + s.closes, 0);
    }
    if (layered) {
        EXPECT_EQ(layer.GetState(), c.connectedTo ? LAYER_CONNECTED : LAYER_ABORTED);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Ipv6ByName, ::testing::ValuesIn([] {
                             std::vector<NameRow> rows;
                             for (const NameCase& c : NameCases()) {
                                 rows.push_back({c, false});
                                 rows.push_back({c, true});
                             }
                             return rows;
                         }()),
                         [](const auto& info) {
                             return std::string(info.param.c.name) +
                                    (info.param.layered ? "Layered" : "");
                         });

}  // namespace
}  // namespace tavrel::test
