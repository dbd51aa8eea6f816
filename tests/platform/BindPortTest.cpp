// Binding port 0 before a connect: the system picks the port at connect time, so connections that
// close first do not each keep a port in TIME_WAIT, while Winsock's view stays (a port is named
// after the bind, listen works, a second bind fails, a refused connect may be tried again).
#include <gtest/gtest.h>

#include "tests/common/Loop.h"
#include "tests/platform/PrivateNetwork.h"
#include "tests/platform/RawPeer.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

constexpr win::UINT kMsg = win::WM_USER + 11;

win::sockaddr* Addr(win::sockaddr_in& a)
{
    return reinterpret_cast<win::sockaddr*>(&a);
}

// A stream socket bound to the wildcard address and port 0, as the socket core creates it.
win::SOCKET BoundToPortZero()
{
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    win::sockaddr_in any{};
    any.sin_family = win::AF_INET;
    EXPECT_EQ(0, win::bind(s, Addr(any), sizeof any));
    return s;
}

unsigned PeerPortOf(win::SOCKET s)
{
    win::sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(0, win::getpeername(s, Addr(a), &len));
    return win::ntohs(a.sin_port);
}

TEST(BindPortZero, AsyncConnectGetsAPortAndCarriesData)
{
    RecordingWindow wnd;
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    win::SOCKET s = BoundToPortZero();
    ASSERT_EQ(0, win::WSAAsyncSelect(s, wnd.Handle(), kMsg, 0x3F));
    win::sockaddr_in to = Loopback(port);
    win::connect(s, Addr(to), sizeof to);
    ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_WRITE) == 1; }));
    win::SOCKET server = win::accept(listener, nullptr, nullptr);
    ASSERT_NE(win::INVALID_SOCKET, server);
    EXPECT_NE(0u, PortOf(s));
    EXPECT_EQ(PortOf(s), PeerPortOf(server));
    ASSERT_EQ(4, win::send(s, "ping", 4, 0));
    char b[8];
    EXPECT_EQ(4, win::recv(server, b, sizeof b, 0));
    RunUntilIdle(20);
    EXPECT_EQ((std::vector<int>{win::FD_CONNECT, win::FD_WRITE}), wnd.EventsOf(s));
    win::closesocket(s);
    win::closesocket(server);
    win::closesocket(listener);
}

TEST(BindPortZero, PortNamedAfterTheBindIsTheOneTheConnectUses)
{
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    win::SOCKET s = BoundToPortZero();
    const unsigned named = PortOf(s);
    EXPECT_NE(0u, named);
    EXPECT_EQ(named, PortOf(s));
    win::sockaddr_in to = Loopback(port);
    ASSERT_EQ(0, win::connect(s, Addr(to), sizeof to));
    win::SOCKET server = win::accept(listener, nullptr, nullptr);
    EXPECT_EQ(named, PeerPortOf(server));
    win::closesocket(s);
    win::closesocket(server);
    win::closesocket(listener);
}

TEST(BindPortZero, ListenAfterTheBindGetsAPortThatAccepts)
{
    win::SOCKET s = BoundToPortZero();
    ASSERT_EQ(0, win::listen(s, 4));
    const unsigned port = PortOf(s);
    ASSERT_NE(0u, port);
    const int peer = raw::Connect(port);
    ASSERT_GE(peer, 0);
    win::SOCKET server = win::accept(s, nullptr, nullptr);
    EXPECT_NE(win::INVALID_SOCKET, server);
    raw::Close(peer);
    win::closesocket(server);
    win::closesocket(s);
}

TEST(BindPortZero, SecondBindFailsWhateverThePort)
{
    win::SOCKET deferred = BoundToPortZero();
    win::sockaddr_in any{};
    any.sin_family = win::AF_INET;
    EXPECT_EQ(win::SOCKET_ERROR, win::bind(deferred, Addr(any), sizeof any));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    win::sockaddr_in again = Loopback(0);
    EXPECT_EQ(win::SOCKET_ERROR, win::bind(listener, Addr(again), sizeof again));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    win::closesocket(deferred);
    win::closesocket(listener);
}

TEST(BindPortZero, RefusedConnectMayBeTriedAgain)
{
    unsigned deadPort = 0;
    win::closesocket(Listen(deadPort));
    win::SOCKET s = BoundToPortZero();
    win::sockaddr_in dead = Loopback(deadPort);
    ASSERT_EQ(win::SOCKET_ERROR, win::connect(s, Addr(dead), sizeof dead));
    EXPECT_EQ(win::WSAECONNREFUSED, win::WSAGetLastError());
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    win::sockaddr_in live = Loopback(port);
    ASSERT_EQ(0, win::connect(s, Addr(live), sizeof live));
    win::SOCKET server = win::accept(listener, nullptr, nullptr);
    EXPECT_EQ(PortOf(s), PeerPortOf(server));
    win::closesocket(s);
    win::closesocket(server);
    win::closesocket(listener);
}

// With the port chosen at bind, every connection that closed first keeps its port in TIME_WAIT
// and the 17th bind in a 16-port range fails with WSAEADDRINUSE. Chosen at connect, a port is
// shared among different peers, so ten listeners take 150 connections.
TEST(BindPortZero, ConnectionsClosedFirstDoNotUseUpTheEphemeralPorts)
{
    constexpr int kListeners = 10;
    constexpr int kRounds = 15;
    int connected = 0;
    const std::string skip = RunInPrivateNetwork("40000 40015", [&] {
        win::SOCKET listeners[kListeners];
        for (int i = 0; i < kListeners; ++i) {
            listeners[i] = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
            win::sockaddr_in at = Loopback(50000 + i);
            ASSERT_EQ(0, win::bind(listeners[i], Addr(at), sizeof at));
            ASSERT_EQ(0, win::listen(listeners[i], 4));
        }
        for (int n = 0; n < kListeners * kRounds; ++n) {
            win::SOCKET c = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
            win::sockaddr_in any{};
            any.sin_family = win::AF_INET;
            ASSERT_EQ(0, win::bind(c, Addr(any), sizeof any))
                << "connection " << n << ": " << win::WSAGetLastError();
            win::sockaddr_in to = Loopback(50000 + n % kListeners);
            ASSERT_EQ(0, win::connect(c, Addr(to), sizeof to))
                << "connection " << n << ": " << win::WSAGetLastError();
            win::SOCKET server = win::accept(listeners[n % kListeners], nullptr, nullptr);
            win::closesocket(c);  // the client closes first
            win::closesocket(server);
            ++connected;
        }
        for (win::SOCKET l : listeners)
            win::closesocket(l);
    });
    if (!skip.empty())
        GTEST_SKIP() << "needs a private network namespace: " << skip;
    EXPECT_EQ(kListeners * kRounds, connected);
}

}  // namespace
}  // namespace tavrel::test
