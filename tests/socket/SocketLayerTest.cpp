// CSocketLayer: the state machine and sticky error for every event in every state, upward
// delivery through the owner's mask, a chain of two transparent layers on a real connection,
// ShutDown across the chain, posting to a layer itself or upward, and NotifyOwner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;
// Both constants are -1 but belong to different fields: kNoChange to stateOnSuccess, kNever to
// wantedState. The states the test loops over start above -1, so kNever matches none of them.
constexpr int kNoChange = -1;
constexpr int kNever = -1;

// What the state machine does with one event code.
struct EventRule {
    const char* name;
    int event;
    int wantedState;     // the only state in which it is handled; kNever: never handled
    int stateOnSuccess;  // kNoChange: stays
    const char* handler;
    // The bit taken out of the owner's mask in the runs where it does not want the event; 0 leaves
    // the mask whole.
    long ownerBit;
};

// ForcedRead has its own event code but shares OnReceive and the FD_READ bit with Read, so an
// owner that does not ask for FD_READ gets neither.
const EventRule kRules[] = {
    {"Read", win::FD_READ, LAYER_CONNECTED, kNoChange, "OnReceive", win::FD_READ},
    {"ForcedRead", FD_FORCED_READ, LAYER_CONNECTED, kNoChange, "OnReceive", win::FD_READ},
    {"Write", win::FD_WRITE, LAYER_CONNECTED, kNoChange, "OnSend", win::FD_WRITE},
    {"Accept", win::FD_ACCEPT, LAYER_LISTENING, LAYER_CONNECTED, "OnAccept", win::FD_ACCEPT},
    {"Connect", win::FD_CONNECT, LAYER_CONNECTING, LAYER_CONNECTED, "OnConnect", win::FD_CONNECT},
    {"Close", win::FD_CLOSE, LAYER_CONNECTED, LAYER_CLOSED, "OnClose", win::FD_CLOSE},
    {"Oob", win::FD_OOB, kNever, kNoChange, "", 0},
};

// Must match the format RecordingSocket::OnLayerNotification logs: StateLine("A", 2, 4) gives
// "A.state 2->4".
std::string StateLine(const std::string& who, int from, int to)
{
    return who + ".state " + std::to_string(from) + "->" + std::to_string(to);
}

class StateMachine : public ::testing::TestWithParam<EventRule> {};

// Every state, with and without an error, with and without a sticky error already set.
TEST_P(StateMachine, HandlesTheEventOnlyInItsStateAndKeepsTheFirstError)
{
    const EventRule& rule = GetParam();
    for (const bool ownerWantsIt : {true, false}) {
        for (int state = LAYER_NOTSOCK; state <= LAYER_ABORTED; ++state) {
            for (const int error : {0, win::WSAECONNRESET}) {
                for (const int sticky : {0, win::WSAETIMEDOUT}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "state " << state << " error " << error << " sticky " << sticky
                                 << " owner " << ownerWantsIt);
                    // Declared first so that it is destroyed last: the layer and the socket keep
                    // pointers to it.
                    EventLog log;
                    RecordingLayer layer("A", &log);
                    RecordingSocket owner(&log);
                    ASSERT_TRUE(owner.AttachLayer(&layer));
                    owner.AsyncSelect(ownerWantsIt ? FD_ALL_EVENTS
                                                   : FD_ALL_EVENTS & ~rule.ownerBit);
                    // The log is not cleared after these two setters, so the comparison below also
                    // relies on their adding no line.
                    layer.SetState(state);
                    layer.SetSticky(sticky);

                    layer.DispatchEvent(rule.event, error);

                    std::vector<std::string> expected;
                    int expectedState = state;
                    // Handling needs both the right state and no earlier error. For Connect in
                    // LAYER_CONNECTING with error 0 the log is "A.state 2->4", "A.OnConnect(0)",
                    // "sock.OnConnect(0)". With an error the layer goes to LAYER_ABORTED instead,
                    // yet the handlers still run and receive the code.
                    if (sticky == 0 && state == rule.wantedState) {
                        if (error != 0) {
                            expectedState = LAYER_ABORTED;
                        } else if (rule.stateOnSuccess != kNoChange) {
                            expectedState = rule.stateOnSuccess;
                        }
                        // The state line comes before the handler lines, so a handler already sees
                        // the new state. Read and Write without an error keep the state and log no
                        // such line.
                        if (expectedState != state)
                            expected.push_back(StateLine("A", state, expectedState));
                        const std::string call =
                            std::string(rule.handler) + "(" + std::to_string(error) + ")";
                        expected.push_back("A." + call);
                        // The mask holds back the owner's call alone; the layer's own handler runs
                        // either way.
                        if (ownerWantsIt)
                            expected.push_back("sock." + call);
                    }
                    EXPECT_EQ(log.lines, expected) << log.Joined();
                    EXPECT_EQ(layer.GetState(), expectedState);
                    // The error sticks even where the event itself is dropped: FD_OOB with
                    // WSAECONNRESET leaves the state alone but sets the sticky error. One that is
                    // already set is not replaced, not even by 0.
                    EXPECT_EQ(layer.Sticky(), sticky != 0 ? sticky : error);
                }
            }
        }
    }
}

// The name field becomes part of the test's name, so gtest needs it unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Events, StateMachine, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    int state;
    int sticky;
    int expectedError;
};

class TransferRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The owner is never created, so it has no system socket in any row. The expected code still
// differs from row to row, which shows that the layer's state and sticky error decide the refusal.
TEST_P(TransferRefusal, SendReceiveAndShutDownRefuse)
{
    const RefusalCase& c = GetParam();
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket owner(&log);
    ASSERT_TRUE(owner.AttachLayer(&layer));
    layer.SetState(c.state);
    layer.SetSticky(c.sticky);
    char b[8] = {};
    // Cleared before each of the three calls, so that an error left by the previous one cannot
    // pass for this one's.
    win::WSASetLastError(0);
    EXPECT_EQ(owner.Send(b, 8), win::SOCKET_ERROR);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), c.expectedError);
    win::WSASetLastError(0);
    EXPECT_EQ(owner.Receive(b, 8), win::SOCKET_ERROR);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), c.expectedError);
    win::WSASetLastError(0);
    EXPECT_FALSE(owner.ShutDown(win::SD_BOTH));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), c.expectedError);
}

// The rows fix the order of precedence: a sticky error first, then WSAENOTSOCK, then WSAENOTCONN.
// StickyBeatsNotSock has both of the first two causes and must report WSAETIMEDOUT.
INSTANTIATE_TEST_SUITE_P(
    Rows, TransferRefusal,
    ::testing::Values(
        RefusalCase{"NotSock", LAYER_NOTSOCK, 0, win::WSAENOTSOCK},
        RefusalCase{"Unconnected", LAYER_UNCONNECTED, 0, win::WSAENOTCONN},
        RefusalCase{"Connecting", LAYER_CONNECTING, 0, win::WSAENOTCONN},
        RefusalCase{"Listening", LAYER_LISTENING, 0, win::WSAENOTCONN},
        RefusalCase{"ConnectedWithSticky", LAYER_CONNECTED, win::WSAECONNRESET, win::WSAECONNRESET},
        RefusalCase{"Aborted", LAYER_ABORTED, win::WSAECONNABORTED, win::WSAECONNABORTED},
        RefusalCase{"StickyBeatsNotSock", LAYER_NOTSOCK, win::WSAETIMEDOUT, win::WSAETIMEDOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// Two layers that override nothing: the connect reaches the upper one by a direct call, which
// does not run its state machine, so it stays connecting and refuses data.
TEST(SocketLayerChain, UpperTransparentLayerStaysConnecting)
{
    P peer({P::Stall()});
    EventLog log;
    RecordingLayer a("A", &log), b("B", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&a));
    // A layer attached later goes below the earlier ones: a is on top, b is next to the system
    // socket.
    ASSERT_TRUE(s.AttachLayer(&b));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, nullptr));
    const BOOL r = s.Connect("127.0.0.1", peer.Port());
    // A connect that is still under way returns FALSE with WSAEWOULDBLOCK, which is no failure.
    EXPECT_TRUE(r || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
    // Waits for the send event too, since it supplies the last three expected lines. The idle run
    // after it lets stray events arrive, so that the exact comparison would catch them.
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0 && s.sends > 0; }));
    RunUntilIdle();
    // Create moves both layers 0->1 and Connect moves both 1->2, the lower one first. The system's
    // connect event then moves B alone 2->4, while OnConnect is passed on from B to A to the
    // socket.
    const std::vector<std::string> expected = {
        "B.state 0->1", "A.state 0->1",   "B.state 1->2",   "A.state 1->2",
        "B.state 2->4", "B.OnConnect(0)", "A.OnConnect(0)", "sock.OnConnect(0)",
        "B.OnSend(0)",  "A.OnSend(0)",    "sock.OnSend(0)"};
    EXPECT_EQ(log.lines, expected) << log.Joined();
    EXPECT_EQ(b.GetState(), LAYER_CONNECTED);
    EXPECT_EQ(a.GetState(), LAYER_CONNECTING);
    // The call enters at the top, so A refuses it although B below is connected.
    EXPECT_EQ(s.Send("x", 1), win::SOCKET_ERROR);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTCONN);
}

// A lower layer passing the connect up by posting it makes the upper layer follow.
TEST(SocketLayerChain, PostedConnectMovesTheUpperLayer)
{
    for (const int error : {0, win::WSAECONNABORTED}) {
        SCOPED_TRACE(error);
        EventLog log;
        RecordingLayer a("A", &log), b("B", &log);
        RecordingSocket s(&log);
        ASSERT_TRUE(s.AttachLayer(&a));
        ASSERT_TRUE(s.AttachLayer(&b));
        ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
        // The states are set by hand after Create, which changes them itself, and the log is
        // cleared to drop the lines Create caused.
        a.SetState(LAYER_CONNECTING);
        b.SetState(LAYER_CONNECTED);
        log.lines.clear();
        // TRUE addresses the layer above the poster; PostToSelf passes FALSE to address the poster
        // itself.
        ASSERT_TRUE(b.PostLayerEvent(win::FD_CONNECT, error, TRUE));
        RunUntilIdle();
        const std::string e = std::to_string(error);
        std::vector<std::string> expected;
        // A connect posted with an error also ends the poster's own connection.
        if (error)
            expected.push_back(StateLine("B", LAYER_CONNECTED, LAYER_ABORTED));
        // B's line, if there is one, comes first: the poster changes while posting, A when the
        // message is delivered.
        expected.push_back(
            StateLine("A", LAYER_CONNECTING, error ? LAYER_ABORTED : LAYER_CONNECTED));
        expected.push_back("A.OnConnect(" + e + ")");
        expected.push_back("sock.OnConnect(" + e + ")");
        EXPECT_EQ(log.lines, expected) << log.Joined();
        // Both layers end with the error, B from posting it and A from receiving it.
        EXPECT_EQ(a.Sticky(), error);
        EXPECT_EQ(b.Sticky(), error);
        EXPECT_EQ(s.connects, 1);
    }
}

struct SelfPostCase {
    const char* name;
    int event;
    int error;
    int startState;
    // Checked as soon as PostLayerEvent returns, before any message is processed.
    int stateAfterPost;
    // Checked after the message loop has run and the event has come back to the layer.
    int stateAfterDelivery;
    const char* handler;  // "" when the layer's own state machine drops it
};

class PostToSelf : public ::testing::TestWithParam<SelfPostCase> {};

TEST_P(PostToSelf, PosterStateFirstThenItsOwnStateMachine)
{
    const SelfPostCase& c = GetParam();
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS | FD_FORCED_READ, "127.0.0.1"));
    layer.SetState(c.startState);
    log.lines.clear();
    ASSERT_TRUE(layer.PostLayerEvent(c.event, c.error, FALSE));
    EXPECT_EQ(layer.GetState(), c.stateAfterPost);
    // Posting marks the poster with the error for a connect or a close alone. An orderly close
    // changes its state but leaves the sticky error at 0.
    const bool marksPoster =
        c.error != 0 && (c.event == win::FD_CONNECT || c.event == win::FD_CLOSE);
    EXPECT_EQ(layer.Sticky(), marksPoster ? c.error : 0);
    RunUntilIdle();
    EXPECT_EQ(layer.GetState(), c.stateAfterDelivery);
    // With an empty handler this becomes a text such as "A.(0)", which no handler logs, so the
    // expected count of 0 holds.
    const std::string call = std::string("A.") + c.handler + "(" + std::to_string(c.error) + ")";
    EXPECT_EQ(log.Count(call), *c.handler ? 1 : 0) << log.Joined();
    // Counts each line that starts with "A.On", so a wrong handler or a second call, which the
    // exact match above would miss, fails the test as well.
    int handlerLines = 0;
    for (const auto& line : log.lines)
        handlerLines += line.rfind("A.On", 0) == 0 ? 1 : 0;
    EXPECT_EQ(handlerLines, *c.handler ? 1 : 0) << log.Joined();
}

// A posted close has already taken the layer out of LAYER_CONNECTED, so its own state machine
// drops the event on delivery and the handler is empty. Connect with error 0 leaves the state at
// LAYER_CONNECTING until delivery, which then moves it to LAYER_CONNECTED and calls OnConnect.
INSTANTIATE_TEST_SUITE_P(
    Rows, PostToSelf,
    ::testing::Values(SelfPostCase{"OrderlyClose", win::FD_CLOSE, 0, LAYER_CONNECTED, LAYER_CLOSED,
                                   LAYER_CLOSED, ""},
                      SelfPostCase{"CloseWithError", win::FD_CLOSE, win::WSAECONNRESET,
                                   LAYER_CONNECTED, LAYER_ABORTED, LAYER_ABORTED, ""},
                      SelfPostCase{"CloseFromUnconnected", win::FD_CLOSE, 0, LAYER_UNCONNECTED,
                                   LAYER_CLOSED, LAYER_CLOSED, ""},
                      SelfPostCase{"ConnectWithError", win::FD_CONNECT, win::WSAECONNABORTED,
                                   LAYER_CONNECTING, LAYER_ABORTED, LAYER_ABORTED, ""},
                      SelfPostCase{"Connect", win::FD_CONNECT, 0, LAYER_CONNECTING,
                                   LAYER_CONNECTING, LAYER_CONNECTED, "OnConnect"},
                      SelfPostCase{"ForcedRead", FD_FORCED_READ, 0, LAYER_CONNECTED,
                                   LAYER_CONNECTED, LAYER_CONNECTED, "OnReceive"},
                      SelfPostCase{"Write", win::FD_WRITE, 0, LAYER_CONNECTED, LAYER_CONNECTED,
                                   LAYER_CONNECTED, "OnSend"},
                      SelfPostCase{"ForcedReadWhileConnecting", FD_FORCED_READ, 0, LAYER_CONNECTING,
                                   LAYER_CONNECTING, LAYER_CONNECTING, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShutDownCase {
    const char* name;
    int upperState;
    int lowerState;
    int lowerSticky;
    bool expected;
    // Compared when ShutDown is expected to fail; rows that succeed put 0 here.
    int expectedError;
};

class ShutDownChain : public ::testing::TestWithParam<ShutDownCase> {};

// ShutDown asks every layer from the top down, by their members, without their overrides.
TEST_P(ShutDownChain, EveryLayerBelowMustAgree)
{
    const ShutDownCase& c = GetParam();
    P peer({P::Stall()});
    EventLog log;
    RecordingLayer a("A", &log), b("B", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&a));
    ASSERT_TRUE(s.AttachLayer(&b));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, nullptr));
    s.Connect("127.0.0.1", peer.Port());
    // A real connection is needed so that the system's own shutdown can succeed in the rows that
    // expect it.
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    // Connecting leaves A in LAYER_CONNECTING, as the transparent chain test shows, so each row
    // sets both states itself.
    a.SetState(c.upperState);
    b.SetState(c.lowerState);
    b.SetSticky(c.lowerSticky);
    log.lines.clear();
    win::WSASetLastError(0);
    EXPECT_EQ(s.ShutDown(win::SD_SEND) != FALSE, c.expected);
    if (!c.expected) {
        EXPECT_EQ(CLayeredSocket::GetLastSocketError(), c.expectedError);
    }
    // The 1 is SD_SEND. There is no "B.ShutDown" line even though B's state and error decide the
    // result, and no state line, since ShutDown changes no layer's state.
    EXPECT_EQ(log.lines, std::vector<std::string>{"A.ShutDown(1)"}) << log.Joined();
}

// LAYER_CLOSED still permits ShutDown. The last row fails at the upper layer although the lower
// one would agree.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShutDownChain,
    ::testing::Values(ShutDownCase{"BothConnected", LAYER_CONNECTED, LAYER_CONNECTED, 0, true, 0},
                      ShutDownCase{"BothClosed", LAYER_CLOSED, LAYER_CLOSED, 0, true, 0},
                      ShutDownCase{"LowerConnecting", LAYER_CONNECTED, LAYER_CONNECTING, 0, false,
                                   win::WSAENOTCONN},
                      ShutDownCase{"LowerNotSock", LAYER_CONNECTED, LAYER_NOTSOCK, 0, false,
                                   win::WSAENOTSOCK},
                      ShutDownCase{"LowerSticky", LAYER_CONNECTED, LAYER_CONNECTED,
                                   win::WSAECONNRESET, false, win::WSAECONNRESET},
                      ShutDownCase{"UpperListening", LAYER_LISTENING, LAYER_CONNECTED, 0, false,
                                   win::WSAENOTCONN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketLayer, NotifyOwnerReturnsTheAnswerAndKeepsTheLastError)
{
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket owner(&log);
    ASSERT_TRUE(owner.AttachLayer(&layer));
    owner.notifyAnswer = 7;
    // Runs inside the notification and overwrites the last error, so the checks below pass only if
    // the layer puts the earlier value back.
    owner.onNotify = [] { win::WSASetLastError(win::WSAECONNRESET); };
    win::WSASetLastError(win::WSAEWOULDBLOCK);
    EXPECT_EQ(layer.NotifyOwner(NOTIFY_LAYER_STATUS, 3, 0), 7);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    // A state change reaches the owner by the same notification, so it has to preserve the last
    // error too.
    layer.ChangeState(LAYER_CONNECTING);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    layer.ChangeState(LAYER_CONNECTING);  // no change, no notification
    EXPECT_EQ(log.lines, (std::vector<std::string>{"A.status 3", "A.state 0->2"}));
    // The status and the first state change; the repeated ChangeState adds nothing.
    EXPECT_EQ(owner.notifications, 2);
}

// A layered listening socket: the first FD_ACCEPT moves the bottom layer on, later ones are
// dropped there.
TEST(SocketLayer, LayeredListenerTakesOneAccept)
{
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket listener(&log), first, second;
    ASSERT_TRUE(listener.AttachLayer(&layer));
    ASSERT_TRUE(listener.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(4));
    EXPECT_EQ(layer.GetState(), LAYER_LISTENING);
    win::SOCKADDR_IN a{};
    int len = sizeof(a);
    // Create was given port 0, so the port the system picked has to be asked for before anyone can
    // connect.
    ASSERT_EQ(win::getsockname(listener.GetHandle(), reinterpret_cast<win::SOCKADDR*>(&a), &len),
              0);
    // Accepts from inside the handler, and once only, because the second event is not meant to
    // reach it.
    listener.onAccept = [&](int) { EXPECT_TRUE(listener.Accept(first)); };
    const int c1 = PosixConnect(win::ntohs(a.sin_port));
    ASSERT_TRUE(RunUntil([&] { return listener.accepts > 0; }));
    EXPECT_NE(first.GetHandle(), win::INVALID_SOCKET);
    // The accepted socket starts without layers; the listener's layer stays with the listener.
    EXPECT_EQ(first.Top(), nullptr);
    const int c2 = PosixConnect(win::ntohs(a.sin_port));
    // The test is for something that must not happen, so the second FD_ACCEPT is given 200 ms to
    // turn up.
    RunUntilIdle(200);
    EXPECT_EQ(listener.accepts, 1);
    // The first accept moved the layer from LAYER_LISTENING to LAYER_CONNECTED, and FD_ACCEPT is
    // handled in LAYER_LISTENING alone.
    EXPECT_EQ(layer.GetState(), LAYER_CONNECTED);
    EXPECT_EQ(log.Count("A.OnAccept(0)"), 1);
    // The second connection is still there to be taken.
    EXPECT_TRUE(listener.Accept(second));
    PosixClose(c1);
    PosixClose(c2);
}

// After an orderly FD_CLOSE the layer is closed but still hands out what the system holds.
TEST(SocketLayer, ReceiveAfterOrderlyCloseStillReturnsData)
{
    PosixListener peer;
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    // FD_READ is left out of the mask, so the owner is not told of the data and it stays in the
    // system's buffer.
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, win::FD_CONNECT | win::FD_CLOSE, "127.0.0.1"));
    s.Connect("127.0.0.1", peer.Port());
    const int fd = peer.AcceptOne();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    ASSERT_TRUE(PosixSendAll(fd, "tail"));
    unsigned long waiting = 0;
    // All 4 bytes of "tail" must have arrived before the close is delivered, or the Receive below
    // could come up short.
    ASSERT_TRUE(RunUntil([&] { return s.IOCtl(win::FIONREAD, &waiting) && waiting == 4; }));
    RunUntilIdle();
    // The close as the system would report it once the peer's FIN is in.
    ASSERT_TRUE(win::PostMessageA(s.GetDispatchWindowHandle(),
                                  WM_SOCKET_EVENT_BASE + static_cast<win::UINT>(s.Slot()),
                                  s.GetHandle(), win::WSAMAKESELECTREPLY(win::FD_CLOSE, 0)));
    RunUntilIdle();
    // The peer's descriptor is still open here, so this change comes from the posted message and
    // not from a real FIN.
    EXPECT_EQ(layer.GetState(), LAYER_CLOSED);
    EXPECT_EQ(s.closes, 1);
    char b[16];
    // A closed layer without a sticky error lets Receive through to the system, unlike the states
    // listed for TransferRefusal. The buffer holds 16 bytes, so the 4 returned are all there was.
    ASSERT_EQ(s.Receive(b, sizeof(b)), 4);
    EXPECT_EQ(std::string(b, 4), "tail");
    PosixClose(fd);
}

TEST(SocketLayer, JoinAndAppendLinkTheChain)
{
    EventLog log;
    RecordingLayer a("A", &log), b("B", &log), c("C", &log);
    RecordingSocket s1, s2;
    // Makes a the first layer of the chain: nothing above it, s1 as its owner.
    a.JoinChain(nullptr, &s1);
    // Returns the layer just added. It is handed s2 on purpose, to differ from the owner a already
    // has.
    EXPECT_EQ(a.AppendBelow(&b, &s2), &b);
    EXPECT_EQ(b.AppendBelow(&c, &s2), &c);
    // The owner comes from the lowest layer, not from the argument.
    EXPECT_EQ(b.Owner(), &s1);
    EXPECT_EQ(c.Owner(), &s1);
    // Each link must be set in both directions, giving a over b over c.
    EXPECT_EQ(c.Upper(), &b);
    EXPECT_EQ(b.Lower(), &c);
    EXPECT_EQ(a.Lower(), &b);
}

}  // namespace
}  // namespace tavrel::test
