// CLayeredSocket on real loopback sockets: create/close cycles, failures of Create, connecting by
// address and by name, lookups that fail or are cancelled, accept, and the socket-level calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;

// A socket object costs no system resources until Create. Its getters and notification handlers
// must still give harmless results in that state, without a dispatch entry to work on.
TEST(LayeredSocket, ConstructedSocketHoldsNothing)
{
    RecordingSocket s;
    EXPECT_EQ(s.GetHandle(), win::INVALID_SOCKET);
    EXPECT_EQ(s.Slot(), -1);
    EXPECT_EQ(s.Mask(), 0);
    EXPECT_EQ(s.Entry(), nullptr);
    EXPECT_EQ(s.GetDispatchWindowHandle(), nullptr);
    EXPECT_EQ(s.OnLayerNotification(nullptr, NOTIFY_LAYER_STATUS, 3, 0), 0);
    // The qualified name runs the base class's handler even where RecordingSocket has its own.
    // Both answer 0 to a notification that names no layer.
    EXPECT_EQ(s.CLayeredSocket::OnLayerNotification(nullptr, NOTIFY_STATE_CHANGE, 1, 0), 0);
}

// A refused Create must not touch what the first one made. Handle and slot are compared directly,
// and the ping and pong that follow show that events still reach the socket.
TEST(LayeredSocket, SecondCreateFailsAndLeavesTheFirstWorking)
{
    P peer({P::Expect("ping"), P::Send("pong"), P::Stall()});
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    const win::SOCKET handle = s.GetHandle();
    const int slot = s.Slot();
    win::WSASetLastError(0);
    EXPECT_FALSE(s.Create());
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEALREADY);
    EXPECT_EQ(s.GetHandle(), handle);
    EXPECT_EQ(s.Slot(), slot);

    std::string got;
    // The ping has to wait for OnConnect, since the connection is not up before that. The peer
    // sends pong only after it has read ping, so got fills only if both directions work.
    s.onConnect = [&](int e) {
        if (e == 0)
            s.Send("ping", 4);
    };
    s.onReceive = [&](int) {
        char b[16];
        const int n = s.Receive(b, sizeof(b));
        if (n > 0)
            got.append(b, static_cast<std::size_t>(n));
    };
    // A non-blocking connect may succeed at once or return FALSE with WSAEWOULDBLOCK. Both mean it
    // is on its way, so either is accepted.
    const BOOL r = s.Connect("127.0.0.1", peer.Port());
    EXPECT_TRUE(r || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return got == "pong"; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.receives, 1);
    EXPECT_EQ(s.closes, 0);
}

// Close, then Create again: layers are gone, the slot is the next free one after the one
// handed out last (so the message number changes), the dispatch window stays the same.
TEST(LayeredSocket, CloseCreateCyclesMoveToTheNextSlotAndDetachLayers)
{
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    const win::HWND window = s.GetDispatchWindowHandle();
    ASSERT_NE(window, nullptr);
    int previousSlot = s.Slot();
    win::SOCKET previousHandle = s.GetHandle();
    // Slot, handle and mask are carried from pass to pass, so each one compares with the socket
    // just closed. The mask is FD_ALL_EVENTS in the first pass and FD_READ in the later ones.
    long previousMask = FD_ALL_EVENTS;
    EXPECT_EQ(layer.GetState(), LAYER_UNCONNECTED);

    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        s.Close();
        EXPECT_EQ(s.GetHandle(), win::INVALID_SOCKET);
        EXPECT_EQ(s.Slot(), -1);
        EXPECT_EQ(s.Top(), nullptr);
        EXPECT_EQ(s.Bottom(), nullptr);
        EXPECT_NE(s.Entry(), nullptr);      // the window reference outlives Close
        EXPECT_EQ(s.Mask(), previousMask);  // Close keeps the mask too
        ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, win::FD_READ, "127.0.0.1"));
        // With a first slot of n the three passes give n+1, n+2 and n+3, although n itself was
        // given up by the first Close.
        EXPECT_EQ(s.Slot(), previousSlot + 1);
        EXPECT_NE(s.GetHandle(), previousHandle);
        EXPECT_EQ(s.GetDispatchWindowHandle(), window);
        EXPECT_EQ(s.Mask(), win::FD_READ);
        previousSlot = s.Slot();
        previousHandle = s.GetHandle();
        previousMask = s.Mask();
    }
    // Only the first Create went through the layer, and the first Close closed it.
    EXPECT_EQ(layer.GetState(), LAYER_NOTSOCK);
    // State 0 is LAYER_NOTSOCK and 1 is LAYER_UNCONNECTED. Had a later Create or Close still gone
    // through the layer, these counts would be higher than one.
    EXPECT_EQ(log.Count("A.state 0->1"), 1);
    EXPECT_EQ(log.Count("A.state 1->0"), 1);
}

// The refusal leaves both sides as they were: a stays the only layer and b gets no owner. The
// marker 4242 survives, so the return value alone reports this refusal and the last error must not
// be read for a reason.
TEST(LayeredSocket, AttachLayerAfterCreateIsRefused)
{
    EventLog log;
    RecordingLayer a("A", &log), b("B", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&a));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    win::WSASetLastError(4242);
    EXPECT_FALSE(s.AttachLayer(&b));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), 4242);
    EXPECT_EQ(s.Top(), &a);
    EXPECT_EQ(s.Bottom(), &a);
    EXPECT_EQ(a.Lower(), nullptr);
    EXPECT_EQ(b.Owner(), nullptr);
    EXPECT_FALSE(s.AttachLayer(nullptr));
}

// A new layer goes in below the ones already there, so attaching a, b and c puts a next to the
// application and c next to the system socket. Upper and lower links are both checked, because a
// chain can be right in one direction and broken in the other.
TEST(LayeredSocket, AttachOrderMakesTheFirstLayerTheTop)
{
    EventLog log;
    RecordingLayer a("A", &log), b("B", &log), c("C", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&a));
    ASSERT_TRUE(s.AttachLayer(&b));
    ASSERT_TRUE(s.AttachLayer(&c));
    EXPECT_EQ(s.Top(), &a);
    EXPECT_EQ(s.Bottom(), &c);
    EXPECT_EQ(a.Upper(), nullptr);
    EXPECT_EQ(a.Lower(), &b);
    EXPECT_EQ(b.Upper(), &a);
    EXPECT_EQ(b.Lower(), &c);
    EXPECT_EQ(c.Upper(), &b);
    EXPECT_EQ(c.Lower(), nullptr);
    for (auto* l : {&a, &b, &c}) {
        EXPECT_EQ(l->Owner(), &s);
    }
    // Create runs down the chain and reports on the way back: bottom first.
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"C.state 0->1", "B.state 0->1", "A.state 0->1"}));
}

struct CreateFailureCase {
    const char* name;
    bool layered;
    int socketType;
    const char* localAddress;
    bool portInUse;     // bind to a port another socket holds
    int expectedError;  // 0: any non-zero error
};

class CreateFailure : public ::testing::TestWithParam<CreateFailureCase> {};

// The rows differ in where Create fails, in the address text, in the bind or in the system's
// socket call. Each must leave no handle, slot, attached layer or descriptor behind, and the
// object must be usable again.
TEST_P(CreateFailure, ReportsTheErrorAndKeepsNothing)
{
    const CreateFailureCase& c = GetParam();
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket holder, s(&log);
    unsigned int port = 0;
    if (c.portInUse) {
        // The holder asks for port 0, so the system picks a free one and getsockname tells which.
        // Its event mask is 0 because nothing is to be delivered to it.
        ASSERT_TRUE(holder.Create(0, win::SOCK_STREAM, 0, "127.0.0.1"));
        ASSERT_TRUE(holder.Listen(1));
        win::SOCKADDR_IN a{};
        int len = sizeof(a);
        ASSERT_EQ(win::getsockname(holder.GetHandle(), reinterpret_cast<win::SOCKADDR*>(&a), &len),
                  0);
        // sin_port is in network byte order and Create takes the port in host order. Rows that
        // need no taken port keep 0.
        port = win::ntohs(a.sin_port);
    }
    if (c.layered) {
        ASSERT_TRUE(s.AttachLayer(&layer));
    }
    // Taken after the holder is open and right before the failing Create, so the holder's
    // descriptor is part of the count and only one left behind by s would change it.
    const int descriptors = BaselineDescriptorCount();
    win::WSASetLastError(0);
    EXPECT_FALSE(s.Create(port, c.socketType, FD_ALL_EVENTS, c.localAddress));
    const int error = CLayeredSocket::GetLastSocketError();
    if (c.expectedError != 0) {
        EXPECT_EQ(error, c.expectedError);
    } else {
        EXPECT_NE(error, 0);
    }
    EXPECT_EQ(s.GetHandle(), win::INVALID_SOCKET);
    EXPECT_EQ(s.Slot(), -1);
    EXPECT_EQ(s.Top(), nullptr);  // the failure closed the socket, which detached the layers
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    // Holds in each row for a different reason: without layering the layer was never attached,
    // with it the closing of the failed socket takes its state back.
    EXPECT_EQ(layer.GetState(), LAYER_NOTSOCK);
    // The same object can be created afterwards.
    EXPECT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CreateFailure,
    ::testing::Values(CreateFailureCase{"BadAddressText", false, win::SOCK_STREAM, "256.1.1.1",
                                        false, win::WSAEINVAL},
                      CreateFailureCase{"BroadcastText", false, win::SOCK_STREAM, "255.255.255.255",
                                        false, win::WSAEINVAL},
                      CreateFailureCase{"PortInUse", false, win::SOCK_STREAM, "127.0.0.1", true,
                                        win::WSAEADDRINUSE},
                      CreateFailureCase{"BadAddressTextLayered", true, win::SOCK_STREAM,
                                        "not-an-address", false, win::WSAEINVAL},
                      CreateFailureCase{"PortInUseLayered", true, win::SOCK_STREAM, "127.0.0.1",
                                        true, win::WSAEADDRINUSE},
                      CreateFailureCase{"UnknownType", false, 77, nullptr, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// When the system refuses the socket itself nothing was made, so nothing is closed and the
// layers stay attached for a retry.
TEST(LayeredSocket, FailedSystemSocketCallKeepsLayersForARetry)
{
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    EXPECT_FALSE(s.Create(0, 77, FD_ALL_EVENTS, nullptr));
    EXPECT_EQ(s.Top(), &layer);
    // An empty log means the layer never left its first state, so the second Create starts from
    // the same point as the first.
    EXPECT_TRUE(log.lines.empty()) << log.Joined();
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_EQ(layer.GetState(), LAYER_UNCONNECTED);
}

struct ConnectCase {
    const char* name;
    const char* host;  // null: the peer's dotted address
    bool layered;
    bool expectLookup;  // asynchronous lookup started (TRUE with WSAEWOULDBLOCK)
};

class ConnectTo : public ::testing::TestWithParam<ConnectCase> {};

// One connection is made by address and by name, with and without a layer. However it is started,
// the application must see a single OnConnect with error 0 and the same peer.
TEST_P(ConnectTo, ReachesThePeerWithOneOnConnect)
{
    const ConnectCase& c = GetParam();
    P peer({P::Send("hello"), P::Stall()});
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    if (c.layered) {
        ASSERT_TRUE(s.AttachLayer(&layer));
    }
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, nullptr));
    // Cleared because the error is read even when Connect returns TRUE: a look-up started by the
    // socket itself gives TRUE together with WSAEWOULDBLOCK.
    win::WSASetLastError(0);
    const BOOL r = s.Connect(c.host ? c.host : "127.0.0.1", peer.Port());
    const int error = CLayeredSocket::GetLastSocketError();
    if (c.expectLookup) {
        EXPECT_TRUE(r);
        EXPECT_EQ(error, win::WSAEWOULDBLOCK);
        EXPECT_TRUE(s.LookupPending());
    } else {
        EXPECT_TRUE(r || error == win::WSAEWOULDBLOCK) << error;
        EXPECT_FALSE(s.LookupPending());
    }
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0 && s.receives > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    // The counter above shows that there was one call, and this line shows that its error was 0.
    EXPECT_EQ(log.Count("sock.OnConnect(0)"), 1) << log.Joined();
    EXPECT_FALSE(s.LookupPending());
    EXPECT_FALSE(s.HasLookupBuffer());
    std::string peerAddress;
    unsigned int peerPort = 0;
    ASSERT_TRUE(s.GetPeerName(peerAddress, peerPort));
    EXPECT_EQ(peerAddress, "127.0.0.1");
    EXPECT_EQ(peerPort, peer.Port());
    win::SOCKADDR_IN a{};
    int len = sizeof(a);
    // The other overload fills a raw socket address, with the port in network byte order, whereas
    // the text overload above already gives it in host order.
    ASSERT_TRUE(s.GetPeerName(reinterpret_cast<win::SOCKADDR*>(&a), &len));
    EXPECT_EQ(win::ntohs(a.sin_port), peer.Port());
    char b[16];
    // The row sets no onReceive, so hello has stayed unread since it arrived and its five bytes
    // come out in one call.
    EXPECT_EQ(s.Receive(b, sizeof(b)), 5);
    if (c.layered) {
        EXPECT_EQ(layer.GetState(), LAYER_CONNECTED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectTo,
    ::testing::Values(ConnectCase{"Dotted", nullptr, false, false},
                      ConnectCase{"Localhost", "localhost", false, true},
                      ConnectCase{"DottedLayered", nullptr, true, false},
                      // With layers the bottom layer resolves: the socket holds no lookup.
                      ConnectCase{"LocalhostLayered", "localhost", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayeredSocket, FailedLookupReachesOnConnectOnce)
{
    ScopedResolverHook hook(
        [](const std::string&, std::vector<std::uint32_t>&) { return win::WSAHOST_NOT_FOUND; });
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    // TRUE says only that the look-up has started. That the name does not exist is learned later
    // and comes through OnConnect, as lastError below shows.
    ASSERT_TRUE(s.Connect("no-such-host.invalid", 80));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.lastError, win::WSAHOST_NOT_FOUND);
    EXPECT_FALSE(s.LookupPending());
    EXPECT_FALSE(s.HasLookupBuffer());
}

// The bottom of a chain resolves without blocking: the connect is under way at once and fails
// with the look-up's error, as the socket's own look-up does.
TEST(LayeredSocket, UnresolvableNameAtTheBottomOfAChainFailsItsConnect)
{
    ScopedResolverHook hook(
        [](const std::string&, std::vector<std::uint32_t>&) { return win::WSAHOST_NOT_FOUND; });
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    // Here the call gives FALSE with WSAEWOULDBLOCK, while a socket without layers gives TRUE with
    // the same error for a look-up. The error code, not the return value, tells that the connect
    // is under way.
    EXPECT_FALSE(s.Connect("no-such-host.invalid", 80));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    EXPECT_EQ(layer.GetState(), LAYER_CONNECTING);
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.lastError, win::WSAHOST_NOT_FOUND);
    // The failed look-up takes the layer from LAYER_CONNECTING to LAYER_ABORTED, not back to
    // LAYER_UNCONNECTED.
    EXPECT_EQ(layer.GetState(), LAYER_ABORTED);
}

TEST(LayeredSocket, CloseDuringLookupCancelsIt)
{
    std::atomic<int> calls{0};
    ScopedResolverHook hook([&](const std::string&, std::vector<std::uint32_t>& addrs) {
        ++calls;
        // The delay lets Close come while the resolver is still at work. The answer is a usable
        // address on purpose: if it slipped through, a connect would follow and its outcome would
        // raise connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    ASSERT_TRUE(s.Connect("slow.example", 9));
    EXPECT_TRUE(s.LookupPending());
    s.Close();
    EXPECT_FALSE(s.LookupPending());
    EXPECT_FALSE(s.HasLookupBuffer());
    // Created again at once: the old completion must not find this socket.
    ASSERT_TRUE(s.Create());
    // Runs on past the resolver's delay, so a late completion would have met the new socket by
    // now.
    RunUntilIdle(400);
    EXPECT_EQ(s.connects, 0);
}

// The refused second name must not disturb the first look-up, which goes on to connect. Success is
// possible because a real listener stays open on the port for the whole test.
TEST(LayeredSocket, SecondLookupWhileOneIsPendingIsRefused)
{
    ScopedResolverHook hook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    PosixListener listener;
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    ASSERT_TRUE(s.Connect("first.example", listener.Port()));
    EXPECT_FALSE(s.Connect("second.example", listener.Port()));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEALREADY);
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.lastError, 0);
}

TEST(LayeredSocket, RefusedConnectReportsOnce)
{
    // A port nobody listens on: take one and let it go.
    std::uint16_t port = 0;
    {
        PosixListener gone;
        // Copied out while the listener lives; the end of the block closes it and frees the port.
        port = gone.Port();
    }
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    const BOOL r = s.Connect("127.0.0.1", port);
    // Loopback can refuse on the spot. Connect then returns the error itself, and the test ends
    // here instead of waiting for an OnConnect.
    if (!r && CLayeredSocket::GetLastSocketError() != win::WSAEWOULDBLOCK) {
        EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNREFUSED);
        return;
    }
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.lastError, win::WSAECONNREFUSED);
    // A connection that never came up has no data and no close to report, so the failure shows in
    // OnConnect alone.
    EXPECT_EQ(s.receives + s.closes, 0);
}

// An accepted socket reports nothing (its events arrive under the listener's number and are
// dropped there by the handle test) until it selects its own events.
TEST(LayeredSocket, AcceptedSocketIsSilentUntilAsyncSelect)
{
    RecordingSocket listener, accepted;
    // FD_READ is in the listener's mask on purpose: without it the listener would report no reads
    // anyway, and the zero counts of listener.receives below would prove nothing.
    ASSERT_TRUE(listener.Create(0, win::SOCK_STREAM, win::FD_ACCEPT | win::FD_READ, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(4));
    win::SOCKADDR_IN a{};
    int len = sizeof(a);
    ASSERT_EQ(win::getsockname(listener.GetHandle(), reinterpret_cast<win::SOCKADDR*>(&a), &len),
              0);
    BOOL acceptedOk = FALSE;
    listener.onAccept = [&](int) {
        win::SOCKADDR_IN from{};
        int fromLen = sizeof(from);
        // The result is kept and asserted outside, because a fatal assertion in the lambda would
        // leave only the lambda and not the test.
        acceptedOk = listener.Accept(accepted, reinterpret_cast<win::SOCKADDR*>(&from), &fromLen);
    };
    const int client = PosixConnect(win::ntohs(a.sin_port));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(RunUntil([&] { return listener.accepts > 0; }));
    ASSERT_TRUE(acceptedOk);
    EXPECT_NE(accepted.GetHandle(), win::INVALID_SOCKET);
    // Accept already gives the new socket a slot of its own in the listener's dispatch window,
    // before it has selected any event.
    EXPECT_NE(accepted.Slot(), -1);
    EXPECT_EQ(accepted.GetDispatchWindowHandle(), listener.GetDispatchWindowHandle());
    ASSERT_TRUE(PosixSendAll(client, "data"));
    RunUntilIdle(200);
    EXPECT_EQ(accepted.receives, 0);
    EXPECT_EQ(listener.receives, 0);

    // The four bytes sent earlier are still waiting in the socket. Selecting FD_READ reports data
    // that is already there, so nothing that came during the silence is lost.
    ASSERT_TRUE(accepted.AsyncSelect(win::FD_READ | win::FD_CLOSE));
    ASSERT_TRUE(RunUntil([&] { return accepted.receives > 0; }));
    char b[16];
    EXPECT_EQ(accepted.Receive(b, sizeof(b)), 4);
    // The client closes only after its data has been read, so the close event that follows has no
    // unread bytes before it.
    PosixClose(client);
    ASSERT_TRUE(RunUntil([&] { return accepted.closes > 0; }));
    RunUntilIdle();
    EXPECT_EQ(listener.accepts, 1);
    EXPECT_EQ(listener.receives, 0);
    EXPECT_EQ(accepted.receives, 1);
    EXPECT_EQ(accepted.closes, 1);
    EXPECT_EQ(accepted.lastError, 0);
}

// The peer sends bye only once it has seen the end of the stream. Receiving it shows that SD_SEND
// ended one direction and left the other open, and the peer's own close then arrives as OnClose
// with error 0.
TEST(LayeredSocket, ShutDownSendsFinAndOrderlyCloseFollows)
{
    P peer({P::ExpectEof(), P::Send("bye"), P::Close()});
    RecordingSocket s;
    std::string got;
    s.onConnect = [&](int e) {
        if (e == 0) {
            EXPECT_TRUE(s.ShutDown(win::SD_SEND));
        }
    };
    s.onReceive = [&](int) {
        char b[16];
        const int n = s.Receive(b, sizeof(b));
        if (n > 0)
            got.append(b, static_cast<std::size_t>(n));
    };
    ASSERT_TRUE(s.Create());
    // The result is not looked at, because the wait below can only end if the connection came up
    // and was closed again.
    s.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(RunUntil([&] { return s.closes > 0; }));
    RunUntilIdle();
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(s.lastError, 0);
    EXPECT_FALSE(peer.Failed());
}

TEST(LayeredSocket, OperationsOnAClosedSocketFailWithNotSock)
{
    RecordingSocket s;
    char b[4] = {};
    EXPECT_EQ(s.Send(b, 4), win::SOCKET_ERROR);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTSOCK);
    EXPECT_EQ(s.Receive(b, 4), win::SOCKET_ERROR);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTSOCK);
    EXPECT_FALSE(s.Listen());
    EXPECT_FALSE(s.ShutDown());
    // The null host is reported as WSAEINVAL although there is no socket either, so the argument
    // is checked before the handle.
    EXPECT_FALSE(s.Connect(static_cast<const char*>(nullptr), 80));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEINVAL);
}

}  // namespace
}  // namespace tavrel::test
