// A proxy that floods its reply over loopback: no read event of the proxy layer takes more than
// the read budget, the layer yields to the thread's queue in between (another socket of the
// same thread is served while the handshake still runs), and the handshake ends once, at the
// header limit or at the first byte that is not HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/PosixLoopback.h"
#include "tests/proxy/ProxyTestSupport.h"

// The system's headers, in any order with the stand-in ones; below them a name both spell
// (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::test {
namespace {

// Accepts one connection, optionally waits for the end of an HTTP request, sends `prefix`, then
// `filler` bytes as fast as the client takes them, until the client goes away, `limit` bytes
// are out, or the peer is destroyed.
class FloodPeer {
public:
    FloodPeer(bool readsRequest, std::string prefix, char filler, std::size_t limit)
        : m_readsRequest(readsRequest),
          m_prefix(std::move(prefix)),
          m_filler(filler),
          m_limit(limit)
    {
        m_listenFd = PosixListen(1, m_port);
        if (m_listenFd < 0 || !m_wake.Open()) {
            ADD_FAILURE() << "flood peer cannot listen";
            return;
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~FloodPeer()
    {
        m_stop = true;
        m_wake.Wake();
        if (m_thread.joinable())
            m_thread.join();
        if (m_listenFd >= 0)
            ::close(m_listenFd);
    }
    FloodPeer(const FloodPeer&) = delete;
    FloodPeer& operator=(const FloodPeer&) = delete;

    std::uint16_t Port() const { return m_port; }
    std::size_t Sent() const { return m_sent.load(); }

private:
    // Waits until fd is ready for `events` or the peer is stopped; false when stopped.
    bool Wait(int fd, short events)
    {
        for (int i = 0; i < 200 && !m_stop; ++i) {  // 10 s at most
            pollfd p[2] = {{fd, events, 0}, {m_wake.ReadEnd(), POLLIN, 0}};
            if (::poll(p, 2, 50) > 0 && (p[0].revents & (events | POLLHUP | POLLERR)) != 0)
                return !m_stop;
        }
        return false;
    }
    void Run()
    {
        if (!Wait(m_listenFd, POLLIN))
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        std::string request;
        while (m_readsRequest && request.find("\r\n\r\n") == std::string::npos &&
               Wait(fd, POLLIN)) {
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string out = m_prefix;
        const std::string chunk(16 * 1024, m_filler);
        while (m_sent < m_limit && Wait(fd, POLLOUT)) {
            if (out.empty())
                out = chunk;
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;  // the client went away
            if (n > 0) {
                out.erase(0, static_cast<std::size_t>(n));
                m_sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }

    bool m_readsRequest;
    std::string m_prefix;
    char m_filler;
    std::size_t m_limit;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    WakePipe m_wake;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

// Below the proxy layer: passes everything through and counts the bytes read. Events go up by
// posting, as every intercepting layer does, so the proxy layer's state machine sees them.
class CountingLayer : public CSocketLayer {
public:
    void OnConnect(int errorCode) override { PostLayerEvent(win::FD_CONNECT, errorCode, TRUE); }
    void OnReceive(int errorCode) override { PostLayerEvent(win::FD_READ, errorCode, TRUE); }
    void OnSend(int errorCode) override { PostLayerEvent(win::FD_WRITE, errorCode, TRUE); }
    void OnClose(int errorCode) override { PostLayerEvent(win::FD_CLOSE, errorCode, TRUE); }
    int Receive(void* buffer, int length, int flags) override
    {
        const int n = CSocketLayer::Receive(buffer, length, flags);
        if (n > 0)
            taken += static_cast<std::size_t>(n);
        return n;
    }
    std::size_t taken = 0;
};

// The other socket of the thread: takes a little per read event and notes whether the proxy's
// handshake was still running at that moment, past its first bytes.
class BystanderSocket : public CLayeredSocket {
public:
    void OnReceive(int) override
    {
        char buffer[64];  // a little at a time: its peer must not run dry before the proxy's
        if (Receive(buffer, sizeof buffer) > 0)
            ++reads;
        if (proxy && proxy->GetHandshakeKind() != HANDSHAKE_NONE && below && below->taken > 0)
            ++readsDuringHandshake;
    }
    const CProxyLayer* proxy = nullptr;
    const CountingLayer* below = nullptr;
    int reads = 0;
    int readsDuringHandshake = 0;
};

struct FloodRow {
    const char* name;
    char filler;       // what follows the status line, without end
    std::string text;  // the failure's detail text ("" for none)
    bool runsLong;     // the flood is read past one budget before the handshake fails
};

void PrintTo(const FloodRow& row, std::ostream* os)
{
    *os << row.name;
}

class ProxyFloodTest : public ::testing::TestWithParam<FloodRow> {};

TEST_P(ProxyFloodTest, EveryEventStaysWithinTheBudget)
{
    const FloodRow& row = GetParam();
    constexpr std::size_t kFloodLimit = 1024 * 1024;
    FloodPeer other(false, "", 'x', 8 * kFloodLimit);
    BystanderSocket bystander;
    ASSERT_TRUE(bystander.Create());
    bystander.Connect("127.0.0.1", other.Port());
    ASSERT_TRUE(RunUntil([&] { return bystander.reads > 0; }));

    FloodPeer flood(true, "HTTP/1.1 200 Connection established\r\n", row.filler, kFloodLimit);
    MeteredProxy proxy;
    CountingLayer below;
    RecordingSocket owner;
    owner.readOnReceive = false;
    proxy.taken = [&] { return below.taken; };
    bystander.proxy = &proxy;
    bystander.below = &below;
    proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", flood.Port());
    ASSERT_TRUE(owner.AttachLayer(&proxy));
    ASSERT_TRUE(owner.AttachLayer(&below));
    ASSERT_TRUE(owner.Create());
    EXPECT_FALSE(owner.Connect("10.1.2.3", 8080));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);

    auto finalEvents = [&] {
        std::vector<OwnerEvent> out;
        for (const auto& e : owner.events) {
            if (e.kind != 'W')
                out.push_back(e);
        }
        return out;
    };
    ASSERT_TRUE(RunUntil([&] { return !finalEvents().empty(); }, 20000));
    RunUntilIdle(20);
    EXPECT_EQ(finalEvents(), (std::vector<OwnerEvent>{{'C', win::WSAECONNABORTED}}));
    ASSERT_EQ(owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
    EXPECT_EQ(owner.statuses[0].text, row.text);
    EXPECT_LE(proxy.maxPerEvent, static_cast<std::size_t>(PROXY_READ_BUDGET));
    if (row.runsLong) {
        // The limit counts every byte: the header fails just past it, after several events,
        // and the other socket was served between them.
        EXPECT_EQ(below.taken, proxyreply::HTTP_MAX_REPLY_HEADER + 1);
        EXPECT_GE(proxy.handshakeEvents,
                  static_cast<int>(proxyreply::HTTP_MAX_REPLY_HEADER / PROXY_READ_BUDGET));
        EXPECT_GT(bystander.readsDuringHandshake, 0);
    } else {
        EXPECT_LT(below.taken, 64u);
    }
    owner.Close();
    bystander.Close();
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyFloodTest,
                         ::testing::Values(FloodRow{"EndlessHeaderLine", 'a', "", true},
                                           FloodRow{"NulBytes", '\0', "No valid HTTP reponse",
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
