// A layer's own host look-up (StartLookup, OnLookupDone): the resolver's answer once, with every
// address in order or the resolver's error; refusals; never after Close, CancelLookup or the
// layer's end; beside the bottom's connect by name in the same layer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

// A layer that starts look-ups of its own and records how they end.
class LookupLayer : public RecordingLayer {
public:
    // The log pointer is kept here as well as handed to the base class, because OnLookupDone adds
    // a line of its own. That method checks it for null first, so a layer without a log still
    // counts its look-ups.
    LookupLayer(std::string name, EventLog* log) : RecordingLayer(name, log), m_log(log) {}
    using CSocketLayer::CancelLookup;
    using CSocketLayer::IsLookupPending;
    using CSocketLayer::StartLookup;

    // Everything is recorded before onDone runs, so a callback that reads done finds the finished
    // look-up already counted. The callback comes last because it may start another look-up from
    // inside this call.
    void OnLookupDone(int error, const std::vector<HostAddress>& addresses) override
    {
        ++done;
        lastError = error;
        lastAddresses = addresses;
        if (m_log)
            m_log->Add(Name() + ".OnLookupDone(" + std::to_string(error) + ")");
        if (onDone)
            onDone(error);
    }

    int done = 0;
    // -1 until a look-up ends, so that no answer yet can be told from success, which is 0.
    int lastError = -1;
    std::vector<HostAddress> lastAddresses;
    std::function<void(int)> onDone;

private:
    EventLog* m_log;
};

// A created socket with one lookup layer on top of a transparent one.
struct LookupChain {
    // The order of these members matters: the layers and the socket are given the log's address,
    // so it is built first and destroyed last. The socket goes before its two layers.
    EventLog log;
    LookupLayer layer{"L", &log};
    RecordingLayer below{"B", &log};
    RecordingSocket socket{&log};

    // Layers go in first and Create comes last, because a created socket takes no more of them.
    // The first step that fails ends the chain of calls and gives false.
    bool Make()
    {
        return socket.AttachLayer(&layer) && socket.AttachLayer(&below) &&
               socket.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1");
    }
};

// Turns the answers into plain IPv4 values, in the same order, for comparison with the resolver's
// list. The values stay in network byte order, like the htonl constants they are held against. An
// address of another family fails the test, but the loop goes on.
std::vector<std::uint32_t> Ipv4(const std::vector<HostAddress>& addresses)
{
    std::vector<std::uint32_t> out;
    for (const HostAddress& a : addresses) {
        EXPECT_EQ(a.family, AddressFamily::IPv4);
        out.push_back(a.IPv4());
    }
    return out;
}

class LayerLookupAnswer : public ::testing::TestWithParam<ResolverAnswer> {};

TEST_P(LayerLookupAnswer, EndsOnceWithTheResolversAnswer)
{
    const ResolverAnswer& row = GetParam();
    ScopedResolverHook hook(AnswersHook());
    LookupChain chain;
    ASSERT_TRUE(chain.Make());
    ASSERT_TRUE(chain.layer.StartLookup(row.host.c_str()));
    EXPECT_TRUE(chain.layer.IsLookupPending());
    ASSERT_TRUE(RunUntil([&] { return chain.layer.done > 0; }));
    // The first delivery ends the wait above; running on until idle gives a second one the chance
    // to show up in the count below.
    RunUntilIdle();
    EXPECT_EQ(chain.layer.done, 1);
    EXPECT_EQ(chain.layer.lastError, row.lookupError);
    // The row's addresses count only when its error is 0. With an error the layer has to hand over
    // an empty list, whatever the row names.
    EXPECT_EQ(Ipv4(chain.layer.lastAddresses),
              row.lookupError == 0 ? row.addresses : std::vector<std::uint32_t>{});
    EXPECT_FALSE(chain.layer.IsLookupPending());
    // A look-up of the layer's own changes no state and connects nothing.
    EXPECT_EQ(chain.layer.GetState(), LAYER_UNCONNECTED);
    EXPECT_EQ(chain.socket.connects, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, LayerLookupAnswer, ::testing::ValuesIn(ResolverAnswers()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayerLookup, GivesEveryAddressInTheResolversOrder)
{
    const std::vector<std::uint32_t> three = {win::htonl(0x0A000001), win::htonl(0x0A000002),
                                              win::htonl(win::INADDR_LOOPBACK)};
    ScopedResolverHook hook([&](const std::string&, std::vector<std::uint32_t>& addrs) {
        addrs = three;
        return 0;
    });
    LookupChain chain;
    ASSERT_TRUE(chain.Make());
    ASSERT_TRUE(chain.layer.StartLookup("three.test"));
    ASSERT_TRUE(RunUntil([&] { return chain.layer.done > 0; }));
    EXPECT_EQ(chain.layer.lastError, 0);
    EXPECT_EQ(Ipv4(chain.layer.lastAddresses), three);
    const HostAddress* first = FirstIPv4(chain.layer.lastAddresses);
    ASSERT_NE(first, nullptr);
    // The port goes in as the host's 8080 and is stored swapped, while the address is in network
    // order already and is copied unchanged.
    const win::SOCKADDR_IN to = first->ToSockAddrIn(8080);
    EXPECT_EQ(to.sin_family, win::AF_INET);
    EXPECT_EQ(to.sin_port, win::htons(8080));
    EXPECT_EQ(to.sin_addr.s_addr, three[0]);
}

// Takes one chain through its stages in order: unattached, attached, created, look-up running,
// closed. The error tells the refusals apart: WSAENOTSOCK without a created socket, WSAEINVAL for
// a null name, WSAEALREADY while another look-up is pending.
TEST(LayerLookup, RefusesWhatCannotStart)
{
    ScopedResolverHook hook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        std::this_thread::sleep_for(50ms);
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    LookupChain chain;
    win::WSASetLastError(0);
    EXPECT_FALSE(chain.layer.StartLookup("early.test"));  // not attached yet
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTSOCK);
    // The steps of Make are done one by one here, since StartLookup is tried between them. The
    // second layer of the chain stays unattached.
    ASSERT_TRUE(chain.socket.AttachLayer(&chain.layer));
    EXPECT_FALSE(chain.layer.StartLookup("early.test"));  // attached, not created
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTSOCK);
    ASSERT_TRUE(chain.socket.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_FALSE(chain.layer.StartLookup(nullptr));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEINVAL);
    ASSERT_TRUE(chain.layer.StartLookup("first.test"));
    EXPECT_FALSE(chain.layer.StartLookup("second.test"));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEALREADY);
    ASSERT_TRUE(RunUntil([&] { return chain.layer.done > 0; }));
    RunUntilIdle();
    // Only first.test ends; the refused second.test must not produce a call of its own.
    EXPECT_EQ(chain.layer.done, 1);
    chain.socket.Close();
    EXPECT_FALSE(chain.layer.StartLookup("late.test"));  // the socket let go of the chain
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTSOCK);
}

enum class Ending { CancelLookup, CloseSocket, DestroyLayer, DestroySocket };

struct EndingCase {
    const char* name;
    Ending how;
};

void PrintTo(const EndingCase& row, std::ostream* os)
{
    *os << row.name;
}

class LayerLookupEnded : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LayerLookupEnded, NeverDelivers)
{
    ScopedResolverHook hook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        // The answer takes 150 ms, so the row's ending happens while the resolver is still at
        // work, and a result could only turn up afterwards.
        std::this_thread::sleep_for(150ms);
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    EventLog log;
    // Held by pointer so that a row can destroy either object early. Where both survive, the
    // socket is destroyed before the layer, being declared after it.
    auto layer = std::make_unique<LookupLayer>("L", &log);
    auto socket = std::make_unique<RecordingSocket>(&log);
    ASSERT_TRUE(socket->AttachLayer(layer.get()));
    ASSERT_TRUE(socket->Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_TRUE(layer->StartLookup("slow.test"));
    // A marker value: cancelling must leave the last socket error as it was.
    win::WSASetLastError(4242);
    switch (GetParam().how) {
        case Ending::CancelLookup:
            layer->CancelLookup();
            EXPECT_EQ(CLayeredSocket::GetLastSocketError(), 4242);
            break;
        case Ending::CloseSocket:
            socket->Close();
            break;
        case Ending::DestroyLayer:
            layer.reset();
            break;
        case Ending::DestroySocket:
            socket.reset();
            break;
    }
    // The pointer is null only in the DestroyLayer row; in the other three the layer lives on and
    // can still be asked.
    if (layer) {
        EXPECT_FALSE(layer->IsLookupPending());
    }
    // Counted after the ending, because closing or destroying may log state changes of its own.
    // Only lines added from here on would be a late delivery.
    const std::size_t before = log.lines.size();
    RunUntilIdle(400);
    EXPECT_EQ(log.lines.size(), before) << log.Joined();
    if (layer) {
        EXPECT_EQ(layer->done, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LayerLookupEnded,
                         ::testing::Values(EndingCase{"CancelLookup", Ending::CancelLookup},
                                           EndingCase{"CloseSocket", Ending::CloseSocket},
                                           EndingCase{"DestroyLayer", Ending::DestroyLayer},
                                           EndingCase{"DestroySocket", Ending::DestroySocket}),
                         [](const auto& info) { return std::string(info.param.name); });

// The look-up is over when its handler runs, so the handler may start the next one.
TEST(LayerLookup, HandlerStartsTheNextLookup)
{
    std::vector<std::string> asked;
    ScopedResolverHook hook([&](const std::string& name, std::vector<std::uint32_t>& addrs) {
        asked.push_back(name);
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    LookupChain chain;
    ASSERT_TRUE(chain.Make());
    const std::vector<std::string> names = {"one.test", "two.test", "three.test"};
    // Since done is raised before this runs, it is also the index of the next name: after one.test
    // it is 1 and names[1], two.test, is started. After the third answer it is 3, the size of the
    // list, and nothing more starts.
    chain.layer.onDone = [&](int) {
        if (chain.layer.done < static_cast<int>(names.size())) {
            // If the finished look-up still counted as pending here, the StartLookup below would
            // be refused with WSAEALREADY.
            EXPECT_FALSE(chain.layer.IsLookupPending());
            EXPECT_TRUE(
                chain.layer.StartLookup(names[static_cast<std::size_t>(chain.layer.done)].c_str()));
        }
    };
    ASSERT_TRUE(chain.layer.StartLookup(names[0].c_str()));
    ASSERT_TRUE(RunUntil([&] { return chain.layer.done == 3; }));
    RunUntilIdle();
    EXPECT_EQ(chain.layer.done, 3);
    EXPECT_EQ(asked, names);
}

// The bottom layer looking up a name of its own while it connects by another (as a proxy layer
// at the bottom does): each answer goes to its own end.
TEST(LayerLookup, OwnLookupBesideTheBottomsConnectByName)
{
    ScopedResolverHook hook([](const std::string& name, std::vector<std::uint32_t>& addrs) {
        addrs.push_back(name == "own.test" ? win::htonl(0x0A000001)
                                           : win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    ScriptedPeer peer({ScriptedPeer::Send("hi"), ScriptedPeer::Stall()});
    EventLog log;
    LookupLayer layer("L", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_TRUE(layer.StartLookup("own.test"));
    // The only layer is top and bottom at once, so it resolves server.test while its own look-up
    // of own.test is pending. The two are kept apart, and this one is not refused with
    // WSAEALREADY.
    EXPECT_FALSE(s.Connect("server.test", peer.Port()));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return s.receives > 0 && layer.done > 0; }));
    RunUntilIdle();
    EXPECT_EQ(layer.done, 1);
    EXPECT_EQ(Ipv4(layer.lastAddresses), std::vector<std::uint32_t>{win::htonl(0x0A000001)});
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.lastError, 0);
    EXPECT_EQ(log.Count("L.OnLookupDone(0)"), 1) << log.Joined();
}

}  // namespace
}  // namespace tavrel::test
