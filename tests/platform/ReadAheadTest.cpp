// A FIONREAD on a connected stream takes the waiting bytes ahead of the recv: counts stay exact
// and every byte comes once and in order, whatever the sizes; FD_READ still follows a recv that
// leaves bytes (one for a loop of recvs), FD_CLOSE still waits for them, a reset still drops them,
// and closing with some unread still resets the connection; a recv blocked in another thread gets
// its bytes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "tests/platform/StreamFixture.h"

namespace tavrel::test {
namespace {

// EXPECT, not ASSERT, because gtest's fatal assertions cannot be used in a function that returns a
// value.
unsigned long Readable(win::SOCKET s)
{
    unsigned long n = 0;
    EXPECT_EQ(0, win::ioctlsocket(s, win::FIONREAD, &n));
    return n;
}

// Waits until FIONREAD reports `bytes` (they may arrive in several segments).
bool WaitReadable(win::SOCKET s, unsigned long bytes)
{
    // At most 2000 tries with a 1 ms sleep between them, so a missing byte costs about two seconds
    // or a little more.
    for (int i = 0; i < 2000; ++i) {
        // Reaching the target ends the wait, but only an exact count passes: asking for 100 and
        // seeing 101 gives false at once. The second call also checks that asking again does not
        // change the answer.
        if (Readable(s) >= bytes)
            return Readable(s) == bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// size is the total the peer sends; chunk is the buffer length offered to each recv.
struct ChunkCase {
    const char* name;
    std::size_t size;
    int chunk;
};

class CountThenRead : public ::testing::TestWithParam<ChunkCase> {
protected:
    void SetUp() override { f.Open(); }
    void TearDown() override { f.Close(); }
    StreamFixture f;
};

// Sends everything, peeks, then reads in chunks and checks the remaining count after each recv.
// With 100 bytes in chunks of 7, full reads leave 93, 86 and so on down to 2, and the last recv
// returns those 2. Short reads pass as well, since the expected count comes from what was really
// received.
TEST_P(CountThenRead, EveryByteOnceInOrderAndTheCountExact)
{
    const ChunkCase& c = GetParam();
    const std::string data = Pattern(c.size);
    ASSERT_TRUE(raw::SendAll(f.peer, data));
    // The whole payload has to be in before reading starts; bytes still arriving would make the
    // count differ from c.size - got.size().
    ASSERT_TRUE(WaitReadable(f.s, c.size));
    char head[16];
    const int peeked = win::recv(f.s, head, sizeof head, 2 /* MSG_PEEK */);
    ASSERT_GT(peeked, 0);
    // A peek may return less than 16 bytes, one in the OneByte case, so only that prefix is
    // compared.
    EXPECT_EQ(data.substr(0, static_cast<std::size_t>(peeked)), std::string(head, peeked));
    EXPECT_EQ(c.size, Readable(f.s));  // the peek took nothing
    std::string got;
    std::string buf(static_cast<std::size_t>(c.chunk), '\0');
    while (got.size() < c.size) {
        const int n = win::recv(f.s, buf.data(), c.chunk, 0);
        ASSERT_GT(n, 0) << "after " << got.size() << " bytes: " << win::WSAGetLastError();
        got.append(buf.data(), static_cast<std::size_t>(n));
        ASSERT_EQ(c.size - got.size(), Readable(f.s)) << "after " << got.size() << " bytes";
    }
    EXPECT_EQ(data, got);
    // The peer is still open, so an empty stream must give WSAEWOULDBLOCK and not 0, which would
    // mean end of stream.
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(f.s, buf.data(), c.chunk, 0));
    EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
}

// The sizes lie on both sides of 4096. With full reads, 4097 bytes in chunks of 4096 leave one
// byte for a second recv, and 70000 in chunks of 65536 leave 4464.
INSTANTIATE_TEST_SUITE_P(Table, CountThenRead,
                         ::testing::Values(ChunkCase{"OneByte", 1, 1},
                                           ChunkCase{"SmallInOdds", 100, 7},
                                           ChunkCase{"JustUnderTheReadAhead", 4095, 1000},
                                           ChunkCase{"ExactlyTheReadAhead", 4096, 4096},
                                           ChunkCase{"JustOverTheReadAhead", 4097, 4096},
                                           ChunkCase{"LargeInSmallReads", 70000, 1000},
                                           ChunkCase{"LargeInOneRead", 70000, 65536}),
                         [](const auto& i) { return std::string(i.param.name); });

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override { f.Open(); }
    void TearDown() override { f.Close(); }
    StreamFixture f;
};

// Ten bytes are counted and three read singly. Each of those recvs leaves data, yet together they
// must lead to one further FD_READ, posted after the loop.
TEST_F(ReadAhead, RecvsLeavingBytesPostOneReadAtTheNextPass)
{
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(10)));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    ASSERT_EQ(10u, Readable(f.s));
    char b[16];
    for (int i = 0; i < 3; ++i)  // a loop of reads in one handler
        ASSERT_EQ(1, win::recv(f.s, b, 1, 0));
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_READ));  // not from inside the loop
    RunUntilIdle();
    EXPECT_EQ(2, f.wnd.Count(f.s, win::FD_READ));
    // The remaining 10 - 3 = 7 bytes come in one call, although the buffer has room for 16.
    ASSERT_EQ(7, win::recv(f.s, b, sizeof b, 0));
    RunUntilIdle();
    EXPECT_EQ(2, f.wnd.Count(f.s, win::FD_READ));  // all read: nothing to announce
    ASSERT_TRUE(raw::SendAll(f.peer, "z"));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 3; }));
    // The "z" stays unread, so with no recv to re-enable the event the count has to stay at three.
    RunUntilIdle();
    EXPECT_EQ(3, f.wnd.Count(f.s, win::FD_READ));
}

// Covers the race between FIONREAD and the readiness notice. Bytes already taken out of the kernel
// no longer make the descriptor readable, so FD_READ must still be posted for them, and only once.
TEST_F(ReadAhead, CountTakingBytesNoReadAnnouncedPostsOne)
{
    ASSERT_TRUE(raw::SendAll(f.peer, "ab"));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    char b[4];
    ASSERT_EQ(2, win::recv(f.s, b, sizeof b, 0));  // re-enabled, nothing left
    ASSERT_TRUE(raw::SendAll(f.peer, "cd"));
    ASSERT_TRUE(WaitReadable(f.s, 2));  // may take the bytes before their readiness is seen
    RunUntilIdle();
    EXPECT_EQ(2, f.wnd.Count(f.s, win::FD_READ));
    ASSERT_EQ(2, win::recv(f.s, b, sizeof b, 0));
    EXPECT_EQ("cd", std::string(b, 2));
}

TEST_F(ReadAhead, CloseWaitsForTheBytesReadAhead)
{
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(700)));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    ASSERT_EQ(700u, Readable(f.s));
    // FIONREAD has already taken the 700 bytes, so the end of stream is all that is left in the
    // kernel. FD_CLOSE must be held back by the read-ahead alone.
    raw::Close(f.peer);
    // A closed descriptor number can be reused by the system, so the fixture must not keep it.
    f.peer = -1;
    RunUntilIdle();
    EXPECT_EQ(0, f.wnd.Count(f.s, win::FD_CLOSE));
    EXPECT_EQ(700u, Readable(f.s));
    char buf[1024];
    ASSERT_EQ(700, win::recv(f.s, buf, sizeof buf, 0));
    EXPECT_EQ(Pattern(700), std::string(buf, 700));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
    RunUntilIdle();
    EXPECT_EQ((std::vector<int>{win::FD_READ, win::FD_CLOSE}), f.wnd.EventsOf(f.s));
    EXPECT_EQ(0, win::recv(f.s, buf, sizeof buf, 0));
}

// Unlike an orderly end, a reset does not wait for unread data: FD_CLOSE arrives with 64 bytes
// still unread, and those bytes are gone afterwards.
TEST_F(ReadAhead, ResetDropsTheBytesReadAhead)
{
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(64)));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    ASSERT_EQ(64u, Readable(f.s));
    raw::Reset(f.peer);
    f.peer = -1;
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
    RunUntilIdle();
    EXPECT_EQ(win::WSAECONNRESET, f.wnd.Messages().back().Error());
    EXPECT_EQ(0u, Readable(f.s));
    char buf[128];
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(f.s, buf, sizeof buf, 0));
    EXPECT_EQ(win::WSAECONNRESET, win::WSAGetLastError());
    RunUntilIdle();
    // One FD_READ and one FD_CLOSE; the failed recv must not bring another message.
    EXPECT_EQ(2u, f.wnd.Messages().size());
}

struct UnreadCase {
    const char* name;
    bool count;  // FIONREAD first (the bytes go into the read-ahead)
    bool read;   // then recv them all
    // The result expected from raw::ReadToEnd at the peer: 0 or -ECONNRESET.
    int peerSees;
};

class CloseWithUnread : public ::testing::TestWithParam<UnreadCase> {
protected:
    void SetUp() override { f.Open(); }
    void TearDown() override { f.Close(); }
    StreamFixture f;
};

// The kernel resets a connection closed with unread bytes in its own queue. Bytes moved to the
// read-ahead have left that queue, so the row that counts without reading checks that the close
// still resets.
TEST_P(CloseWithUnread, ResetsExactlyWhenBytesAreLeft)
{
    const UnreadCase& c = GetParam();
    ASSERT_TRUE(raw::SendAll(f.peer, Pattern(300)));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
    if (c.count) {
        ASSERT_EQ(300u, Readable(f.s));
    }
    if (c.read) {
        char buf[512];
        ASSERT_EQ(300, win::recv(f.s, buf, sizeof buf, 0));
    }
    win::closesocket(f.s);
    f.s = win::INVALID_SOCKET;
    // If neither an end nor a reset arrives, ReadToEnd gives -ETIMEDOUT, which matches no row.
    EXPECT_EQ(c.peerSees, raw::ReadToEnd(f.peer, 2000));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseWithUnread,
    ::testing::Values(UnreadCase{"AllReadEndsOrderly", true, true, 0},
                      UnreadCase{"UnreadInTheKernelResets", false, false, -ECONNRESET},
                      UnreadCase{"UnreadReadAheadResets", true, false, -ECONNRESET}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ReadAhead, LargeStreamReadAsTheDispatchWindowDoesArrivesWhole)
{
    const std::string data = Pattern(1 << 20);
    // The fixed seed gives the same sequence of read sizes in each run.
    std::mt19937 random(3);
    std::string got;
    std::string buf(70000, '\0');
    f.wnd.onMessage = [&](const Received& r) {
        if (r.Event() != win::FD_READ)
            return;
        if (Readable(f.s) == 0)
            return;  // the read filter drops it
        // The remainder is 0 to 69999, so a read asks for 1 to 70000 bytes and never for none.
        const int want = static_cast<int>(1 + random() % buf.size());
        const int n = win::recv(f.s, buf.data(), want, 0);
        if (n > 0)
            got.append(buf.data(), static_cast<std::size_t>(n));
    };
    // The sender thread takes over the descriptor. The fixture's copy is cleared before the thread
    // starts, so only the thread closes it.
    const int peer = f.peer;
    f.peer = -1;
    // A megabyte may not fit in the socket buffers. Sending it from this thread could block before
    // RunUntil gets to run the handler that drains it.
    std::thread sender([&] {
        raw::SendAll(peer, data);
        raw::Close(peer);
    });
    // The result is kept and checked after the join, because a failed ASSERT returns at once and
    // destroying a joinable std::thread terminates the process.
    const bool closed = RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }, 10000);
    sender.join();
    ASSERT_TRUE(closed);
    RunUntilIdle();
    EXPECT_EQ(data.size(), got.size());
    // Comparing to a bool keeps a mismatch from printing both megabyte strings.
    EXPECT_TRUE(data == got);
    EXPECT_EQ(1, f.wnd.Count(f.s, win::FD_CLOSE));
    EXPECT_EQ(win::FD_CLOSE, f.wnd.Messages().back().Event());
}

// The reader sleeps until the kernel has data for it. If FIONREAD on this thread took those bytes
// ahead, the recv could go on waiting for data that had already come.
TEST(ReadAheadBlocking, CountBesideABlockingRecvLeavesTheBytesToIt)
{
    unsigned port = 0;
    const int listener = raw::Listen(port);
    const win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    const win::sockaddr_in a = Loopback(port);
    ASSERT_EQ(0, win::connect(s, reinterpret_cast<const win::sockaddr*>(&a), sizeof a));
    const int peer = raw::Accept(listener);
    std::string got;
    // Atomic because the loop below polls it while the reader runs; got needs no such care, as it
    // is read only after the join.
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        char b[16];
        const int n = win::recv(s, b, sizeof b, 0);  // blocks: the socket is blocking
        if (n > 0)
            got.assign(b, static_cast<std::size_t>(n));
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is waiting
    ASSERT_TRUE(raw::SendAll(peer, "abc"));
    unsigned long seen = 0;
    for (int i = 0; i < 500 && !returned; ++i) {
        win::ioctlsocket(s, win::FIONREAD, &seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the peer closes, since the close would also release the reader and hide a recv
    // that had been stuck.
    const bool inTime = returned;
    raw::Close(peer);  // ends a reader still waiting, so the test fails instead of hanging
    reader.join();
    EXPECT_TRUE(inTime);
    EXPECT_EQ("abc", got);
    win::closesocket(s);
    raw::Close(listener);
}

}  // namespace
}  // namespace tavrel::test
