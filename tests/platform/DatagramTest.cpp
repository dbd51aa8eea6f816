// Datagram sockets under WSAAsyncSelect: FD_WRITE once bound, FD_READ per re-enable, and an ICMP
// error (sending to a closed port) that ends nothing.
#include <gtest/gtest.h>

#include "tests/common/Loop.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

constexpr win::UINT kMsg = win::WM_USER + 11;

win::SOCKET BoundDatagram(unsigned& port)
{
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
    win::sockaddr_in a = Loopback(0);
    EXPECT_EQ(0, win::bind(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a));
    port = PortOf(s);
    return s;
}

TEST(Datagram, ReadAndWriteEventsAndIcmpErrorsEndNothing)
{
    RecordingWindow wnd;
    unsigned portA = 0;
    unsigned portB = 0;
    win::SOCKET a = BoundDatagram(portA);
    win::SOCKET b = BoundDatagram(portB);
    ASSERT_EQ(0, win::WSAAsyncSelect(a, wnd.Handle(), kMsg, 0x3F));
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(a, win::FD_WRITE) == 1; }));
    win::sockaddr_in toA = Loopback(portA);
    ASSERT_EQ(0, win::connect(b, reinterpret_cast<win::sockaddr*>(&toA), sizeof toA));
    ASSERT_EQ(5, win::send(b, "hello", 5, 0));
    ASSERT_EQ(5, win::send(b, "world", 5, 0));
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(a, win::FD_READ) == 1; }));
    char buf[16];
    ASSERT_EQ(5, win::recv(a, buf, sizeof buf, 0));
    EXPECT_EQ("hello", std::string(buf, 5));
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(a, win::FD_READ) == 2; }));
    ASSERT_EQ(5, win::recv(a, buf, sizeof buf, 0));

    // a sends to a port nobody holds: the ICMP reply must not close a.
    unsigned gone = 0;
    win::closesocket(BoundDatagram(gone));
    win::sockaddr_in toGone = Loopback(gone);
    ASSERT_EQ(0, win::connect(a, reinterpret_cast<win::sockaddr*>(&toGone), sizeof toGone));
    win::send(a, "x", 1, 0);
    RunUntilIdle();
    EXPECT_EQ(0, wnd.Count(a, win::FD_CLOSE));
    win::sockaddr_in toB = Loopback(portB);
    ASSERT_EQ(0, win::connect(a, reinterpret_cast<win::sockaddr*>(&toB), sizeof toB));
    EXPECT_EQ(3, win::send(a, "abc", 3, 0));
    EXPECT_EQ(2, wnd.Count(a, win::FD_READ));
    win::closesocket(a);
    win::closesocket(b);
}

}  // namespace
}  // namespace tavrel::test
