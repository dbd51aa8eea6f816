// FD_CONNECT and the FD_WRITE that follows it, against real loopback sockets.
#include <gtest/gtest.h>

#include "tests/common/Loop.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

// Connects sockets to a loopback port, once with a listener and once after it was closed, and
// compares the exact list of events the window recorded. Messages arrive only while the loop is
// pumped, so each test waits for the event it expects and then runs until idle to catch a surplus
// one.
constexpr win::UINT kMsg = win::WM_USER + 7;

TEST(ConnectEvents, SuccessPostsConnectThenWriteOnce)
{
    RecordingWindow wnd;
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    ASSERT_EQ(0, win::WSAAsyncSelect(s, wnd.Handle(), kMsg, 0x3F));
    win::sockaddr_in a = Loopback(port);
    int rc = win::connect(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
    // A loopback connect may finish at once or still be pending; both are accepted, and the events
    // must be the same.
    if (rc != 0) {
        EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
    }
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_WRITE) == 1; }));
    RunUntilIdle();
    ASSERT_EQ((std::vector<int>{win::FD_CONNECT, win::FD_WRITE}), wnd.EventsOf(s));
    for (const Received& r : wnd.Messages()) {
        EXPECT_EQ(kMsg, r.message);
        EXPECT_EQ(0, r.Error());
    }
    win::closesocket(s);
    win::closesocket(listener);
}

TEST(ConnectEvents, RefusedPostsOnlyConnectWithTheError)
{
    RecordingWindow wnd;
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    // Listening first and then closing yields a port number that was free a moment ago, so the
    // connect is refused.
    win::closesocket(listener);  // nobody listens there now
    RunUntilIdle(20);
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    ASSERT_EQ(0, win::WSAAsyncSelect(s, wnd.Handle(), kMsg, 0x3F));
    win::sockaddr_in a = Loopback(port);
    ASSERT_EQ(win::SOCKET_ERROR, win::connect(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a));
    ASSERT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_CONNECT) == 1; }));
    RunUntilIdle();
    ASSERT_EQ(std::vector<int>{win::FD_CONNECT}, wnd.EventsOf(s));
    EXPECT_EQ(win::WSAECONNREFUSED, wnd.Messages()[0].Error());
    win::closesocket(s);
}

}  // namespace
}  // namespace tavrel::test
