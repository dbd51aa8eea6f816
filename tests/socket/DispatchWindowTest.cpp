// The thread dispatch window: shared per thread, one per thread, the slot registry and its
// growth to the maximum, the routing of notifications (read filter, stale ones, forced reads),
// layer events posted to the socket, and the guard against events of a destroyed socket.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;

BOOL PostNotification(RecordingSocket& s, long event, int error, win::SOCKET handle)
{
    return win::PostMessageA(
        s.GetDispatchWindowHandle(), WM_SOCKET_EVENT_BASE + static_cast<win::UINT>(s.Slot()),
        handle,
        win::WSAMAKESELECTREPLY(static_cast<unsigned>(event), static_cast<unsigned>(error)));
}

TEST(DispatchWindow, SocketsOfOneThreadShareOneWindow)
{
    const int before = DispatchEntryCount();
    auto a = std::make_unique<RecordingSocket>();
    auto b = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(a->Create());
    EXPECT_EQ(DispatchEntryCount(), before + 1);
    ASSERT_NE(a->Entry(), nullptr);
    EXPECT_EQ(a->Entry()->refCount, 1);
    EXPECT_EQ(a->Entry()->threadId, win::GetCurrentThreadId());
    ASSERT_TRUE(b->Create());
    EXPECT_EQ(a->Entry(), b->Entry());
    EXPECT_EQ(a->Entry()->refCount, 2);
    EXPECT_EQ(DispatchEntryCount(), before + 1);
    const win::HWND window = a->GetDispatchWindowHandle();
    EXPECT_TRUE(win::IsWindow(window));
    a->Close();  // closing keeps the reference
    EXPECT_EQ(b->Entry()->refCount, 2);
    a.reset();
    EXPECT_EQ(b->Entry()->refCount, 1);
    EXPECT_TRUE(win::IsWindow(window));
    b.reset();
    EXPECT_EQ(DispatchEntryCount(), before);
    EXPECT_FALSE(win::IsWindow(window));
}

// Each thread gets its own window of the one class; both deliver their own sockets' events.
TEST(DispatchWindow, TwoThreadsGetTwoWindows)
{
    const int before = DispatchEntryCount();
    P mainPeer({P::Stall()});
    P otherPeer({P::Stall()});
    RecordingSocket mine;
    ASSERT_TRUE(mine.Create());
    mine.Connect("127.0.0.1", mainPeer.Port());

    win::HWND otherWindow = nullptr;
    int otherConnects = -1;
    int otherError = -1;
    int entriesSeen = 0;
    std::thread other([&] {
        RecordingSocket theirs;
        if (!theirs.Create())
            return;
        entriesSeen = DispatchEntryCount();
        otherWindow = theirs.GetDispatchWindowHandle();
        theirs.Connect("127.0.0.1", otherPeer.Port());
        RunUntil([&] { return theirs.connects > 0; });
        RunUntilIdle();
        otherConnects = theirs.connects;
        otherError = theirs.lastError;
    });
    ASSERT_TRUE(RunUntil([&] { return mine.connects > 0; }));
    other.join();
    RunUntilIdle();
    EXPECT_EQ(entriesSeen, before + 2);
    EXPECT_NE(otherWindow, nullptr);
    EXPECT_NE(otherWindow, mine.GetDispatchWindowHandle());
    EXPECT_EQ(otherConnects, 1);
    EXPECT_EQ(otherError, 0);
    EXPECT_EQ(mine.connects, 1);
    EXPECT_EQ(mine.lastError, 0);
    EXPECT_EQ(DispatchEntryCount(), before + 1);  // the other thread's entry went with its socket
}

// 502 registered: the 503rd grows the table to 1024 first, and nobody's slot moves.
TEST(DispatchWindow, RegistryGrowsBeforeItRunsOut)
{
    P peer({P::Send("x"), P::Stall()});
    std::vector<std::unique_ptr<RecordingSocket>> sockets;
    for (int i = 0; i < 502; ++i) {
        sockets.push_back(std::make_unique<RecordingSocket>());
        ASSERT_TRUE(sockets.back()->Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1")) << i;
    }
    CSocketDispatchWindow* window = sockets[0]->Window();
    ASSERT_EQ(window->m_count, 502) << "the test needs a fresh window";
    EXPECT_EQ(window->m_capacity, 512);
    std::vector<int> slots;
    for (const auto& s : sockets)
        slots.push_back(s->Slot());
    for (int i = 0; i < 502; ++i) {
        EXPECT_EQ(slots[static_cast<std::size_t>(i)], i);
    }

    sockets.push_back(std::make_unique<RecordingSocket>());
    ASSERT_TRUE(sockets.back()->Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_EQ(window->m_capacity, 1024);
    EXPECT_EQ(sockets.back()->Slot(), 502);
    for (std::size_t i = 0; i < 502; ++i) {
        EXPECT_EQ(sockets[i]->Slot(), slots[i]);
    }

    // The first socket's message number still reaches it after the growth.
    RecordingSocket& first = *sockets[0];
    first.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return first.receives > 0; }));
    RunUntilIdle();
    EXPECT_EQ(first.connects, 1);
    EXPECT_EQ(first.receives, 1);
    EXPECT_EQ(first.lastError, 0);
}

// The table stops at 48126 slots; the last slot's message is 0xBFFF, and a socket that finds
// no slot fails to be created and leaves nothing behind.
TEST(DispatchWindow, RegistryStopsAtItsMaximum)
{
    P peer({P::Stall()});
    std::vector<std::unique_ptr<RecordingSocket>> bare;
    std::vector<int> capacities;
    bare.reserve(SOCKET_SLOTS_MAX);
    for (int i = 0; i < SOCKET_SLOTS_MAX - 1; ++i) {
        bare.push_back(std::make_unique<RecordingSocket>());
        ASSERT_TRUE(bare.back()->RegisterBare()) << i;
        const int capacity = bare.back()->Window()->m_capacity;
        if (capacities.empty() || capacities.back() != capacity)
            capacities.push_back(capacity);
    }
    ASSERT_EQ(bare.front()->Window()->m_count, SOCKET_SLOTS_MAX - 1)
        << "the test needs a fresh window";
    std::vector<int> expected;
    for (int c = SOCKET_SLOTS_INITIAL; c < SOCKET_SLOTS_MAX; c += SOCKET_SLOTS_GROWTH)
        expected.push_back(c);
    expected.push_back(SOCKET_SLOTS_MAX);
    EXPECT_EQ(capacities, expected);

    RecordingSocket last;
    ASSERT_TRUE(last.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_EQ(last.Slot(), SOCKET_SLOTS_MAX - 1);
    EXPECT_EQ(WM_SOCKET_EVENT_BASE + static_cast<win::UINT>(last.Slot()), 0xBFFFu);
    last.Connect("127.0.0.1", peer.Port());
    // The peer's own accepted descriptor must exist before the count is taken.
    ASSERT_TRUE(RunUntil([&] { return last.connects > 0 && peer.Accepted(); }));

    const int descriptors = BaselineDescriptorCount();
    for (const bool layered : {false, true}) {
        SCOPED_TRACE(layered);
        EventLog log;
        RecordingLayer layer("A", &log);
        RecordingSocket refused(&log);
        if (layered) {
            ASSERT_TRUE(refused.AttachLayer(&layer));
        }
        EXPECT_FALSE(refused.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
        EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEMFILE);
        EXPECT_EQ(refused.GetHandle(), win::INVALID_SOCKET);
        EXPECT_EQ(refused.Slot(), -1);
        EXPECT_EQ(refused.Top(), nullptr);
        EXPECT_EQ(layer.GetState(), LAYER_NOTSOCK);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
    RunUntilIdle();
    EXPECT_EQ(last.connects, 1);
    EXPECT_EQ(last.lastError, 0);
    for (auto& s : bare)
        s->UnregisterBare();
}

struct FilterCase {
    const char* name;
    bool layered;      // one transparent layer, put in LAYER_CONNECTED
    bool listening;    // FIONREAD fails on a listening socket
    bool dataWaiting;  // the peer has sent bytes that nobody read
    long event;
    int error;
    int delivered;  // OnReceive calls of the socket (plain) or of the layer (layered)
    int deliveredError;
};

class ReadFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ReadFilter, PassesOnlyWhatCarriesNewsOrAnError)
{
    const FilterCase& c = GetParam();
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    PosixListener listener;
    if (c.layered) {
        ASSERT_TRUE(s.AttachLayer(&layer));
    }
    // No real read events: the message under test is the only one.
    const long mask = c.dataWaiting ? win::FD_CONNECT : FD_ALL_EVENTS;
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, mask, "127.0.0.1"));
    int peerFd = -1;
    if (c.listening) {
        ASSERT_TRUE(s.Listen(1));
    }
    if (c.dataWaiting) {
        s.Connect("127.0.0.1", listener.Port());
        peerFd = listener.AcceptOne();
        ASSERT_GE(peerFd, 0);
        ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
        ASSERT_TRUE(PosixSendAll(peerFd, "abc"));
        unsigned long waiting = 0;
        ASSERT_TRUE(RunUntil([&] { return s.IOCtl(win::FIONREAD, &waiting) && waiting == 3; }));
    }
    if (c.layered)
        layer.SetState(LAYER_CONNECTED);
    RunUntilIdle();
    log.lines.clear();
    s.receives = 0;
    ASSERT_TRUE(PostNotification(s, c.event, c.error, s.GetHandle()));
    RunUntilIdle();
    const std::string who = c.layered ? "A" : "sock";
    EXPECT_EQ(log.Count(who + ".OnReceive(" + std::to_string(c.deliveredError) + ")"), c.delivered)
        << log.Joined();
    if (!c.layered) {
        EXPECT_EQ(s.receives, c.delivered) << log.Joined();
    }
    if (c.layered) {
        EXPECT_EQ(layer.Sticky(), c.error);
    }
    PosixClose(peerFd);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadFilter,
    ::testing::Values(
        FilterCase{"NothingWaitingDropped", false, false, false, win::FD_READ, 0, 0, 0},
        FilterCase{"NothingWaitingWithError", false, false, false, win::FD_READ, win::WSAECONNRESET,
                   1, win::WSAECONNRESET},
        FilterCase{"BytesWaiting", false, false, true, win::FD_READ, 0, 1, 0},
        FilterCase{"ByteCountFails", false, true, false, win::FD_READ, 0, 1, win::WSAEINVAL},
        FilterCase{"ForcedReadSkipsTheTest", false, false, false, FD_FORCED_READ, 0, 1, 0},
        FilterCase{"OobDropped", false, false, false, win::FD_OOB, 0, 0, 0},
        FilterCase{"LayeredNothingWaitingDropped", true, false, false, win::FD_READ, 0, 0, 0},
        FilterCase{"LayeredNothingWaitingWithError", true, false, false, win::FD_READ,
                   win::WSAECONNRESET, 1, win::WSAECONNRESET},
        FilterCase{"LayeredBytesWaiting", true, false, true, win::FD_READ, 0, 1, 0},
        FilterCase{"LayeredForcedRead", true, false, false, FD_FORCED_READ, 0, 1, 0},
        // The error of an FD_OOB is kept (sticky) though the event goes no further.
        FilterCase{"LayeredOobWithError", true, false, false, win::FD_OOB, win::WSAENETRESET, 0,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// Notifications that belong to no live socket are dropped by the slot and handle tests.
TEST(DispatchWindow, StaleNotificationsAreDropped)
{
    RecordingSocket s, other;
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    const win::HWND window = s.GetDispatchWindowHandle();
    const win::SOCKET oldHandle = s.GetHandle();
    // The right number with a handle that is not the socket's (an accepted socket's, say).
    ASSERT_TRUE(PostNotification(s, win::FD_CONNECT, 0, oldHandle + 1000));
    ASSERT_TRUE(PostNotification(s, win::FD_CONNECT, 0, win::INVALID_SOCKET));
    // Numbers past the table and an unknown lookup task.
    ASSERT_TRUE(win::PostMessageA(window, WM_SOCKET_EVENT_BASE + 30000, oldHandle,
                                  win::WSAMAKESELECTREPLY(win::FD_CONNECT, 0)));
    ASSERT_TRUE(
        win::PostMessageA(window, 0xFFFFu, oldHandle, win::WSAMAKESELECTREPLY(win::FD_CONNECT, 0)));
    ASSERT_TRUE(win::PostMessageA(window, WM_SOCKET_LOOKUP_DONE, 0x1234, 0));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 0);
    // Queued under the old number, then the socket moves to a new slot and handle.
    ASSERT_TRUE(PostNotification(s, win::FD_CONNECT, 0, oldHandle));
    s.Close();
    ASSERT_TRUE(other.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    RunUntilIdle();
    EXPECT_EQ(s.connects + other.connects, 0);
    // The live handle under the live number does get through.
    ASSERT_TRUE(PostNotification(s, win::FD_CONNECT, 0, s.GetHandle()));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(other.connects, 0);
}

struct PostedToSocketCase {
    const char* name;
    int event;
    long mask;
    const char* handler;  // "" when nothing is delivered
};

class LayerEventToSocket : public ::testing::TestWithParam<PostedToSocketCase> {};

// A layer at the top posting upward reaches the socket itself, filtered by the socket's mask;
// FD_FORCED_READ is tested against its own bit, not FD_READ's.
TEST_P(LayerEventToSocket, IsFilteredByTheMask)
{
    const PostedToSocketCase& c = GetParam();
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, c.mask, "127.0.0.1"));
    log.lines.clear();
    layer.SetState(LAYER_CONNECTED);
    ASSERT_TRUE(layer.PostLayerEvent(c.event, 0, TRUE));
    RunUntilIdle();
    std::vector<std::string> expected;
    if (c.event == win::FD_CLOSE)
        expected.push_back("A.state 4->5");  // the poster's own change
    if (*c.handler)
        expected.push_back(std::string("sock.") + c.handler + "(0)");
    EXPECT_EQ(log.lines, expected) << log.Joined();
}

constexpr long kAll = FD_ALL_EVENTS;
INSTANTIATE_TEST_SUITE_P(
    Rows, LayerEventToSocket,
    ::testing::Values(
        PostedToSocketCase{"Read", win::FD_READ, kAll, "OnReceive"},
        PostedToSocketCase{"ReadMasked", win::FD_READ, kAll & ~win::FD_READ, ""},
        PostedToSocketCase{"ForcedReadWithoutItsBit", FD_FORCED_READ, kAll, ""},
        PostedToSocketCase{"ForcedReadWithItsBit", FD_FORCED_READ, win::FD_READ | FD_FORCED_READ,
                           "OnReceive"},
        PostedToSocketCase{"ForcedReadOnlyItsBit", FD_FORCED_READ, FD_FORCED_READ, "OnReceive"},
        PostedToSocketCase{"Write", win::FD_WRITE, kAll, "OnSend"},
        PostedToSocketCase{"WriteMasked", win::FD_WRITE, win::FD_READ, ""},
        PostedToSocketCase{"Connect", win::FD_CONNECT, kAll, "OnConnect"},
        PostedToSocketCase{"ConnectMasked", win::FD_CONNECT, kAll & ~win::FD_CONNECT, ""},
        PostedToSocketCase{"Accept", win::FD_ACCEPT, kAll, "OnAccept"},
        PostedToSocketCase{"AcceptMasked", win::FD_ACCEPT, win::FD_CONNECT, ""},
        PostedToSocketCase{"Close", win::FD_CLOSE, kAll, "OnClose"},
        PostedToSocketCase{"CloseMasked", win::FD_CLOSE, kAll & ~win::FD_CLOSE, ""},
        PostedToSocketCase{"OobNever", win::FD_OOB, kAll, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Destroying a socket takes its queued layer events with it: a socket made afterwards (often
// at the same address) never receives them, and no record is leaked (ASan checks both).
TEST(DispatchWindow, EventsOfADestroyedSocketNeverArrive)
{
    for (const bool toUpper : {false, true}) {
        SCOPED_TRACE(toUpper);
        EventLog log;
        auto layer = std::make_unique<RecordingLayer>("old", &log);
        auto doomed = std::make_unique<RecordingSocket>(&log, "old");
        RecordingSocket keeper;  // keeps the window alive across the destruction
        ASSERT_TRUE(keeper.Create());
        ASSERT_TRUE(doomed->AttachLayer(layer.get()));
        ASSERT_TRUE(doomed->Create(0, win::SOCK_STREAM, kAll | FD_FORCED_READ, "127.0.0.1"));
        layer->SetState(LAYER_CONNECTED);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(layer->PostLayerEvent(FD_FORCED_READ, 0, toUpper));
        }
        ASSERT_TRUE(layer->PostLayerEvent(win::FD_WRITE, 0, toUpper));
        doomed.reset();
        layer.reset();

        EventLog newLog;
        auto fresh = std::make_unique<RecordingSocket>(&newLog, "new");
        auto freshLayer = std::make_unique<RecordingLayer>("new", &newLog);
        ASSERT_TRUE(fresh->AttachLayer(freshLayer.get()));
        ASSERT_TRUE(fresh->Create(0, win::SOCK_STREAM, kAll | FD_FORCED_READ, "127.0.0.1"));
        freshLayer->SetState(LAYER_CONNECTED);
        newLog.lines.clear();
        RunUntilIdle();
        EXPECT_TRUE(newLog.lines.empty()) << newLog.Joined();
        EXPECT_EQ(log.lines.size(), 1u) << log.Joined();  // only old.state 0->1
        fresh.reset();
    }
}

// Closing also takes the socket's queued layer events out, so a socket created again does not
// get events meant for its previous connection.
TEST(DispatchWindow, EventsQueuedBeforeCloseDoNotReachTheNextConnection)
{
    EventLog log;
    RecordingLayer first("first", &log), second("second", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&first));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, kAll | FD_FORCED_READ, "127.0.0.1"));
    first.SetState(LAYER_CONNECTED);
    ASSERT_TRUE(first.PostLayerEvent(FD_FORCED_READ, 0, TRUE));   // to the socket
    ASSERT_TRUE(first.PostLayerEvent(FD_FORCED_READ, 0, FALSE));  // to the layer
    s.Close();
    ASSERT_TRUE(s.AttachLayer(&second));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, kAll | FD_FORCED_READ, "127.0.0.1"));
    RunUntilIdle();
    EXPECT_EQ(s.receives, 0);
    EXPECT_EQ(log.Count("first.OnReceive(0)"), 0) << log.Joined();
}

// A layer event posted to a closed socket is refused at once and changes nothing.
TEST(DispatchWindow, PostingOnAClosedSocketFails)
{
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    EXPECT_FALSE(layer.PostLayerEvent(win::FD_CLOSE, win::WSAECONNRESET, TRUE));
    EXPECT_EQ(layer.GetState(), LAYER_NOTSOCK);
    EXPECT_EQ(layer.Sticky(), 0);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

// Deletes itself from its connect handler, as a client that is done with a connection may.
class SelfDeletingSocket : public RecordingSocket {
public:
    explicit SelfDeletingSocket(int* deleted) : m_deleted(deleted) {}
    void OnConnect(int) override
    {
        ++*m_deleted;
        delete this;
    }

private:
    int* m_deleted;
};

// Deleting a socket inside its own handler, also the thread's last one (which takes the window
// with it while its window procedure runs), leaves nothing behind that is touched later.
TEST(DispatchWindow, SocketDeletedInsideItsHandler)
{
    for (const bool layered : {false, true}) {
        for (const bool last : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "layered " << layered << " last " << last);
            P peer({P::Stall()});
            EventLog log;
            RecordingLayer layer("A", &log);
            auto keeper = std::make_unique<RecordingSocket>();
            if (!last) {
                ASSERT_TRUE(keeper->Create());
            }
            int deleted = 0;
            auto* s = new SelfDeletingSocket(&deleted);
            if (layered) {
                ASSERT_TRUE(s->AttachLayer(&layer));
            }
            ASSERT_TRUE(s->Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, nullptr));
            // FD_WRITE follows the connect: it must not reach the deleted object.
            s->Connect("127.0.0.1", peer.Port());
            const int entries = DispatchEntryCount();
            ASSERT_TRUE(RunUntil([&] { return deleted > 0; }));
            RunUntilIdle();
            EXPECT_EQ(deleted, 1);
            EXPECT_EQ(DispatchEntryCount(), last ? entries - 1 : entries);
            if (layered) {
                EXPECT_EQ(layer.GetState(), LAYER_NOTSOCK);
            }
        }
    }
}

}  // namespace
}  // namespace tavrel::test
