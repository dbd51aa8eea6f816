// The TLS layer over IPv6: `openssl s_server -6` on ::1, reached by address from an IPv6 socket
// and by a name that resolves to ::1 from the default (IPv4) socket.
#include <gtest/gtest.h>

#include <string>

#include "ssl/SslLayer.h"
#include "tests/common/Loop.h"
#include "tests/peers/TlsPeers.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

// A socket with the TLS layer as its chain; accepts every certificate and reads what comes.
class TlsClient : public RecordingSocket {
public:
    TlsClient() : RecordingSocket(&log)
    {
        notifyAnswer = CERT_REPLY_ACCEPT;  // only the certificate decision reads the answer
        onReceive = [this](int) {
            char b[256];
            const int n = Receive(b, sizeof b);
            if (n > 0)
                received.append(b, static_cast<std::size_t>(n));
        };
    }
    ~TlsClient() override { Close(); }

    EventLog log;
    CSslLayer ssl;
    std::string received;
};

struct TlsCase {
    const char* name;
    bool ipv6Socket;   // Create with AddressFamily::IPv6, else the default IPv4 one
    const char* host;  // an address, or a name the hook resolves to ::1
};

void PrintTo(const TlsCase& row, std::ostream* os)
{
    *os << row.name;
}

class Ipv6Tls : public ::testing::TestWithParam<TlsCase> {
protected:
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
};

TEST_P(Ipv6Tls, HandshakeAndGreetingOverLoopback)
{
    const TlsCase& c = GetParam();
    TlsServer server;
    ASSERT_TRUE(server.Start({.greeting = "hello", .where = Loopback::IPv6})) << server.Error();
    ScopedAddressResolverHook hook([](const std::string& name, std::vector<std::string>& out) {
        if (name != "tls6.test")
            return win::WSAHOST_NOT_FOUND;
        out = {"::1"};
        return 0;
    });
    TlsClient s;
    ASSERT_TRUE(s.AttachLayer(&s.ssl));
    ASSERT_TRUE(c.ipv6Socket ? s.Create(AddressFamily::IPv6) : s.Create());
    ASSERT_TRUE(s.ssl.StartClientSession());
    const BOOL r = s.Connect(c.host, server.Port());
    EXPECT_TRUE(r || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return s.received == "hello"; }, 10000))
        << s.log.Joined() << server.Log();
    ASSERT_EQ(s.Send("ping\n", 5), 5);
    ASSERT_TRUE(RunUntil([&] { return server.Received().find("ping") != std::string::npos; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.log.Count("sock.OnConnect(0)"), 1) << s.log.Joined();
    EXPECT_EQ(s.closes, 0);
    std::string peer;
    unsigned int port = 0;
    ASSERT_TRUE(s.GetPeerName(peer, port));
    EXPECT_EQ(peer, "::1");
    EXPECT_EQ(port, server.Port());
}

INSTANTIATE_TEST_SUITE_P(Rows, Ipv6Tls,
                         ::testing::Values(TlsCase{"IPv6SocketByAddress", true, "::1"},
                                           TlsCase{"IPv4SocketByName", false, "tls6.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
