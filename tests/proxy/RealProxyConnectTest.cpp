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
    bool byName;  // destination "localhost", not resolved locally: the proxy resolves it
    int error;    // of the OnConnect call; 0 = tunnel open
    std::vector<int> statuses = {};
    const char* statusLine = nullptr;  // detail of PROXY_ERR_REQUEST_FAILED from an HTTP proxy
};

std::uint16_t TargetPort(const LabTargets& t, Target target)
{
    switch (target) {
        case Target::Echo:
            return t.EchoPort();
        case Target::Forbidden:
            return t.ForbiddenPort();
        case Target::Refused:
            return t.RefusedPort();
    }
    return 0;
}

// Test lists show the row's name, not its bytes.
void PrintTo(const ConnectRow& row, std::ostream* os)
{
    *os << row.name;
}

class RealProxyConnectTest : public ::testing::TestWithParam<ConnectRow> {};

TEST_P(RealProxyConnectTest, ReachesTheTargetOrReportsTheRefusal)
{
    const ConnectRow& row = GetParam();
    LabTargets targets;
    RunningProxy peer;
    TAVREL_ASSERT_PEER_STARTED(peer.Start(row.peer, targets));
    std::optional<NoLocalNames> noLocalNames;
    if (row.byName)
        noLocalNames.emplace();

    Credentials credentials = peer.Accepted();
    if (row.creds == Creds::WrongPassword)
        credentials.password = "wrong";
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

std::string RowName(const ::testing::TestParamInfo<ConnectRow>& info)
{
    return info.param.name;
}

const int FAILED = PROXY_ERR_REQUEST_FAILED;
const int AUTH_FAILED = PROXY_ERR_AUTH_FAILED;
using Row = ConnectRow;
using K = PeerKind;
using C = Creds;
using T = Target;
constexpr int S4 = PROXY_SOCKS4, S4A = PROXY_SOCKS4A, S5 = PROXY_SOCKS5, H11 = PROXY_HTTP11;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Socks, RealProxyConnectTest,
    ::testing::Values(
        //  name, peer, type, credentials, target, by name, error of OnConnect, statuses
        Row{"DanteSocks4", K::Dante, S4, C::None, T::Echo, false, 0},
        Row{"DanteSocks5", K::Dante, S5, C::None, T::Echo, false, 0},
        Row{"DanteSocks5ByName", K::Dante, S5, C::None, T::Echo, true, 0},
        Row{"DanteSocks5UserPassword", K::DanteAuth, S5, C::Accepted, T::Echo, false, 0},
        Row{"DanteWrongPassword", K::DanteAuth, S5, C::WrongPassword, T::Echo, false,
            ABORTED, {AUTH_FAILED}},
        // Offered only "no authentication", dante answers 05 FF (no acceptable method).
        Row{"DanteNoCredentialsOffered", K::DanteAuth, S5, C::None, T::Echo, false,
            ABORTED, {PROXY_ERR_AUTH_TYPE_UNKNOWN}},
        // dante has no SOCKS4A: it takes 0.0.0.1 literally and refuses (CD 91).
        Row{"DanteSocks4aByName", K::Dante, S4A, C::None, T::Echo, true, ABORTED, {FAILED}},
        Row{"DanteSocks4Forbidden", K::Dante, S4, C::None, T::Forbidden, false, ABORTED, {FAILED}},
        Row{"DanteSocks5Forbidden", K::Dante, S5, C::None, T::Forbidden, false, ABORTED, {FAILED}},
        Row{"DanteSocks5Refused", K::Dante, S5, C::None, T::Refused, false, ABORTED, {FAILED}},
        Row{"MicrosocksSocks5", K::Microsocks, S5, C::None, T::Echo, false, 0},
        Row{"MicrosocksUserPassword", K::MicrosocksAuth, S5, C::Accepted, T::Echo, false, 0},
        Row{"MicrosocksWrongPassword", K::MicrosocksAuth, S5, C::WrongPassword, T::Echo, false,
            ABORTED, {AUTH_FAILED}},
        // microsocks answers a SOCKS4 request with the two bytes 05 FF and closes: a short reply.
        Row{"MicrosocksSocks4ShortReply", K::Microsocks, S4, C::None, T::Echo, false,
            ABORTED, {FAILED}},
        Row{"SshDynamicSocks4a", K::SshDynamic, S4A, C::None, T::Echo, true, 0},
        Row{"SshDynamicSocks4", K::SshDynamic, S4, C::None, T::Echo, false, 0},
        // Offered user/password and "none", ssh -D chooses "none": no credentials are sent.
        Row{"SshDynamicSocks5CredentialsNotAsked", K::SshDynamic, S5, C::WrongPassword,
            T::Echo, false, 0},
        // ssh -D answers every failure by closing without a reply byte.
        Row{"SshDynamicSocks4aForbidden", K::SshDynamic, S4A, C::None, T::Forbidden, true,
            ABORTED, {FAILED}},
        Row{"SshDynamicSocks5Refused", K::SshDynamic, S5, C::None, T::Refused, false,
            ABORTED, {FAILED}}),
    RowName);

INSTANTIATE_TEST_SUITE_P(
    Http, RealProxyConnectTest,
    ::testing::Values(
        Row{"TinyproxyConnect", K::Tinyproxy, H11, C::None, T::Echo, false, 0},
        Row{"TinyproxyBasic", K::TinyproxyAuth, H11, C::Accepted, T::Echo, false, 0},
        Row{"TinyproxyNoCredentials", K::TinyproxyAuth, H11, C::None, T::Echo, false,
            ABORTED, {FAILED}, "HTTP/1.0 407 Proxy Authentication Required"},
        // tinyproxy answers a wrong password with 401, not 407.
        Row{"TinyproxyWrongPassword", K::TinyproxyAuth, H11, C::WrongPassword, T::Echo, false,
            ABORTED, {FAILED}, "HTTP/1.0 401 Unauthorized"},
        Row{"TinyproxyForbidden", K::Tinyproxy, H11, C::None, T::Forbidden, false,
            ABORTED, {FAILED}, "HTTP/1.1 403 Access violation"},
        Row{"TinyproxyRefused", K::Tinyproxy, H11, C::None, T::Refused, false,
            ABORTED, {FAILED}, "HTTP/1.1 500 Unable to connect"},
        Row{"SquidConnect", K::Squid, H11, C::None, T::Echo, false, 0},
        Row{"SquidBasic", K::SquidAuth, H11, C::Accepted, T::Echo, false, 0},
        Row{"SquidNoCredentials", K::SquidAuth, H11, C::None, T::Echo, false,
            ABORTED, {FAILED}, "HTTP/1.1 407 Proxy Authentication Required"},
        Row{"SquidWrongPassword", K::SquidAuth, H11, C::WrongPassword, T::Echo, false,
            ABORTED, {FAILED}, "HTTP/1.1 407 Proxy Authentication Required"},
        Row{"SquidForbidden", K::Squid, H11, C::None, T::Forbidden, false,
            ABORTED, {FAILED}, "HTTP/1.1 403 Forbidden"},
        Row{"SquidRefused", K::Squid, H11, C::None, T::Refused, false,
            ABORTED, {FAILED}, "HTTP/1.1 503 Service Unavailable"}),
    RowName);
// clang-format on

}  // namespace
}  // namespace tavrel::test
