// FD_READ and FD_CLOSE: posted once until re-enabled, the close only after the data before it has
// been read, and a reset reported as WSAECONNRESET by the event and by every later call.
#include <chrono>
#include <thread>

#include "tests/platform/StreamFixture.h"

namespace tavrel::test {
namespace {

using std::chrono::milliseconds;

enum class Ending { Close, Reset };

// One row of the table: what the peer sends, how it ends, how the handler reads, and the messages
// that must result.
struct CloseCase {
    const char* name;
    std::size_t payload;  // bytes the peer sends before it ends
    int readPerEvent;     // one recv of this size per FD_READ
    Ending ending;
    int expectedReads;  // FD_READ messages
    int expectedCloseError;
    bool countFirst = false;  // FIONREAD before each recv, as the dispatch window's read filter
};

class CloseEvents : public ::testing::TestWithParam<CloseCase> {
protected:
    void TearDown() override { f.Close(); }
    StreamFixture f;
};

// The handler does a single recv for each FD_READ, so a payload larger than readPerEvent arrives
// whole only if each recv that leaves bytes leads to another message. The peer has already ended
// by the time the test waits for FD_CLOSE.
TEST_P(CloseEvents, DataReadIntactThenOneClose)
{
    const CloseCase& c = GetParam();
    f.Open();
    std::string received;
    bool readAfterClose = false;
    f.wnd.onMessage = [&](const Received& r) {
        if (r.Event() != win::FD_READ)
            return;
        // The window records messages before it calls the handler, so a count above zero here
        // means the close came ahead of this read.
        if (f.wnd.Count(f.s, win::FD_CLOSE) > 0)
            readAfterClose = true;
        if (c.countFirst) {
            unsigned long waiting = 0;
            win::ioctlsocket(f.s, win::FIONREAD, &waiting);
        }
        std::string buf(static_cast<std::size_t>(c.readPerEvent), '\0');
        const int n = win::recv(f.s, buf.data(), c.readPerEvent, 0);
        if (n > 0)
            received.append(buf.data(), static_cast<std::size_t>(n));
    };
    const std::string data = Pattern(c.payload);
    ASSERT_TRUE(raw::SendAll(f.peer, data));
    std::this_thread::sleep_for(milliseconds(30));  // all of it in our receive queue first
    if (c.ending == Ending::Reset) {
        raw::Reset(f.peer);
    } else {
        raw::Close(f.peer);
    }
    f.peer = -1;
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
    // Further passes after the first FD_CLOSE give a duplicate or late message the chance to show
    // up before the counts are checked.
    RunUntilIdle();
    EXPECT_EQ(c.expectedReads, f.wnd.Count(f.s, win::FD_READ));
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_CLOSE));
    EXPECT_FALSE(readAfterClose);
    // The close has to be the last message, with nothing for this window after it.
    const Received& last = f.wnd.Messages().back();
    EXPECT_EQ(win::FD_CLOSE, last.Event());
    EXPECT_EQ(c.expectedCloseError, last.Error());
    if (c.ending == Ending::Close) {
        EXPECT_EQ(data, received);
        char b;
        EXPECT_EQ(0, win::recv(f.s, &b, 1, 0));  // graceful: end of stream
    } else {
        char b;
        // The kernel reports a pending socket error once, so recv and send can both give
        // WSAECONNRESET only if the reset is remembered after its first report.
        EXPECT_EQ(win::SOCKET_ERROR, win::recv(f.s, &b, 1, 0));
        EXPECT_EQ(win::WSAECONNRESET, win::WSAGetLastError());
        EXPECT_EQ(win::SOCKET_ERROR, win::send(f.s, "x", 1, 0));
        EXPECT_EQ(win::WSAECONNRESET, win::WSAGetLastError());
    }
    // The calls made after the close must not post it again.
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_CLOSE));
}

// expectedReads is the payload divided by the read size, rounded up: 5000 in reads of 1000 gives
// 5, and 9000 in reads of 4096 gives 4096 + 4096 + 808, so 3. The rows without a payload expect no
// FD_READ at all. The counted rows repeat the orderly ones to show that FIONREAD changes neither
// the number of messages nor the data.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseEvents,
    ::testing::Values(CloseCase{"OrderlyNoData", 0, 64, Ending::Close, 0, 0},
                      CloseCase{"OrderlyUnreadDataInChunks", 5000, 1000, Ending::Close, 5, 0},
                      CloseCase{"OrderlyUnreadDataOneRead", 300, 4096, Ending::Close, 1, 0},
                      CloseCase{"ResetNoData", 0, 64, Ending::Reset, 0, win::WSAECONNRESET},
                      CloseCase{"OrderlyCountedInChunks", 5000, 1000, Ending::Close, 5, 0, true},
                      CloseCase{"OrderlyCountedOneRead", 300, 4096, Ending::Close, 1, 0, true},
                      CloseCase{"OrderlyCountedLargerThanTheReadAhead", 9000, 4096, Ending::Close,
                                3, 0, true}),
    [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

class ReadEvents : public ::testing::Test {
protected:
    void SetUp() override { f.Open(); }
    void TearDown() override { f.Close(); }
    StreamFixture f;
};

// Follows a single socket through the whole cycle: announced, left unread, partly read, drained,
// then announced again. The expected FD_READ count goes 1, 1, 2, 2, 3.
TEST_F(ReadEvents, PostedOnceUntilRecvThenAgainWhileDataRemains)
{
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(100)));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(100)));  // more data, no recv: nothing new
    RunUntilIdle();
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_READ));

    char buf[4096];
    // Two sends of 100 make 200 bytes, and taking 50 leaves the 150 checked below.
    ASSERT_EQ(50, win::recv(f.s, buf, 50, 0));  // re-enables; 150 bytes remain
    RunUntilIdle();
    EXPECT_EQ(2, f.wnd.Count(f.s, win::FD_READ));

    unsigned long available = 0;
    ASSERT_EQ(0, win::ioctlsocket(f.s, win::FIONREAD, &available));
    EXPECT_EQ(150u, available);
    RunUntilIdle();  // FIONREAD does not re-enable
    EXPECT_EQ(2, f.wnd.Count(f.s, win::FD_READ));

    ASSERT_EQ(150, win::recv(f.s, buf, sizeof buf, 0));  // drained: nothing to announce
    RunUntilIdle();
    EXPECT_EQ(2, f.wnd.Count(f.s, win::FD_READ));

    ASSERT_EQ(win::SOCKET_ERROR, win::recv(f.s, buf, sizeof buf, 0));
    EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());  // non-blocking since the select
    // The recvs above have re-enabled the event while the queue was empty, so this byte is
    // announced as soon as it arrives.
    ASSERT_TRUE(raw::SendAll(f.peer, "z"));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 3; }));
    // The byte stays unread and no recv follows, so there must be no fourth message.
    RunUntilIdle();
    EXPECT_EQ(3, f.wnd.Count(f.s, win::FD_READ));
    EXPECT_EQ(0, f.wnd.Count(f.s, win::FD_CLOSE));
}

// No FIONREAD is made here, so the 700 bytes wait in the kernel with the end of stream behind
// them. The close may be announced only after the recv has emptied the queue.
TEST_F(ReadEvents, CloseWaitsUntilUnreadDataIsRead)
{
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(700)));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    raw::Close(f.peer);
    f.peer = -1;
    RunUntilIdle();
    EXPECT_EQ(0, f.wnd.Count(f.s, win::FD_CLOSE));  // 700 bytes still unread
    char buf[1024];
    ASSERT_EQ(700, win::recv(f.s, buf, sizeof buf, 0));
    EXPECT_EQ(Pattern(700), std::string(buf, 700));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
    RunUntilIdle();
    // The single recv took everything, so no second FD_READ may come between the first one and the
    // close.
    EXPECT_EQ((std::vector<int>{win::FD_READ, win::FD_CLOSE}), f.wnd.EventsOf(f.s));
    EXPECT_EQ(0, f.wnd.Messages().back().Error());
}

// A reset overtakes unread data. FD_CLOSE comes without any recv, and the recv made afterwards
// fails instead of returning the 64 bytes.
TEST_F(ReadEvents, ResetAfterUnreadDataReportsResetOnce)
{
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(64)));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    raw::Reset(f.peer);
    f.peer = -1;
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
    RunUntilIdle();
    EXPECT_EQ((std::vector<int>{win::FD_READ, win::FD_CLOSE}), f.wnd.EventsOf(f.s));
    EXPECT_EQ(win::WSAECONNRESET, f.wnd.Messages().back().Error());
    char buf[128];
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(f.s, buf, sizeof buf, 0));
    EXPECT_EQ(win::WSAECONNRESET, win::WSAGetLastError());
    RunUntilIdle();  // the failed recv re-enables, but the connection is gone: nothing more
    EXPECT_EQ(2u, f.wnd.Messages().size());
}

// FD_OOB follows the same rule as FD_READ: one message, then silence until a recv re-enables it.
// Here that recv has to ask for the urgent byte with MSG_OOB.
TEST_F(ReadEvents, UrgentDataIsOobOnceUntilRecv)
{
    ASSERT_TRUE(raw::SendUrgent(f.peer, '!'));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_OOB) == 1; }));
    RunUntilIdle();
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_OOB));
    char b = 0;
    ASSERT_EQ(1, win::recv(f.s, &b, 1, 1 /* MSG_OOB */));
    EXPECT_EQ('!', b);
    RunUntilIdle();
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_OOB));  // nothing urgent left
    // A second urgent byte shows that the MSG_OOB recv really did re-enable the event.
    ASSERT_TRUE(raw::SendUrgent(f.peer, '?'));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_OOB) == 2; }));
}

TEST_F(ReadEvents, SendingToAClosedPeerFailsWithResetAndRaisesNoSignal)
{
    raw::Close(f.peer);
    f.peer = -1;
    // Waiting for the close makes sure the peer's end has arrived before the first send.
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
    int error = 0;
    // The peer's end closes only its own sending direction as far as TCP can tell, so a first send
    // can succeed; the reset that answers it makes a later one fail. The loop allows 100 tries 5
    // ms apart, about half a second.
    for (int i = 0; i < 100 && error == 0; ++i) {  // the first send may still be accepted
        if (win::send(f.s, "x", 1, 0) == win::SOCKET_ERROR)
            error = win::WSAGetLastError();
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(win::WSAECONNRESET, error);  // and the process is still here
    RunUntilIdle();
    // FD_CLOSE was already posted for the orderly end, and the reset that follows must not add a
    // second one.
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_CLOSE));
}

}  // namespace
}  // namespace tavrel::test
