// The bottom of a chain connecting by name: the look-up goes through the dispatch window, so the
// thread never waits for the resolver; the connection's events come in the same order as for an
// address; a failed look-up fails the connect once; Close or the bottom layer's end cancels it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;
using namespace std::chrono_literals;

std::uint32_t Ip(int a, int b, int c, int d)
{
    return win::htonl(static_cast<std::uint32_t>(a << 24 | b << 16 | c << 8 | d));
}

// A window of the test's own on the same thread, serving a chain of posted messages: each one
// posts the next until `limit` have been handled.
class PostedChain {
public:
    explicit PostedChain(int limit) : m_limit(limit)
    {
        win::WNDCLASSEXA wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &PostedChain::Proc;
        wc.lpszClassName = "Tavrel Test Posted Chain";
        win::RegisterClassExA(&wc);
        m_window = win::CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                        nullptr, nullptr);
        win::SetWindowLongPtrA(m_window, win::GWL_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
    }
    ~PostedChain() { win::DestroyWindow(m_window); }
    PostedChain(const PostedChain&) = delete;
    PostedChain& operator=(const PostedChain&) = delete;

    bool Start() { return win::PostMessageA(m_window, kMessage, 0, 0) != FALSE; }
    int Handled() const { return m_handled; }
    std::function<void()> onLast;

private:
    static constexpr win::UINT kMessage = win::WM_USER + 7;

    static win::LRESULT Proc(win::HWND hWnd, win::UINT message, win::WPARAM w, win::LPARAM l)
    {
        auto* self =
            reinterpret_cast<PostedChain*>(win::GetWindowLongPtrA(hWnd, win::GWL_USERDATA));
        if (message != kMessage || !self)
            return win::DefWindowProcA(hWnd, message, w, l);
        if (++self->m_handled < self->m_limit) {
            win::PostMessageA(hWnd, kMessage, 0, 0);
        } else if (self->onLast) {
            self->onLast();
        }
        return 0;
    }

    int m_limit;
    int m_handled = 0;
    win::HWND m_window = nullptr;
};

// A name that takes 2 s to resolve: Connect returns at once, and meanwhile the same thread
// serves another socket's whole exchange and a chain of posted messages.
TEST(ChainLookup, SlowLookupLeavesTheThreadServing)
{
    std::atomic<bool> resolved{false};
    ScopedResolverHook hook([&](const std::string& name, std::vector<std::uint32_t>& addrs) {
        if (name != "slow.test")
            return win::WSAHOST_NOT_FOUND;
        std::this_thread::sleep_for(2s);
        addrs.push_back(Ip(127, 0, 0, 1));
        resolved = true;
        return 0;
    });
    P server({P::Send("hello"), P::Stall()});
    P echo({P::Expect("ping"), P::Send("pong"), P::Stall()});
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log, "sock");
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_FALSE(s.Connect("slow.test", server.Port()));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    EXPECT_FALSE(resolved) << "Connect waited for the resolver";

    RecordingSocket other(&log, "other");
    std::string reply;
    bool resolvedAtReply = true;
    other.onConnect = [&](int e) {
        if (e == 0)
            other.Send("ping", 4);
    };
    other.onReceive = [&](int) {
        char b[16];
        const int n = other.Receive(b, sizeof(b));
        if (n > 0)
            reply.append(b, static_cast<std::size_t>(n));
        resolvedAtReply = resolved;
    };
    ASSERT_TRUE(other.Create());
    other.Connect("127.0.0.1", echo.Port());
    PostedChain posted(50);
    bool resolvedAtLastPost = true;
    posted.onLast = [&] { resolvedAtLastPost = resolved; };
    ASSERT_TRUE(posted.Start());

    ASSERT_TRUE(RunUntil([&] { return s.receives > 0; }, 10000)) << log.Joined();
    RunUntilIdle();
    EXPECT_EQ(reply, "pong");
    EXPECT_FALSE(resolvedAtReply);
    EXPECT_EQ(posted.Handled(), 50);
    EXPECT_FALSE(resolvedAtLastPost);
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.receives, 1);
    EXPECT_EQ(s.lastError, 0);
    EXPECT_EQ(other.connects, 1);
    EXPECT_EQ(other.receives, 1);
    EXPECT_EQ(log.Count("sock.OnConnect(0)"), 1) << log.Joined();
}

// ---- The same connection by address and by a name that takes a while: the same events.

struct OrderCase {
    const char* name;
    bool proxyBelow;  // a SOCKS5 proxy layer at the bottom, reached by the name
};

void PrintTo(const OrderCase& row, std::ostream* os)
{
    *os << row.name;
}

class ChainOrder : public ::testing::TestWithParam<OrderCase> {};

std::vector<std::string> RunChain(bool proxyBelow, const char* host)
{
    const std::string greet = "hello";
    std::vector<P::Step> script;
    std::uint16_t destPort = 8080;
    if (proxyBelow) {
        const std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
        script = {P::Expect(std::string("\x05\x01\x00", 3)), P::Send(std::string("\x05\x00", 2)),
                  P::Expect(request),
                  P::Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10) + greet),
                  P::Stall()};
    } else {
        script = {P::Send(greet), P::Stall()};
    }
    P peer(script);
    EventLog log;
    RecordingLayer top("A", &log);
    RecordingLayer plain("B", &log);
    CProxyLayer proxy;
    RecordingSocket s(&log);
    EXPECT_TRUE(s.AttachLayer(&top));
    if (proxyBelow) {
        proxy.ConfigureProxy(PROXY_SOCKS5, host, peer.Port());
        EXPECT_TRUE(s.AttachLayer(&proxy));
    } else {
        EXPECT_TRUE(s.AttachLayer(&plain));
        destPort = peer.Port();
    }
    EXPECT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    const BOOL started = s.Connect(proxyBelow ? "127.0.0.1" : host, destPort);
    log.Add("Connect " + std::to_string(started) + " " +
            std::to_string(CLayeredSocket::GetLastSocketError()));
    s.onReceive = [&](int) {
        char b[16];
        const int n = s.Receive(b, sizeof(b));
        log.Add("read " + std::string(b, static_cast<std::size_t>(n > 0 ? n : 0)));
    };
    EXPECT_TRUE(RunUntil([&] { return s.receives > 0; }));
    RunUntilIdle();
    s.Close();
    EXPECT_FALSE(peer.Failed());
    return log.lines;
}

TEST_P(ChainOrder, ByNameAsByAddress)
{
    ScopedResolverHook hook([](const std::string& name, std::vector<std::uint32_t>& addrs) {
        if (name != "far.test")
            return win::WSAHOST_NOT_FOUND;
        std::this_thread::sleep_for(100ms);
        addrs.push_back(Ip(127, 0, 0, 1));
        return 0;
    });
    const std::vector<std::string> byAddress = RunChain(GetParam().proxyBelow, "127.0.0.1");
    const std::vector<std::string> byName = RunChain(GetParam().proxyBelow, "far.test");
    EXPECT_EQ(byName, byAddress);
    EXPECT_GE(byAddress.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChainOrder,
                         ::testing::Values(OrderCase{"TransparentLayers", false},
                                           OrderCase{"ProxyLayerAtTheBottom", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a system socket there is nothing to connect: refused at once, no look-up started.
TEST(ChainLookup, ConnectByNameBeforeCreateIsRefused)
{
    std::vector<std::string> asked;
    ScopedResolverHook hook([&](const std::string& name, std::vector<std::uint32_t>& addrs) {
        asked.push_back(name);
        addrs.push_back(Ip(127, 0, 0, 1));
        return 0;
    });
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.AcquireDispatchWindow());
    EXPECT_FALSE(s.Connect("early.test", 80));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTSOCK);
    RunUntilIdle();
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log.lines.empty()) << log.Joined();
}

// ---- A look-up that fails, or a connect after it that fails: one OnConnect with the error.

class ChainLookupFailure : public ::testing::TestWithParam<ResolverAnswer> {};

TEST_P(ChainLookupFailure, FailsTheConnectOnce)
{
    const ResolverAnswer& row = GetParam();
    ScopedResolverHook hook(AnswersHook());
    std::uint16_t port = 9;
    if (row.refusedPort) {
        PosixListener gone;
        port = gone.Port();
    }
    EventLog log;
    RecordingLayer layer("A", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&layer));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    EXPECT_FALSE(s.Connect(row.host.c_str(), port));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    const std::string e = std::to_string(row.connectError);
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"A.state 0->1", "A.state 1->2", "A.state 2->6",
                                        "A.OnConnect(" + e + ")", "sock.OnConnect(" + e + ")"}));
    char b[4];
    EXPECT_EQ(s.Send(b, sizeof(b)), win::SOCKET_ERROR);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), row.connectError);
}

INSTANTIATE_TEST_SUITE_P(Answers, ChainLookupFailure, ::testing::ValuesIn([] {
                             std::vector<ResolverAnswer> failing;
                             for (const ResolverAnswer& row : ResolverAnswers()) {
                                 if (row.connectError != 0)
                                     failing.push_back(row);
                             }
                             return failing;
                         }()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Ended while the name resolves: nothing connects and nothing is reported.

enum class Interrupt { Close, CloseAndCreateAgain, DestroyBottomLayer, SecondConnect };

struct InterruptCase {
    const char* name;
    Interrupt how;
    std::vector<std::string> linesAfterConnect;
};

void PrintTo(const InterruptCase& row, std::ostream* os)
{
    *os << row.name;
}

class ChainLookupInterrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ChainLookupInterrupted, NothingConnects)
{
    const InterruptCase& c = GetParam();
    ScopedResolverHook hook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        std::this_thread::sleep_for(150ms);
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    PosixListener listener;
    EventLog log;
    RecordingLayer top("A", &log);
    auto bottom = std::make_unique<RecordingLayer>("B", &log);
    RecordingSocket s(&log);
    ASSERT_TRUE(s.AttachLayer(&top));
    ASSERT_TRUE(s.AttachLayer(bottom.get()));
    ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_FALSE(s.Connect("slow.test", listener.Port()));
    ASSERT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    const std::size_t before = log.lines.size();
    switch (c.how) {
        case Interrupt::Close:
            s.Close();
            break;
        case Interrupt::CloseAndCreateAgain:
            s.Close();
            ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
            break;
        case Interrupt::DestroyBottomLayer:
            bottom.reset();
            break;
        case Interrupt::SecondConnect:
            EXPECT_FALSE(s.Connect("127.0.0.1", listener.Port()));
            EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEALREADY);
            EXPECT_FALSE(s.Connect("other.test", listener.Port()));
            EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEALREADY);
            break;
    }
    RunUntilIdle(400);
    const int accepted = listener.AcceptOne(c.how == Interrupt::SecondConnect ? 2000 : 0);
    EXPECT_EQ(accepted >= 0, c.how == Interrupt::SecondConnect);
    RunUntilIdle();
    EXPECT_EQ(
        std::vector<std::string>(log.lines.begin() + static_cast<long>(before), log.lines.end()),
        c.linesAfterConnect);
    PosixClose(accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChainLookupInterrupted,
    ::testing::Values(InterruptCase{"Close", Interrupt::Close, {"A.state 2->0", "B.state 2->0"}},
                      InterruptCase{"CloseAndCreateAgain",
                                    Interrupt::CloseAndCreateAgain,
                                    {"A.state 2->0", "B.state 2->0"}},
                      InterruptCase{"DestroyBottomLayer", Interrupt::DestroyBottomLayer, {}},
                      // The first connect goes on: the upper layer hears of it by a direct call.
                      InterruptCase{
                          "SecondConnect",
                          Interrupt::SecondConnect,
                          {"B.state 2->4", "B.OnConnect(0)", "A.OnConnect(0)", "sock.OnConnect(0)",
                           "B.OnSend(0)", "A.OnSend(0)", "sock.OnSend(0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
