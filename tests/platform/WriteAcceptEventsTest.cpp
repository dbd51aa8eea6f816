// FD_WRITE (again only after a send refused with WSAEWOULDBLOCK), FD_ACCEPT (once until accept)
// and what an accepted socket inherits from its listener.
#include <chrono>
#include <thread>

#include "tests/platform/StreamFixture.h"

namespace tavrel::test {
namespace {

// TearDown also runs when a failed ASSERT leaves a test body early, so the sockets are closed on
// that path too. Close skips the ones that were not opened.
class WriteEvents : public ::testing::Test {
protected:
    void TearDown() override { f.Close(); }
    StreamFixture f;
};

TEST_F(WriteEvents, SuccessfulSendsPostNothing)
{
    // Open clears the record at its end, so the FD_WRITE that follows connecting does not count in
    // the checks below.
    f.Open();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(5, win::send(f.s, "hello", 5, 0));
    RunUntilIdle();
    EXPECT_EQ(0, f.wnd.Count(f.s, win::FD_WRITE));
    // Ten sends of 5 bytes make 50, which shows that the data really went out while no event was
    // posted.
    EXPECT_EQ(50u, raw::ReadAvailable(f.peer, 200).size());
}

TEST_F(WriteEvents, OneWriteAfterWouldBlockOnceThePeerDrains)
{
    f.Open();
    const std::string chunk = Pattern(65536);
    std::size_t sent = 0;
    int refusals = 0;
    // Stops at the first refusal. The bound of 10000 chunks (about 655 MB) only keeps the test
    // finite if none comes.
    for (int i = 0; i < 10000 && refusals == 0; ++i) {
        const int n = win::send(f.s, chunk.data(), static_cast<int>(chunk.size()), 0);
        // A send may take just part of the chunk, so the bytes accepted are added up; the drain
        // below must match this sum exactly.
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        if (n == win::SOCKET_ERROR) {
            ASSERT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
            ++refusals;
        }
    }
    ASSERT_EQ(1, refusals);
    // A second refusal while the first is pending changes nothing.
    EXPECT_EQ(win::SOCKET_ERROR, win::send(f.s, chunk.data(), 1, 0));
    RunUntilIdle(50);
    EXPECT_EQ(0, f.wnd.Count(f.s, win::FD_WRITE));  // still full
    std::size_t drained = 0;
    // Bounds the drain, so missing bytes end in a failed comparison rather than an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (drained < sent && std::chrono::steady_clock::now() < deadline) {
        drained += raw::ReadAvailable(f.peer, 200).size();
    }
    ASSERT_EQ(sent, drained);
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_WRITE) == 1; }));
    RunUntilIdle();
    // Compares the full event list, so a second FD_WRITE or an event of another kind fails as
    // well.
    EXPECT_EQ(std::vector<int>{win::FD_WRITE}, f.wnd.EventsOf(f.s));
}

TEST_F(WriteEvents, NewSelectOnConnectedSocketPostsWrite)
{
    f.Open();
    // The socket is already writable, so the new selection itself brings FD_WRITE, with no refused
    // send before it.
    ASSERT_EQ(0, win::WSAAsyncSelect(f.s, f.wnd.Handle(), kSelectMsg + 1, win::FD_WRITE));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_WRITE) == 1; }));
    RunUntilIdle();
    ASSERT_EQ(1u, f.wnd.Messages().size());
    EXPECT_EQ(kSelectMsg + 1, f.wnd.Messages()[0].message);
}

TEST(AcceptEvents, PostedOnceUntilAcceptAndInheritedByTheAcceptedSocket)
{
    RecordingWindow wnd;
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    ASSERT_EQ(0, win::WSAAsyncSelect(listener, wnd.Handle(), kSelectMsg, kAllEvents));
    const int c1 = raw::Connect(port);
    const int c2 = raw::Connect(port);
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(listener, win::FD_ACCEPT) == 1; }));
    RunUntilIdle();
    EXPECT_EQ(1, wnd.Count(listener, win::FD_ACCEPT));  // two waiting, one message

    win::sockaddr_in from{};
    int fromLen = sizeof from;
    // Accepting the first connection re-enables FD_ACCEPT. The second is still waiting, so the
    // listener's count goes from 1 to 2.
    win::SOCKET a1 = win::accept(listener, reinterpret_cast<win::sockaddr*>(&from), &fromLen);
    ASSERT_NE(win::INVALID_SOCKET, a1);
    // The address is held in network byte order, so the constant is converted before comparing.
    EXPECT_EQ(win::htonl(win::INADDR_LOOPBACK), from.sin_addr.s_addr);
    EXPECT_EQ(16, fromLen);
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(listener, win::FD_ACCEPT) == 2; }));
    // The accepted socket reports under the listener's message, with its own handle.
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(a1, win::FD_WRITE) == 1; }));
    raw::SendAll(c1, "ping");
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(a1, win::FD_READ) == 1; }));
    // Must run before a1 gets its own selection, since later messages for a1 carry kSelectMsg + 5.
    for (const Received& r : wnd.Messages())
        EXPECT_EQ(kSelectMsg, r.message);

    // Its own selection takes over with the new message number.
    ASSERT_EQ(0, win::WSAAsyncSelect(a1, wnd.Handle(), kSelectMsg + 5, kAllEvents));
    char ping[8];
    // Takes the four bytes of "ping" first, so no unread data stands ahead of FD_CLOSE when the
    // peer closes.
    ASSERT_EQ(4, win::recv(a1, ping, sizeof ping, 0));
    raw::Close(c1);
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(a1, win::FD_CLOSE) == 1; }));
    RunUntilIdle();
    EXPECT_EQ(kSelectMsg + 5, wnd.Messages().back().message);

    win::SOCKET a2 = win::accept(listener, nullptr, nullptr);
    ASSERT_NE(win::INVALID_SOCKET, a2);
    EXPECT_NE(a1, a2);
    RunUntilIdle();
    EXPECT_EQ(2, wnd.Count(listener, win::FD_ACCEPT));  // nothing waits now
    // The selection made the listener non-blocking, so with no connection left accept fails at
    // once. The failing call re-enables FD_ACCEPT, but nothing is waiting and the count stays at
    // 2.
    EXPECT_EQ(win::INVALID_SOCKET, win::accept(listener, nullptr, nullptr));
    EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
    RunUntilIdle();
    EXPECT_EQ(2, wnd.Count(listener, win::FD_ACCEPT));
    for (win::SOCKET s : {a1, a2, listener})
        win::closesocket(s);
    raw::Close(c2);
}

TEST(SelectState, NothingPostedBeforeConnectOrListen)
{
    RecordingWindow wnd;
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    ASSERT_EQ(0, win::WSAAsyncSelect(s, wnd.Handle(), kSelectMsg, kAllEvents));
    // Port 0 lets the system pick a free one. The socket ends up bound, but neither listening nor
    // connected.
    win::sockaddr_in a = Loopback(0);
    ASSERT_EQ(0, win::bind(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a));
    RunUntilIdle();
    EXPECT_TRUE(wnd.Messages().empty());  // a fresh socket reports EPOLLOUT|EPOLLHUP on Linux
    char b;
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(s, &b, 1, 0));
    EXPECT_EQ(win::WSAENOTCONN, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::send(s, &b, 1, 0));
    EXPECT_EQ(win::WSAENOTCONN, win::WSAGetLastError());
    win::closesocket(s);
}

TEST(SelectState, ClosedSocketPostsNothingMoreAndItsHandleIsDead)
{
    StreamFixture f;
    f.Open();
    // Sent but not pumped before the close, so an FD_READ could be due at the moment the socket
    // goes away.
    raw::SendAll(f.peer, "data");
    win::SOCKET old = f.s;
    ASSERT_EQ(0, win::closesocket(f.s));
    // closesocket was called directly, so the fixture must forget the handle or its Close would
    // close it a second time.
    f.s = win::INVALID_SOCKET;
    RunUntilIdle();
    EXPECT_EQ(0, f.wnd.Count(old, win::FD_READ) + f.wnd.Count(old, win::FD_CLOSE));
    char b;
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(old, &b, 1, 0));
    EXPECT_EQ(win::WSAENOTSOCK, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::closesocket(old));
    EXPECT_EQ(win::WSAENOTSOCK, win::WSAGetLastError());
    // No TearDown covers this local fixture; the peer and the listener are still open and are
    // closed here.
    f.Close();
}

}  // namespace
}  // namespace tavrel::test
