// CONNECT through real proxy servers (dante, microsocks, ssh -D, tinyproxy, squid) on 127.0.0.1:
// each row opens a tunnel to a local target and reads its greeting, then echoes data both ways,
// or checks how the proxy's refusal is reported (status codes, the HTTP status line, the error of
// the single OnConnect).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/proxy/RealProxyHarness.h"

namespace tavrel::test {
namespace {

constexpr int ABORTED = win::WSAECONNABORTED;

enum class Creds { None, Accepted, WrongPassword };
enum class Target { Echo, Forbidden, Refused };

struct ConnectRow {
    const char* name;
    PeerKind peer;
    int type;
    Creds creds;
    Target target;
    bool byName;             // destination "localhost", not resolved locally: the proxy resolves it
    int error;               // of the OnConnect call; 0 = tunnel open
    std::vector<int> statuses = {};
    const char* statusLine = nullptr;  // detail of PROXY_ERR_REQUEST_FAILED from an HTTP proxy
};

std::uint16_t TargetPort(const LabTargets& t, Target target)
{
    switch (target) {
    case Target::Echo: return t.EchoPort();
    case Target::Forbidden: return t.ForbiddenPort();
    case Target::Refused: return t.RefusedPort();
    }
    return 0;
}

// Test lists show the row's name, not its bytes.
void PrintTo(const ConnectRow& row, std::ostream* os) { *os << row.name; }

class RealProxyConnectTest : public ::testing::TestWithParam<ConnectRow> {};

TEST_P(RealProxyConnectTest, ReachesTheTargetOrReportsTheRefusal)
{
    const ConnectRow& row = GetParam();
    LabTargets targets;
    RunningProxy peer;
    TAVREL_ASSERT_PEER_STARTED(peer.Start(row.peer, targets));
    std::optional<NoLocalNames> noLocalNames;
    if (row.byName) noLocalNames.emplace();

    Credentials credentials = peer.Accepted();
    if (row.creds == Creds::WrongPassword) credentials.password = "wrong";
    ProxiedSocket s;
    ASSERT_NO_FATAL_FAILURE(
        s.Configure(row.type, peer.Port(), row.creds == Creds::None ? nullptr : &credentials));
    ASSERT_NO_FATAL_FAILURE(
        s.Connect(row.byName ? "localhost" : "127.0.0.1", TargetPort(targets, row.target)));
    ASSERT_TRUE(RunUntil([&] { return s.Count('C') > 0; }, 20000)) << peer.Logs();

    if (row.error == 0) {
        const std::string greeting = kGreeting;
        EXPECT_TRUE(RunUntil([&] { return s.owner.received.size() >= greeting.size(); }, 5000));
        EXPECT_EQ(s.owner.received, greeting);
        ASSERT_TRUE(s.SendAll("ping through the tunnel\r\n"));
        EXPECT_TRUE(RunUntil([&] { return s.owner.received.size() > greeting.size() + 24; }, 5000));
        EXPECT_EQ(s.owner.received, greeting + "ping through the tunnel\r\n");
        EXPECT_EQ(targets.Echo().Received(), "ping through the tunnel\r\n");
        EXPECT_EQ(targets.Echo().Connections(), 1);
        // The peer name is the destination, not the proxy; unknown when the proxy resolved it.
        std::string peerAddress;
        unsigned int peerPort = 0;
        const BOOL named = s.owner.GetPeerName(peerAddress, peerPort);
        if (row.byName) {
            EXPECT_FALSE(named);
            EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTCONN);
        } else {
            EXPECT_TRUE(named);
            EXPECT_EQ(peerAddress, "127.0.0.1");
            EXPECT_EQ(peerPort, targets.EchoPort());
        }
    }
    RunUntilIdle();
    // FD_WRITE of the connection to the proxy reaches the owner during the handshake too; then
    // the layer posts FD_CONNECT, FD_READ, FD_WRITE. Further reads depend on how the bytes came.
    const std::vector<OwnerEvent> opened = {{'W', 0}, {'C', 0}, {'R', 0}, {'W', 0}};
    const std::vector<OwnerEvent> failed = {{'W', 0}, {'C', row.error}};
    if (row.error == 0) {
        EXPECT_TRUE(StartsWithThenOnlyReads(s.owner.events, opened))
            << ::testing::PrintToString(s.owner.events);
        EXPECT_EQ(s.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    } else {
        EXPECT_EQ(s.owner.events, failed) << peer.Logs();
    }
    EXPECT_EQ(s.owner.StatusCodes(), row.statuses) << peer.Logs();
    if (row.statusLine) {
        ASSERT_EQ(s.owner.statuses.size(), 1u);
        EXPECT_EQ(s.owner.statuses[0].text, row.statusLine);
    }
    EXPECT_EQ(targets.Forbidden().Connections(), 0);  // every ACL held
}

std::string RowName(const ::testing::TestParamInfo<ConnectRow>& info) { return info.param.name; }

const int FAILED = PROXY_ERR_REQUEST_FAILED;

INSTANTIATE_TEST_SUITE_P(
    Socks, RealProxyConnectTest,
    ::testing::Values(
        ConnectRow{"DanteSocks4", PeerKind::Dante, PROXY_SOCKS4, Creds::None, Target::Echo, false, 0},
        ConnectRow{"DanteSocks5", PeerKind::Dante, PROXY_SOCKS5, Creds::None, Target::Echo, false, 0},
        ConnectRow{"DanteSocks5ByName", PeerKind::Dante, PROXY_SOCKS5, Creds::None, Target::Echo, true, 0},
        ConnectRow{"DanteSocks5UserPassword", PeerKind::DanteAuth, PROXY_SOCKS5, Creds::Accepted,
                   Target::Echo, false, 0},
        ConnectRow{"DanteWrongPassword", PeerKind::DanteAuth, PROXY_SOCKS5, Creds::WrongPassword,
                   Target::Echo, false, ABORTED, {PROXY_ERR_AUTH_FAILED}},
        // Offered only "no authentication", dante answers 05 FF (no acceptable method).
        ConnectRow{"DanteNoCredentialsOffered", PeerKind::DanteAuth, PROXY_SOCKS5, Creds::None,
                   Target::Echo, false, ABORTED, {PROXY_ERR_AUTH_TYPE_UNKNOWN}},
        // dante has no SOCKS4A: it takes 0.0.0.1 literally and refuses (CD 91).
        ConnectRow{"DanteSocks4aByName", PeerKind::Dante, PROXY_SOCKS4A, Creds::None, Target::Echo,
                   true, ABORTED, {FAILED}},
        ConnectRow{"DanteSocks4Forbidden", PeerKind::Dante, PROXY_SOCKS4, Creds::None,
                   Target::Forbidden, false, ABORTED, {FAILED}},
        ConnectRow{"DanteSocks5Forbidden", PeerKind::Dante, PROXY_SOCKS5, Creds::None,
                   Target::Forbidden, false, ABORTED, {FAILED}},
        ConnectRow{"DanteSocks5Refused", PeerKind::Dante, PROXY_SOCKS5, Creds::None, Target::Refused,
                   false, ABORTED, {FAILED}},
        ConnectRow{"MicrosocksSocks5", PeerKind::Microsocks, PROXY_SOCKS5, Creds::None, Target::Echo,
                   false, 0},
        ConnectRow{"MicrosocksUserPassword", PeerKind::MicrosocksAuth, PROXY_SOCKS5, Creds::Accepted,
                   Target::Echo, false, 0},
        ConnectRow{"MicrosocksWrongPassword", PeerKind::MicrosocksAuth, PROXY_SOCKS5,
                   Creds::WrongPassword, Target::Echo, false, ABORTED, {PROXY_ERR_AUTH_FAILED}},
        // microsocks answers a SOCKS4 request with the two bytes 05 FF and closes: a short reply.
        ConnectRow{"MicrosocksSocks4ShortReply", PeerKind::Microsocks, PROXY_SOCKS4, Creds::None,
                   Target::Echo, false, ABORTED, {FAILED}},
        ConnectRow{"SshDynamicSocks4a", PeerKind::SshDynamic, PROXY_SOCKS4A, Creds::None,
                   Target::Echo, true, 0},
        ConnectRow{"SshDynamicSocks4", PeerKind::SshDynamic, PROXY_SOCKS4, Creds::None, Target::Echo,
                   false, 0},
        // Offered user/password and "none", ssh -D chooses "none": no credentials are sent.
        ConnectRow{"SshDynamicSocks5CredentialsNotAsked", PeerKind::SshDynamic, PROXY_SOCKS5,
                   Creds::WrongPassword, Target::Echo, false, 0},
        // ssh -D answers every failure by closing without a reply byte.
        ConnectRow{"SshDynamicSocks4aForbidden", PeerKind::SshDynamic, PROXY_SOCKS4A, Creds::None,
                   Target::Forbidden, true, ABORTED, {FAILED}},
        ConnectRow{"SshDynamicSocks5Refused", PeerKind::SshDynamic, PROXY_SOCKS5, Creds::None,
                   Target::Refused, false, ABORTED, {FAILED}}),
    RowName);

INSTANTIATE_TEST_SUITE_P(
    Http, RealProxyConnectTest,
    ::testing::Values(
        ConnectRow{"TinyproxyConnect", PeerKind::Tinyproxy, PROXY_HTTP11, Creds::None, Target::Echo,
                   false, 0},
        ConnectRow{"TinyproxyBasic", PeerKind::TinyproxyAuth, PROXY_HTTP11, Creds::Accepted,
                   Target::Echo, false, 0},
        ConnectRow{"TinyproxyNoCredentials", PeerKind::TinyproxyAuth, PROXY_HTTP11, Creds::None,
                   Target::Echo, false, ABORTED, {FAILED},
                   "HTTP/1.0 407 Proxy Authentication Required"},
        // tinyproxy answers a wrong password with 401, not 407.
        ConnectRow{"TinyproxyWrongPassword", PeerKind::TinyproxyAuth, PROXY_HTTP11,
                   Creds::WrongPassword, Target::Echo, false, ABORTED, {FAILED},
                   "HTTP/1.0 401 Unauthorized"},
        ConnectRow{"TinyproxyForbidden", PeerKind::Tinyproxy, PROXY_HTTP11, Creds::None,
                   Target::Forbidden, false, ABORTED, {FAILED}, "HTTP/1.1 403 Access violation"},
        ConnectRow{"TinyproxyRefused", PeerKind::Tinyproxy, PROXY_HTTP11, Creds::None,
                   Target::Refused, false, ABORTED, {FAILED}, "HTTP/1.1 500 Unable to connect"},
        ConnectRow{"SquidConnect", PeerKind::Squid, PROXY_HTTP11, Creds::None, Target::Echo, false, 0},
        ConnectRow{"SquidBasic", PeerKind::SquidAuth, PROXY_HTTP11, Creds::Accepted, Target::Echo,
                   false, 0},
        ConnectRow{"SquidNoCredentials", PeerKind::SquidAuth, PROXY_HTTP11, Creds::None,
                   Target::Echo, false, ABORTED, {FAILED},
                   "HTTP/1.1 407 Proxy Authentication Required"},
        ConnectRow{"SquidWrongPassword", PeerKind::SquidAuth, PROXY_HTTP11, Creds::WrongPassword,
                   Target::Echo, false, ABORTED, {FAILED},
                   "HTTP/1.1 407 Proxy Authentication Required"},
        ConnectRow{"SquidForbidden", PeerKind::Squid, PROXY_HTTP11, Creds::None, Target::Forbidden,
                   false, ABORTED, {FAILED}, "HTTP/1.1 403 Forbidden"},
        ConnectRow{"SquidRefused", PeerKind::Squid, PROXY_HTTP11, Creds::None, Target::Refused,
                   false, ABORTED, {FAILED}, "HTTP/1.1 503 Service Unavailable"}),
    RowName);

}  // namespace
}  // namespace tavrel::test
