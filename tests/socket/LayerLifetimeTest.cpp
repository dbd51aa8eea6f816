// Layers and their socket ending in any order: layers that are members of the socket, layers
// declared after it, layers destroyed while the connection runs. Nothing may reach a destroyed
// layer (the sanitizer build reports any such call), and what is left keeps a consistent chain.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;

// A socket that owns its layers as members: they are destroyed before the base destructor
// closes the socket.
class SocketWithMemberLayers : public RecordingSocket {
public:
    explicit SocketWithMemberLayers(EventLog* log)
        : RecordingSocket(log), top("A", log), bottom("B", log)
    {
        AttachLayer(&top);
        AttachLayer(&bottom);
    }
    RecordingLayer top;
    RecordingLayer bottom;
};

enum class Ending {
    MemberLayers,          // the socket's own members
    LayersDeclaredAfter,   // destroyed first, bottom layer first
    LayersDeclaredBefore,  // the socket goes first, its layers after it
    ClosedThenLayers,      // Close, delete the layers, then the socket
};

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& row, std::ostream* os)
{
    *os << row.name;
}

class LayerLifetime : public ::testing::TestWithParam<EndingCase> {};

// A connected two-layer chain with layer events queued for each layer and for the socket, ended
// in the row's order: nothing is delivered afterwards and nothing is left behind.
TEST_P(LayerLifetime, AnyOrderOfDestructionIsSafe)
{
    const Ending ending = GetParam().ending;
    P peer({P::Send("hello"), P::Stall()});
    const int entries = DispatchEntryCount();
    EventLog log;
    std::unique_ptr<SocketWithMemberLayers> owning;
    std::unique_ptr<RecordingLayer> top, bottom;
    std::unique_ptr<RecordingSocket> plain;
    RecordingSocket* s = nullptr;
    RecordingLayer* a = nullptr;
    RecordingLayer* b = nullptr;
    if (ending == Ending::MemberLayers) {
        owning = std::make_unique<SocketWithMemberLayers>(&log);
        s = owning.get();
        a = &owning->top;
        b = &owning->bottom;
    } else {
        top = std::make_unique<RecordingLayer>("A", &log);
        bottom = std::make_unique<RecordingLayer>("B", &log);
        plain = std::make_unique<RecordingSocket>(&log);
        s = plain.get();
        a = top.get();
        b = bottom.get();
        ASSERT_TRUE(s->AttachLayer(a));
        ASSERT_TRUE(s->AttachLayer(b));
    }
    ASSERT_TRUE(s->Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    s->Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s->receives > 0; }));
    ASSERT_TRUE(a->PostLayerEvent(FD_FORCED_READ, 0, FALSE));
    ASSERT_TRUE(b->PostLayerEvent(win::FD_WRITE, 0, TRUE));
    ASSERT_TRUE(a->PostLayerEvent(win::FD_READ, 0, TRUE));

    switch (ending) {
        case Ending::MemberLayers:
            owning.reset();
            break;
        case Ending::LayersDeclaredAfter:
            bottom.reset();
            top.reset();
            EXPECT_EQ(plain->Top(), nullptr);
            EXPECT_EQ(plain->Bottom(), nullptr);
            plain.reset();
            break;
        case Ending::LayersDeclaredBefore:
            plain.reset();
            bottom.reset();
            top.reset();
            break;
        case Ending::ClosedThenLayers:
            plain->Close();
            top.reset();
            bottom.reset();
            plain.reset();
            break;
    }
    const std::size_t linesAtTheEnd = log.lines.size();
    ASSERT_TRUE(RunUntil([&] { return peer.ClientClosed(); }));
    RunUntilIdle();
    EXPECT_EQ(log.lines.size(), linesAtTheEnd) << log.Joined();
    EXPECT_EQ(DispatchEntryCount(), entries);
    EXPECT_FALSE(peer.Failed());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LayerLifetime,
    ::testing::Values(EndingCase{"MemberLayers", Ending::MemberLayers},
                      EndingCase{"LayersDeclaredAfter", Ending::LayersDeclaredAfter},
                      EndingCase{"LayersDeclaredBefore", Ending::LayersDeclaredBefore},
                      EndingCase{"ClosedThenLayers", Ending::ClosedThenLayers}),
    [](const auto& info) { return std::string(info.param.name); });

struct RemovalCase {
    const char* name;
    int removed;  // index in the chain A, B, C (A the top)
    std::vector<std::string> chainAfter;
    std::vector<std::string> closeLines;  // transparent layers above the bottom stay connecting
};

void PrintTo(const RemovalCase& row, std::ostream* os)
{
    *os << row.name;
}

class LayerRemoval : public ::testing::TestWithParam<RemovalCase> {};

// One layer of three destroyed while the socket is connected: the others close ranks, events
// queued for the destroyed one are dropped with it, and Close still closes the rest.
TEST_P(LayerRemoval, DestroyedLayerLeavesTheChainLinked)
{
    const RemovalCase& c = GetParam();
    P peer({P::Send("hello"), P::Stall()});
    EventLog log;
    std::vector<std::unique_ptr<RecordingLayer>> layers;
    for (const char* name : {"A", "B", "C"})
        layers.push_back(std::make_unique<RecordingLayer>(name, &log));
    RecordingSocket s(&log);
    for (auto& layer : layers)
        ASSERT_TRUE(s.AttachLayer(layer.get()));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.receives > 0; }));
    RunUntilIdle();
    RecordingLayer* doomed = layers[static_cast<std::size_t>(c.removed)].get();
    ASSERT_TRUE(doomed->PostLayerEvent(FD_FORCED_READ, 0, FALSE));
    const std::size_t linesBefore = log.lines.size();

    layers[static_cast<std::size_t>(c.removed)].reset();

    std::vector<std::string> down;
    for (auto* l = static_cast<RecordingLayer*>(s.Top()); l;
         l = static_cast<RecordingLayer*>(l->Lower())) {
        down.push_back(l->Name());
        if (l->Lower()) {
            EXPECT_EQ(static_cast<RecordingLayer*>(l->Lower())->Upper(), l);
        }
    }
    EXPECT_EQ(down, c.chainAfter);
    EXPECT_EQ(static_cast<RecordingLayer*>(s.Top())->Upper(), nullptr);
    EXPECT_EQ(static_cast<RecordingLayer*>(s.Bottom())->Lower(), nullptr);
    RunUntilIdle();
    EXPECT_EQ(log.lines.size(), linesBefore) << log.Joined();  // the queued event went with it

    s.Close();
    EXPECT_EQ(std::vector<std::string>(log.lines.begin() + static_cast<long>(linesBefore),
                                       log.lines.end()),
              c.closeLines);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LayerRemoval,
    ::testing::Values(RemovalCase{"Top", 0, {"B", "C"}, {"B.state 2->0", "C.state 4->0"}},
                      RemovalCase{"Middle", 1, {"A", "C"}, {"A.state 2->0", "C.state 4->0"}},
                      RemovalCase{"Bottom", 2, {"A", "B"}, {"A.state 2->0", "B.state 2->0"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
