// CLayeredSocket over IPv6 on real loopback sockets, with and without a layer: connect, refusal,
// orderly close and reset on ::1; a socket of one family connecting to an address of the other
// (a new system socket in the same slot); accepting on ::1; peer and local names as text.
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

enum class Ending { Greeting, Refused, OrderlyClose, Reset };

struct ContractCase {
    const char* name;
    Ending ending;
    bool layered;
    AddressFamily created;  // the family given to Create
    Loopback peer;          // where the peer listens
    const char* host;       // what Connect is given
};

void PrintTo(const ContractCase& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<P::Step> ScriptFor(Ending ending)
{
    switch (ending) {
        case Ending::Greeting:
            return {P::Send("hello"), P::Stall()};
        case Ending::OrderlyClose:
            return {P::Send("bye"), P::Close()};
        case Ending::Reset:
            return {P::Pause(50), P::Reset()};
        case Ending::Refused:
            break;
    }
    return {};
}

class Ipv6Contract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(Ipv6Contract, EndsAsOverIPv4)
{
    const ContractCase& c = GetParam();
    const int baseline = BaselineDescriptorCount();
    const bool refused = c.ending == Ending::Refused;
    std::unique_ptr<P> peer;
    std::uint16_t port = 0;
    if (refused) {
        port = ClosedPort(c.peer);
    } else {
        peer = std::make_unique<P>(ScriptFor(c.ending), 5000, 10000, c.peer);
        port = peer->Port();
    }
    {
        EventLog log;
        RecordingLayer layer("A", &log);
        RecordingSocket s(&log);
        std::string received;
        s.onReceive = [&](int) {
            char b[64];
            const int n = s.Receive(b, sizeof b);
            if (n > 0)
                received.append(b, static_cast<std::size_t>(n));
        };
        if (c.layered) {
            ASSERT_TRUE(s.AttachLayer(&layer));
        }
        ASSERT_TRUE(s.Create(c.created, 0, win::SOCK_STREAM, FD_ALL_EVENTS, nullptr));
        const int slot = s.Slot();
        const BOOL r = s.Connect(c.host, port);
        EXPECT_TRUE(r || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
        EXPECT_EQ(s.Slot(), slot) << "a new system socket keeps the old one's slot";

        ASSERT_TRUE(RunUntil([&] {
            switch (c.ending) {
                case Ending::Greeting:
                    return received == "hello";
                case Ending::Refused:
                    return s.connects > 0;
                default:
                    return s.closes > 0;
            }
        })) << log.Joined();
        RunUntilIdle();
        EXPECT_EQ(s.connects, 1) << log.Joined();
        EXPECT_EQ(s.accepts + s.sends, refused ? 0 : 1) << log.Joined();  // FD_WRITE after connect
        const std::string peerText = c.peer == Loopback::IPv6 ? "::1" : "127.0.0.1";
        switch (c.ending) {
            case Ending::Greeting: {
                EXPECT_EQ(log.Count("sock.OnConnect(0)"), 1) << log.Joined();
                EXPECT_EQ(s.closes, 0);
                std::string text;
                unsigned int peerPort = 0;
                ASSERT_TRUE(s.GetPeerName(text, peerPort));
                EXPECT_EQ(text, peerText);
                EXPECT_EQ(peerPort, port);
                ASSERT_TRUE(s.GetSockName(text, peerPort));
                EXPECT_EQ(text, peerText);
                EXPECT_NE(peerPort, 0u);
                break;
            }
            case Ending::Refused:
                EXPECT_EQ(s.lastError, win::WSAECONNREFUSED);
                EXPECT_EQ(s.receives + s.closes, 0);
                break;
            case Ending::OrderlyClose:
                EXPECT_EQ(received, "bye");
                EXPECT_EQ(log.Count("sock.OnClose(0)"), 1) << log.Joined();
                break;
            case Ending::Reset:
                EXPECT_EQ(log.Count("sock.OnClose(" + std::to_string(win::WSAECONNRESET) + ")"), 1)
                    << log.Joined();
                break;
        }
        if (c.layered) {
            const int state = refused                            ? LAYER_ABORTED
                              : c.ending == Ending::Greeting     ? LAYER_CONNECTED
                              : c.ending == Ending::OrderlyClose ? LAYER_CLOSED
                                                                 : LAYER_ABORTED;
            EXPECT_EQ(layer.GetState(), state);
        }
        s.Close();
    }
    peer.reset();
    EXPECT_EQ(OpenDescriptorCount(), baseline) << "a system socket was left open";
}

constexpr AddressFamily V4 = AddressFamily::IPv4;
constexpr AddressFamily V6 = AddressFamily::IPv6;
constexpr Loopback On4 = Loopback::IPv4;
constexpr Loopback On6 = Loopback::IPv6;

INSTANTIATE_TEST_SUITE_P(
    Rows, Ipv6Contract,
    ::testing::Values(
        ContractCase{"Greeting", Ending::Greeting, false, V6, On6, "::1"},
        ContractCase{"GreetingLayered", Ending::Greeting, true, V6, On6, "::1"},
        ContractCase{"Refused", Ending::Refused, false, V6, On6, "::1"},
        ContractCase{"RefusedLayered", Ending::Refused, true, V6, On6, "::1"},
        ContractCase{"OrderlyClose", Ending::OrderlyClose, false, V6, On6, "::1"},
        ContractCase{"OrderlyCloseLayered", Ending::OrderlyClose, true, V6, On6, "::1"},
        ContractCase{"Reset", Ending::Reset, false, V6, On6, "::1"},
        ContractCase{"ResetLayered", Ending::Reset, true, V6, On6, "::1"},
        ContractCase{"Bracketed", Ending::Greeting, false, V6, On6, "[::1]"},
        ContractCase{"BracketedLayered", Ending::Greeting, true, V6, On6, "[::1]"},
        // A socket of the other family: the connect takes a new system socket of the right one.
        ContractCase{"IPv4SocketToIPv6", Ending::Greeting, false, V4, On6, "::1"},
        ContractCase{"IPv4SocketToIPv6Layered", Ending::Greeting, true, V4, On6, "::1"},
        ContractCase{"IPv4SocketRefusedOnIPv6", Ending::Refused, false, V4, On6, "::1"},
        ContractCase{"IPv6SocketToIPv4", Ending::Greeting, false, V6, On4, "127.0.0.1"},
        ContractCase{"IPv6SocketToIPv4Layered", Ending::Greeting, true, V6, On4, "127.0.0.1"},
        ContractCase{"IPv6SocketResetOnIPv4Layered", Ending::Reset, true, V6, On4, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Connect by socket address of the other family: the same new system socket, and the address
// forms of the peer name in both families.
TEST(Ipv6Connect, ByAddressOfTheOtherFamily)
{
    P peer({P::Send("hi"), P::Stall()}, 5000, 10000, Loopback::IPv6);
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    const win::SOCKET first = s.GetHandle();
    const win::SOCKADDR_IN6 to = Loopback6(peer.Port());
    EXPECT_FALSE(s.Connect(reinterpret_cast<const win::SOCKADDR*>(&to), sizeof to));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    EXPECT_NE(s.GetHandle(), first);
    EXPECT_NE(s.GetHandle(), win::INVALID_SOCKET);
    ASSERT_TRUE(RunUntil([&] { return s.receives > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.lastError, 0);
    win::SOCKADDR_IN6 name{};
    int length = sizeof name;
    ASSERT_TRUE(s.GetPeerName(reinterpret_cast<win::SOCKADDR*>(&name), &length));
    EXPECT_EQ(length, static_cast<int>(sizeof name));
    EXPECT_EQ(name.sin6_family, win::AF_INET6);
    EXPECT_EQ(win::ntohs(name.sin6_port), peer.Port());
    win::SOCKADDR_IN shortBuffer{};
    length = sizeof shortBuffer;
    EXPECT_FALSE(s.GetPeerName(reinterpret_cast<win::SOCKADDR*>(&shortBuffer), &length));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEFAULT);
}

// A socket bound to a local address keeps its family: the other one is refused at once.
TEST(Ipv6Connect, BoundLocalAddressKeepsTheFamily)
{
    RecordingSocket s;
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    const win::SOCKET handle = s.GetHandle();
    EXPECT_FALSE(s.Connect("::1", 9));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEAFNOSUPPORT);
    EXPECT_EQ(s.GetHandle(), handle);
    RunUntilIdle(50);
    EXPECT_EQ(s.connects, 0);

    RecordingSocket v6;
    EXPECT_FALSE(v6.Create(AddressFamily::IPv6, 0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEINVAL);
    EXPECT_EQ(v6.GetHandle(), win::INVALID_SOCKET);
    EXPECT_FALSE(v6.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "::1"));  // an IPv4 socket
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEINVAL);
}

// A listening socket on ::1, with and without a layer: the accepted socket speaks IPv6 too.
class Ipv6Listen : public ::testing::TestWithParam<bool> {};

TEST_P(Ipv6Listen, AcceptsOnLoopback)
{
    const bool layered = GetParam();
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket listener(&log, "listener");
    if (layered) {
        ASSERT_TRUE(listener.AttachLayer(&layer));
    }
    ASSERT_TRUE(listener.Create(AddressFamily::IPv6, 0, win::SOCK_STREAM, FD_ALL_EVENTS, "::1"));
    ASSERT_TRUE(listener.Listen());
    std::string local;
    unsigned int port = 0;
    ASSERT_TRUE(listener.GetSockName(local, port));
    EXPECT_EQ(local, "::1");
    RecordingSocket accepted(&log, "accepted");
    listener.onAccept = [&](int) {
        win::SOCKADDR_IN6 from{};
        int length = sizeof from;
        EXPECT_TRUE(listener.Accept(accepted, reinterpret_cast<win::SOCKADDR*>(&from), &length));
        EXPECT_EQ(from.sin6_family, win::AF_INET6);
        accepted.AsyncSelect(FD_ALL_EVENTS);
    };
    const int client = PosixConnect(static_cast<std::uint16_t>(port), Loopback::IPv6);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(PosixSendAll(client, "ping"));
    ASSERT_TRUE(RunUntil([&] { return accepted.receives > 0; })) << log.Joined();
    RunUntilIdle();
    EXPECT_EQ(listener.accepts, 1);
    char b[8];
    EXPECT_EQ(accepted.Receive(b, sizeof b), 4);
    std::string peer;
    unsigned int peerPort = 0;
    ASSERT_TRUE(accepted.GetPeerName(peer, peerPort));
    EXPECT_EQ(peer, "::1");
    EXPECT_NE(peerPort, 0u);
    PosixClose(client);
}

INSTANTIATE_TEST_SUITE_P(Rows, Ipv6Listen, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Layered" : "Plain");
});

}  // namespace
}  // namespace tavrel::test
