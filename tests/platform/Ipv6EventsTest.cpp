// AF_INET6 sockets on ::1 against a raw POSIX peer: the same contract as IPv4 (connect success and
// refusal, an orderly close after data, a reset), addresses of either family in bind, connect,
// accept, getpeername and getsockname, and sockets that carry IPv6 only.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/ws2tcpip.h"
#include "tests/common/Loop.h"
#include "tests/platform/RawPeer.h"
#include "tests/platform/RecordingWindow.h"
#include "tests/platform/StreamFixture.h"

namespace tavrel::test {
namespace {

// Runs the socket layer over IPv6 loopback and checks the window messages it posts together with
// the values its calls return. The fixture opens a raw listener and selects a fresh socket for
// events; Connect() then finishes the handshake, keeps the accepted descriptor and lets the queue
// go quiet, so a test can clear the recorder and see what its own action causes. A test that
// closes or resets the peer must set it to -1, because TearDown closes whatever is still held.
// Tests outside the fixture look for IPv6 themselves and own their sockets.
constexpr win::UINT kMsg = win::WM_USER + 6;

// Takes the port in host order and swaps it here. Port 0 is allowed: bind then picks a port, while
// connect must refuse it.
win::sockaddr_in6 Loopback6(unsigned port)
{
    win::sockaddr_in6 a{};
    a.sin6_family = win::AF_INET6;
    a.sin6_port = win::htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = win::in6addr_loopback;
    return a;
}

// The cast drops the size of the structure, so callers pass the length separately; some tests pass
// one that is too short on purpose.
template <class Address>
win::sockaddr* Addr(Address& a)
{
    return reinterpret_cast<win::sockaddr*>(&a);
}

// Leaves the port out of the comparison, so it fits a peer with an ephemeral port as well as the
// listener.
bool IsLoopback6(const win::sockaddr_in6& a)
{
    return a.sin6_family == win::AF_INET6 &&
           std::memcmp(&a.sin6_addr, &win::in6addr_loopback, sizeof a.sin6_addr) == 0;
}

// A v6 stream socket selected for every event and connected to a raw peer on ::1.
class Ipv6Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Listen6 fills in m_port. After a skip TearDown still runs, with s, peer and m_listener
        // at their unset values, which is why it tests each one.
        m_listener = raw::Listen6(m_port);
        if (m_listener < 0)
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        s = win::socket(win::AF_INET6, win::SOCK_STREAM, 0);
        ASSERT_NE(win::INVALID_SOCKET, s);
        // Selecting before connect makes the socket non-blocking and has the connect result
        // reported as a message.
        ASSERT_EQ(0, win::WSAAsyncSelect(s, wnd.Handle(), kMsg, kAllEvents));
    }
    void TearDown() override
    {
        if (s != win::INVALID_SOCKET)
            win::closesocket(s);
        if (peer >= 0)
            raw::Close(peer);
        if (m_listener >= 0)
            raw::Close(m_listener);
    }
    void Connect()
    {
        win::sockaddr_in6 to = Loopback6(m_port);
        // Either outcome is accepted: an immediate success, or would-block with the result
        // following as a message.
        const int rc = win::connect(s, Addr(to), sizeof to);
        if (rc != 0) {
            ASSERT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
        }
        peer = raw::Accept(m_listener);
        ASSERT_GE(peer, 0);
        // FD_WRITE comes after FD_CONNECT, so waiting for it covers both. The idle run that
        // follows gives a surplus message time to show up before a test looks or clears.
        ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_WRITE) == 1; }));
        RunUntilIdle(30);
    }
    unsigned ListenerPort() const { return m_port; }

    RecordingWindow wnd;
    win::SOCKET s = win::INVALID_SOCKET;
    int peer = -1;

private:
    int m_listener = -1;
    unsigned m_port = 0;
};

TEST_F(Ipv6Stream, ConnectPostsConnectThenWriteAndNamesBothEnds)
{
    Connect();
    EXPECT_EQ((std::vector<int>{win::FD_CONNECT, win::FD_WRITE}), wnd.EventsOf(s));
    for (const Received& r : wnd.Messages())
        EXPECT_EQ(0, r.Error());
    win::sockaddr_in6 far{};
    // The length goes in as the room available and comes back as the size used. Here the two are
    // equal; a SOCKADDR_STORAGE below offers more room than needed.
    int len = sizeof far;
    ASSERT_EQ(0, win::getpeername(s, Addr(far), &len));
    EXPECT_EQ(static_cast<int>(sizeof far), len);
    EXPECT_TRUE(IsLoopback6(far));
    EXPECT_EQ(ListenerPort(), win::ntohs(far.sin6_port));
    win::SOCKADDR_STORAGE near{};
    len = sizeof near;
    ASSERT_EQ(0, win::getsockname(s, Addr(near), &len));
    EXPECT_EQ(win::AF_INET6, near.ss_family);
    EXPECT_NE(0, reinterpret_cast<win::sockaddr_in6&>(near).sin6_port);
    win::sockaddr_in small{};
    len = sizeof small;  // room for IPv4 only
    // An IPv6 address takes 28 bytes and sockaddr_in has 16, so the call must fail rather than cut
    // the address short.
    EXPECT_EQ(win::SOCKET_ERROR, win::getpeername(s, Addr(small), &len));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
}

TEST_F(Ipv6Stream, RefusedPostsOnlyConnectWithTheError)
{
    unsigned deadPort = 0;
    // Opening a listener and closing it at once yields a port number on which nothing listens, so
    // the connect is refused.
    raw::Close(raw::Listen6(deadPort));
    win::sockaddr_in6 to = Loopback6(deadPort);
    // Even a refusal on loopback must first look like a pending connect; the real error travels in
    // the FD_CONNECT message.
    ASSERT_EQ(win::SOCKET_ERROR, win::connect(s, Addr(to), sizeof to));
    ASSERT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_CONNECT) == 1; }));
    RunUntilIdle();
    ASSERT_EQ(std::vector<int>{win::FD_CONNECT}, wnd.EventsOf(s));
    EXPECT_EQ(win::WSAECONNREFUSED, wnd.Messages()[0].Error());
}

// Reading 5000 bytes in pieces of at most 700 takes at least eight calls (seven give 4900), so
// FD_READ has to be posted again after a read that leaves data behind. The peer has closed long
// before the last piece is read, and FD_CLOSE must wait for it.
TEST_F(Ipv6Stream, OrderlyCloseComesOnceAfterEveryByteIsRead)
{
    Connect();
    wnd.Clear();
    const std::string sent = Pattern(5000);
    ASSERT_TRUE(raw::SendAll(peer, sent));
    raw::Close(peer);
    // Keeps TearDown from closing the descriptor a second time.
    peer = -1;
    std::string got;
    wnd.onMessage = [&](const Received& r) {
        if (r.Event() != win::FD_READ)
            return;
        char b[700];
        const int n = win::recv(s, b, sizeof b, 0);
        if (n > 0)
            got.append(b, static_cast<std::size_t>(n));
    };
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_CLOSE) == 1; }));
    RunUntilIdle();
    EXPECT_EQ(sent, got);
    EXPECT_EQ(1, wnd.Count(s, win::FD_CLOSE));
    // Being last in the list shows that no FD_READ followed the close.
    EXPECT_EQ(win::FD_CLOSE, wnd.EventsOf(s).back());
    EXPECT_EQ(0, wnd.Messages().back().Error());
}

TEST_F(Ipv6Stream, ResetPostsCloseWithTheErrorAndLatchesIt)
{
    Connect();
    wnd.Clear();
    raw::Reset(peer);
    peer = -1;
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_CLOSE) == 1; }));
    RunUntilIdle();
    // A reset gives a single FD_CLOSE, with no FD_READ before it to announce an end of data.
    EXPECT_EQ(std::vector<int>{win::FD_CLOSE}, wnd.EventsOf(s));
    EXPECT_EQ(win::WSAECONNRESET, wnd.Messages()[0].Error());
    char b[8];
    // The error was already delivered in the message, yet a later recv must still report it.
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(s, b, sizeof b, 0));
    EXPECT_EQ(win::WSAECONNRESET, win::WSAGetLastError());
}

// The bad calls share one unconnected socket and each must fail at once. The empty message list at
// the end shows that none of them started a connection attempt.
TEST_F(Ipv6Stream, AddressesOfTheOtherFamilyOrTooShortAreRefused)
{
    win::sockaddr_in v4 = Loopback(ListenerPort());
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, Addr(v4), sizeof v4));
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::bind(s, Addr(v4), sizeof v4));
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    win::sockaddr_in6 v6 = Loopback6(ListenerPort());
    // The address itself is valid IPv6; the fault is the stated length, 16 bytes instead of 28.
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, Addr(v6), sizeof(win::sockaddr_in)));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    win::sockaddr_in6 any = Loopback6(ListenerPort());
    // The wildcard is good for bind but names no destination, so connect refuses it, as it does
    // port 0 below.
    any.sin6_addr = win::in6addr_any;
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, Addr(any), sizeof any));
    EXPECT_EQ(win::WSAEADDRNOTAVAIL, win::WSAGetLastError());
    win::sockaddr_in6 noPort = Loopback6(0);
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, Addr(noPort), sizeof noPort));
    EXPECT_EQ(win::WSAEADDRNOTAVAIL, win::WSAGetLastError());
    // The same mismatch the other way round: an IPv4 socket given an IPv6 address.
    win::SOCKET v4Socket = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(v4Socket, Addr(v6), sizeof v6));
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    win::closesocket(v4Socket);
    RunUntilIdle(20);
    EXPECT_TRUE(wnd.Messages().empty());
}

TEST(Ipv6Listener, AcceptsWithTheV6AddressAndCarriesNoIpv4)
{
    unsigned probe = 0;
    const int check = raw::Listen6(probe);
    if (check < 0)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    raw::Close(check);
    RecordingWindow wnd;
    win::SOCKET listener = win::socket(win::AF_INET6, win::SOCK_STREAM, 0);
    win::sockaddr_in6 at = Loopback6(0);
    at.sin6_addr = win::in6addr_any;  // the wildcard: IPv4 could come here on a dual-stack socket
    ASSERT_EQ(0, win::bind(listener, Addr(at), sizeof at));
    ASSERT_EQ(0, win::listen(listener, 4));
    ASSERT_EQ(0, win::WSAAsyncSelect(listener, wnd.Handle(), kMsg, kAllEvents));
    win::sockaddr_in6 named{};
    int len = sizeof named;
    // Bound to port 0, the listener learns its real port here, and both raw connects below need
    // it.
    ASSERT_EQ(0, win::getsockname(listener, Addr(named), &len));
    const unsigned port = win::ntohs(named.sin6_port);
    // Tried before the IPv6 connect, so that the one FD_ACCEPT awaited below belongs to the IPv6
    // peer.
    EXPECT_EQ(-1, raw::Connect(port)) << "an IPv4 connection reached an AF_INET6 socket";
    const int peer = raw::Connect6(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(listener, win::FD_ACCEPT) == 1; }));
    win::sockaddr_in tooSmall{};
    len = sizeof tooSmall;
    // A failed accept must leave the connection waiting: there is one peer, and the next accept
    // has to return it.
    EXPECT_EQ(win::INVALID_SOCKET, win::accept(listener, Addr(tooSmall), &len));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    win::SOCKADDR_STORAGE from{};
    len = sizeof from;
    const win::SOCKET server = win::accept(listener, Addr(from), &len);
    ASSERT_NE(win::INVALID_SOCKET, server);
    // The length shrinks from the size of the storage to that of the address written.
    EXPECT_EQ(static_cast<int>(sizeof(win::sockaddr_in6)), len);
    EXPECT_TRUE(IsLoopback6(reinterpret_cast<win::sockaddr_in6&>(from)));
    ASSERT_EQ(3, win::send(server, "six", 3, 0));
    EXPECT_EQ("six", raw::ReadAvailable(peer, 2000));
    raw::Close(peer);
    win::closesocket(server);
    win::closesocket(listener);
}

TEST(Ipv6BindPortZero, PortNamedAfterTheBindIsTheOneTheConnectUses)
{
    unsigned port = 0;
    const int listener = raw::Listen6(port);
    if (listener < 0)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    win::SOCKET s = win::socket(win::AF_INET6, win::SOCK_STREAM, 0);
    // Zeroed fields mean the wildcard address and port 0, so bind has to choose the port.
    win::sockaddr_in6 any{};
    any.sin6_family = win::AF_INET6;
    ASSERT_EQ(0, win::bind(s, Addr(any), sizeof any));
    win::sockaddr_in6 named{};
    int len = sizeof named;
    ASSERT_EQ(0, win::getsockname(s, Addr(named), &len));
    EXPECT_NE(0, named.sin6_port);
    win::sockaddr_in6 to = Loopback6(port);
    // This socket was not selected for events, so it still blocks and connect returns 0 directly.
    ASSERT_EQ(0, win::connect(s, Addr(to), sizeof to));
    const int peer = raw::Accept(listener);
    ASSERT_GE(peer, 0);
    win::sockaddr_in6 after{};
    len = sizeof after;
    ASSERT_EQ(0, win::getsockname(s, Addr(after), &len));
    // Both ports are in network order and compare as they are. The address is left out, since
    // connecting replaces the wildcard with a concrete local one.
    EXPECT_EQ(named.sin6_port, after.sin6_port);
    raw::Close(peer);
    raw::Close(listener);
    win::closesocket(s);
}

}  // namespace
}  // namespace tavrel::test
