// The thread's last error, handles that are never reused, shutdown flags, argument checks, and the
// dotted-address text functions.
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

// Checks isolation both ways: the new thread must not see this thread's error, and the error it
// sets must not replace the one here.
TEST(LastError, BelongsToTheThread)
{
    win::WSASetLastError(win::WSAEWOULDBLOCK);
    // Starts at a value that neither a fresh thread's 0 nor a WSA code would give, so the check on
    // 0 proves the thread really stored something.
    int other = -1;
    // Joined at once, so other is read only after the thread has finished writing it and needs no
    // lock.
    std::thread([&] {
        other = win::WSAGetLastError();
        win::WSASetLastError(win::WSAECONNRESET);
    }).join();
    EXPECT_EQ(0, other);
    EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
}

TEST(Handles, NeverReusedEvenWhenTheDescriptorIs)
{
    std::set<win::SOCKET> seen;
    // Closing each socket before opening the next lets the kernel hand out the same descriptor
    // again and again. A handle derived directly from the descriptor would then repeat, and the
    // insert would fail.
    for (int i = 0; i < 500; ++i) {
        win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        ASSERT_NE(win::INVALID_SOCKET, s);
        ASSERT_TRUE(seen.insert(s).second) << "handle handed out twice";
        ASSERT_EQ(0, win::closesocket(s));
    }
    // Runs after the whole loop, so an early handle is tried when hundreds of later sockets have
    // come and gone. It must still be refused and not reach a newer socket.
    for (win::SOCKET old : seen) {
        unsigned long n = 0;
        ASSERT_EQ(win::SOCKET_ERROR, win::ioctlsocket(old, win::FIONREAD, &n));
        ASSERT_EQ(win::WSAENOTSOCK, win::WSAGetLastError());
    }
}

TEST(Shutdown, DirectionsFailWithShutdownAfterwards)
{
    win::SOCKET client = win::INVALID_SOCKET;
    win::SOCKET server = win::INVALID_SOCKET;
    ConnectedPair(client, server);
    // Sent before the receive side is shut, so the recv below must fail even though the peer has
    // sent data.
    ASSERT_EQ(3, win::send(server, "abc", 3, 0));
    ASSERT_EQ(0, win::shutdown(client, win::SD_RECEIVE));
    char b[8];
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(client, b, sizeof b, 0));  // Linux itself returns 0
    EXPECT_EQ(win::WSAESHUTDOWN, win::WSAGetLastError());
    EXPECT_EQ(1, win::send(client, "x", 1, 0));  // the other direction still works
    ASSERT_EQ(0, win::shutdown(client, win::SD_SEND));
    EXPECT_EQ(win::SOCKET_ERROR, win::send(client, "x", 1, 0));
    EXPECT_EQ(win::WSAESHUTDOWN, win::WSAGetLastError());
    // Asks for up to 8 bytes and gets 1: the "x" sent before the send side closed. The refused
    // second send added nothing to the stream, so the next read finds its end.
    EXPECT_EQ(1, win::recv(server, b, sizeof b, 0));
    EXPECT_EQ(0, win::recv(server, b, sizeof b, 0));  // the FIN
    // 7 is no direction. It is refused as a bad argument even though both directions are already
    // shut.
    EXPECT_EQ(win::SOCKET_ERROR, win::shutdown(client, 7));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    win::closesocket(client);
    win::closesocket(server);
}

TEST(Arguments, BadInputGetsAClearError)
{
    // The one socket serves the whole test, so each refusal must leave it fit for the next check.
    // The error is read straight after each call because the next failure replaces it.
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    win::sockaddr_in a = Loopback(1);
    // The address itself is good; only the length is wrong, 8 bytes where a sockaddr_in takes 16.
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, reinterpret_cast<win::sockaddr*>(&a), 8));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, nullptr, 16));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    win::sockaddr_in zero = Loopback(80);
    zero.sin_addr.s_addr = 0;
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, reinterpret_cast<win::sockaddr*>(&zero), 16));
    EXPECT_EQ(win::WSAEADDRNOTAVAIL, win::WSAGetLastError());
    // Length and pointer are right this time, which leaves the family as the only reason to
    // refuse.
    a.sin_family = 23;
    EXPECT_EQ(win::SOCKET_ERROR, win::connect(s, reinterpret_cast<win::sockaddr*>(&a), 16));
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(s, nullptr, 10, 0));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::send(s, "x", -1, 0));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::listen(s, 5));  // not bound
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    // The message and the event mask are usable here; the null window is what gets refused.
    EXPECT_EQ(win::SOCKET_ERROR, win::WSAAsyncSelect(s, nullptr, win::WM_USER, 0x3F));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    // 10 is Linux's own AF_INET6. Passing the number straight to the kernel would make a socket,
    // so the family must be checked against Winsock's numbering.
    EXPECT_EQ(win::INVALID_SOCKET, win::socket(10, win::SOCK_STREAM, 0));
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    win::closesocket(s);
}

TEST(Arguments, AsyncSelectMakesTheSocketNonBlockingAndPinsIt)
{
    RecordingWindow wnd;
    win::SOCKET client = win::INVALID_SOCKET;
    win::SOCKET server = win::INVALID_SOCKET;
    ConnectedPair(client, server);
    // Only FD_CLOSE is asked for: the switch to non-blocking must come with the selection itself
    // and not depend on asking for FD_READ.
    ASSERT_EQ(0, win::WSAAsyncSelect(client, wnd.Handle(), win::WM_USER + 9, win::FD_CLOSE));
    char b;
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(client, &b, 1, 0));  // would block forever otherwise
    EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
    unsigned long blocking = 0;
    // While events are selected, the socket cannot be made blocking again. The event mask has to
    // be cleared first, as the next steps do.
    EXPECT_EQ(win::SOCKET_ERROR, win::ioctlsocket(client, win::FIONBIO, &blocking));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    // A zero event mask ends the selection but leaves the mode alone. It only lifts the ban, so
    // the FIONBIO call that failed above now succeeds.
    ASSERT_EQ(0, win::WSAAsyncSelect(client, wnd.Handle(), 0, 0));
    EXPECT_EQ(win::SOCKET_ERROR, win::recv(client, &b, 1, 0));  // still non-blocking
    EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
    EXPECT_EQ(0, win::ioctlsocket(client, win::FIONBIO, &blocking));
    win::closesocket(client);
    win::closesocket(server);
}

// A blocking call waits for what it needs, however the socket's mode came to be blocking: the
// other side acts only after a delay, so a call that did not wait would fail with WSAEWOULDBLOCK.
struct BlockingCase {
    const char* name;
    bool acceptedSide;      // the call on the accepted socket rather than the connecting one
    bool nonBlockingFirst;  // made non-blocking, used so, and made blocking again
};

// Runs over both ends of a connection, each with its mode untouched and with its mode switched to
// non-blocking and back.
class BlockingCalls : public ::testing::TestWithParam<BlockingCase> {};

TEST_P(BlockingCalls, RecvWaitsForTheBytes)
{
    const BlockingCase& c = GetParam();
    win::SOCKET client = win::INVALID_SOCKET;
    win::SOCKET server = win::INVALID_SOCKET;
    ConnectedPair(client, server);
    // The side under test reads and the other one writes, so the same body serves both ends.
    const win::SOCKET reader = c.acceptedSide ? server : client;
    const win::SOCKET writer = c.acceptedSide ? client : server;
    char b = 0;
    if (c.nonBlockingFirst) {
        unsigned long mode = 1;
        ASSERT_EQ(0, win::ioctlsocket(reader, win::FIONBIO, &mode));
        // Nothing has been sent yet, so WSAEWOULDBLOCK proves the socket really was non-blocking
        // before it is switched back.
        EXPECT_EQ(win::SOCKET_ERROR, win::recv(reader, &b, 1, 0));
        EXPECT_EQ(win::WSAEWOULDBLOCK, win::WSAGetLastError());
        mode = 0;
        ASSERT_EQ(0, win::ioctlsocket(reader, win::FIONBIO, &mode));
    }
    // The 30 ms give the reader time to be inside recv before any byte exists.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        win::send(writer, "k", 1, 0);
    });
    EXPECT_EQ(1, win::recv(reader, &b, 1, 0)) << win::WSAGetLastError();
    EXPECT_EQ('k', b);
    // Joined before the sockets are closed, so the thread never sends on a handle closed under it.
    later.join();
    win::closesocket(client);
    win::closesocket(server);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockingCalls,
                         ::testing::Values(BlockingCase{"Connecting", false, false},
                                           BlockingCase{"Accepted", true, false},
                                           BlockingCase{"ConnectingMadeBlockingAgain", false, true},
                                           BlockingCase{"AcceptedMadeBlockingAgain", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockingCalls, AcceptWaitsForTheConnection)
{
    unsigned port = 0;
    // The listener must be up before the thread starts, or the connect could be refused. The
    // thread uses the port Listen reports, not the initial 0.
    win::SOCKET listener = Listen(port);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        win::sockaddr_in a = Loopback(port);
        // The kernel completes the handshake from the listen queue, so connect does not need
        // accept to have returned. The client may close at once, and accept still yields a socket.
        win::connect(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
        win::closesocket(s);
    });
    const win::SOCKET accepted = win::accept(listener, nullptr, nullptr);
    EXPECT_NE(win::INVALID_SOCKET, accepted) << win::WSAGetLastError();
    later.join();
    win::closesocket(accepted);
    win::closesocket(listener);
}

struct AddrCase {
    const char* name;
    const char* text;
    std::uint32_t hostOrder;  // INADDR_NONE for refused text
};

class InetAddr : public ::testing::TestWithParam<AddrCase> {};

TEST_P(InetAddr, Parses)
{
    const AddrCase& c = GetParam();
    const std::uint32_t expected =
        c.hostOrder == win::INADDR_NONE ? win::INADDR_NONE : win::htonl(c.hostOrder);
    EXPECT_EQ(expected, win::inet_addr(c.text));
}

// With fewer than four parts, the last one fills the remaining bytes: in 10.1.258 it covers two,
// and 258 is 0x0102, giving 0x0A010102. A leading 0 means octal, so 010 is 8 and 09 is refused.
// 99999999999 does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, InetAddr,
    ::testing::Values(AddrCase{"Dotted", "127.0.0.1", 0x7F000001u}, AddrCase{"Zero", "0.0.0.0", 0},
                      AddrCase{"Hex", "0x7f.0.0.1", 0x7F000001u},
                      AddrCase{"Octal", "010.0.0.1", 0x08000001u},
                      AddrCase{"ThreeParts", "10.1.258", 0x0A010102u},
                      AddrCase{"OnePart", "2130706433", 0x7F000001u},
                      AddrCase{"Empty", "", win::INADDR_NONE},
                      AddrCase{"Name", "localhost", win::INADDR_NONE},
                      AddrCase{"TrailingText", "127.0.0.1 evil", win::INADDR_NONE},
                      AddrCase{"PartTooBig", "256.0.0.1", win::INADDR_NONE},
                      AddrCase{"FiveParts", "1.2.3.4.5", win::INADDR_NONE},
                      AddrCase{"TrailingDot", "1.2.3.", win::INADDR_NONE},
                      AddrCase{"BadOctal", "09.1.1.1", win::INADDR_NONE},
                      AddrCase{"Overflow", "99999999999", win::INADDR_NONE}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(InetAddr, NullAndTextRoundTrip)
{
    EXPECT_EQ(win::INADDR_NONE, win::inet_addr(nullptr));
    win::in_addr in{win::inet_addr("192.168.10.200")};
    EXPECT_STREQ("192.168.10.200", win::inet_ntoa(in));
    // The expected values assume a little-endian host, where conversion to or from network order
    // reverses the bytes. A big-endian host would give the numbers back unchanged.
    EXPECT_EQ(0x3412, win::htons(0x1234));
    EXPECT_EQ(0x78563412u, win::ntohl(0x12345678u));
}

}  // namespace
}  // namespace tavrel::test
