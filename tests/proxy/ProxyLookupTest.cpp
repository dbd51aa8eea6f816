// The proxy layer's own look-up of a destination name runs on the look-up worker: the thread
// keeps serving its timers and its other sockets meanwhile, Close ends the look-up, and the
// connection's events come in the order an instant look-up gives them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/GreetingServer.h"
#include "tests/proxy/ProxyConversation.h"

namespace tavrel::test {
namespace {

using P = ScriptedPeer;

// Answers "slow.test" with the destination address after a delay, on the look-up worker. The
// state is shared with the hook, which may still be sleeping when the test has moved on.
class SlowResolver {
public:
    struct State {
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
    };

    explicit SlowResolver(int delayMs) : m_state(std::make_shared<State>())
    {
        win::SetResolverHook(
            [state = m_state, delayMs](const std::string& name, std::vector<std::uint32_t>& addrs) {
                ++state->started;
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                ++state->finished;
                if (name != "slow.test")
                    return win::WSAHOST_NOT_FOUND;
                addrs.push_back(kDestAddress);
                return 0;
            });
    }
    ~SlowResolver() { win::SetResolverHook({}); }
    SlowResolver(const SlowResolver&) = delete;
    SlowResolver& operator=(const SlowResolver&) = delete;

    int Started() const { return m_state->started; }
    int Finished() const { return m_state->finished; }

private:
    std::shared_ptr<State> m_state;
};

std::atomic<int> g_ticks{0};

void CountTick(win::HWND, win::UINT, win::UINT_PTR, win::DWORD)
{
    ++g_ticks;
}

struct Observed {
    std::vector<OwnerEvent> events;
    std::vector<int> states;  // of the proxy layer
    std::vector<int> statuses;
    std::string received;
    int ticksDuringLookup = 0;
    std::string bystanderDuringLookup;  // what the other socket had read when the look-up ended
};

// One SOCKS5 connection by name through a scripted proxy, with a 50 ms timer and a second
// socket on the same thread, the name taking `delayMs` to resolve.
Observed ConnectThroughSlowName(int delayMs)
{
    Observed seen;
    SlowResolver resolver(delayMs);
    P proxyPeer({P::Expect(kS5Methods), P::Send(kS5NoAuth), P::Expect(kS5Request),
                 P::Send(kS5Granted + kTrailer), P::Stall()});
    GreetingServer target;
    CProxyLayer proxy;
    RecordingSocket owner;
    RecordingSocket bystander;
    owner.watched = &proxy;
    proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", proxyPeer.Port());
    EXPECT_TRUE(owner.AttachLayer(&proxy));
    EXPECT_TRUE(owner.Create());
    owner.states.clear();
    g_ticks = 0;
    const win::UINT_PTR timer = win::SetTimer(nullptr, 0, 50, CountTick);
    EXPECT_NE(timer, 0u);

    EXPECT_FALSE(owner.Connect("slow.test", kDestPort));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    EXPECT_TRUE(bystander.Create());
    bystander.Connect("127.0.0.1", target.Port());
    EXPECT_TRUE(RunUntil([&] { return resolver.Finished() == 1; }, delayMs + 5000));
    seen.ticksDuringLookup = g_ticks;
    seen.bystanderDuringLookup = bystander.received;

    EXPECT_TRUE(RunUntil([&] { return owner.received == kTrailer; }, 5000));
    win::KillTimer(nullptr, timer);  // before waiting for a quiet queue
    RunUntilIdle(50, 2000);
    seen.events = owner.events;
    seen.states = owner.states;
    seen.statuses = owner.StatusCodes();
    seen.received = owner.received;
    EXPECT_FALSE(proxyPeer.Failed());
    EXPECT_EQ(resolver.Started(), 1);
    owner.Close();
    bystander.Close();
    return seen;
}

TEST(ProxyLookup, SlowNameLeavesTheThreadServingAndKeepsTheOrder)
{
    const Observed instant = ConnectThroughSlowName(0);
    const Observed slow = ConnectThroughSlowName(2000);
    // 40 ticks are due in 2 s; a loaded machine may merge some, never most.
    EXPECT_GE(slow.ticksDuringLookup, 10);
    EXPECT_EQ(slow.bystanderDuringLookup, kGreeting);
    // FD_WRITE of the connection to the proxy passes up during the handshake; then the tunnel.
    const std::vector<OwnerEvent> opened = {{'W', 0}, {'C', 0}, {'R', 0}, {'W', 0}};
    EXPECT_EQ(instant.events, opened);
    EXPECT_EQ(slow.events, instant.events);
    EXPECT_EQ(instant.states, (std::vector<int>{LAYER_CONNECTING, LAYER_CONNECTED}));
    EXPECT_EQ(slow.states, instant.states);
    EXPECT_TRUE(slow.statuses.empty());
    EXPECT_EQ(slow.received, kTrailer);
}

TEST(ProxyLookup, CloseDuringTheLookupEndsIt)
{
    SlowResolver resolver(300);
    P proxyPeer({P::Stall()}, 5000, 2000);
    CProxyLayer proxy;
    RecordingSocket owner;
    owner.watched = &proxy;
    proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", proxyPeer.Port());
    ASSERT_TRUE(owner.AttachLayer(&proxy));
    ASSERT_TRUE(owner.Create());
    EXPECT_FALSE(owner.Connect("slow.test", kDestPort));
    ASSERT_TRUE(RunUntil([&] { return resolver.Started() == 1; }, 2000));
    owner.Close();
    EXPECT_EQ(proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    // The answer comes and goes nowhere.
    ASSERT_TRUE(RunUntil([&] { return resolver.Finished() == 1; }, 5000));
    RunUntilIdle(100, 2000);
    EXPECT_TRUE(owner.events.empty());
    EXPECT_TRUE(owner.statuses.empty());
    EXPECT_FALSE(proxyPeer.Accepted());
    EXPECT_EQ(owner.states, (std::vector<int>{LAYER_UNCONNECTED, LAYER_CONNECTING, LAYER_NOTSOCK}));
}

// The owner's connect timeout covers the proxy layer's look-up: it ends the look-up, and the
// answer that comes later starts nothing.
TEST(ProxyLookup, ConnectTimeoutDuringTheLookupEndsIt)
{
    SlowResolver resolver(600);
    P proxyPeer({P::Stall()}, 5000, 2000);
    CProxyLayer proxy;
    RecordingSocket owner;
    owner.watched = &proxy;
    proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", proxyPeer.Port());
    ASSERT_TRUE(owner.AttachLayer(&proxy));
    ASSERT_TRUE(owner.Create());
    owner.states.clear();
    owner.SetConnectTimeout(200);
    EXPECT_FALSE(owner.Connect("slow.test", kDestPort));
    ASSERT_TRUE(RunUntil([&] { return !owner.events.empty(); }, 3000));
    EXPECT_EQ(resolver.Finished(), 0) << "timed out while the name was still being looked up";
    ASSERT_TRUE(RunUntil([&] { return resolver.Finished() == 1; }, 3000));
    RunUntilIdle(100, 2000);
    EXPECT_EQ(owner.events, (std::vector<OwnerEvent>{{'C', win::WSAETIMEDOUT}}));
    EXPECT_TRUE(owner.statuses.empty());
    EXPECT_EQ(owner.states, (std::vector<int>{LAYER_CONNECTING, LAYER_ABORTED}));
    EXPECT_FALSE(proxyPeer.Accepted());
}

TEST(ProxyLookup, SecondConnectWhileTheNameResolvesIsRefused)
{
    WireHarness h;
    SlowResolver resolver(200);  // in place of the harness's own
    h.proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", 1080);
    h.Attach();
    EXPECT_FALSE(h.proxy.Connect("slow.test", 443));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    EXPECT_FALSE(h.proxy.Connect("slow.test", 443));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEALREADY);
    char buffer[4];
    EXPECT_EQ(h.owner.Send("x", 1), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    EXPECT_EQ(h.owner.Receive(buffer, sizeof buffer), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    h.Settle();
    EXPECT_EQ(h.wire.connectCalls, 1);
    EXPECT_EQ(resolver.Started(), 1);
    h.ProxyConnected();
    EXPECT_EQ(h.TakeSent(), HttpRequest("slow.test:443"));
}

}  // namespace
}  // namespace tavrel::test
