// The proxy handshakes as conversations on a played wire: the exact bytes the layer sends, the
// proxy's replies whole, split at every byte offset and cut short by a close, and the events and
// status notifications the owner gets. Every failure row of the three protocols is a table row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/proxy/ProxyConversation.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {
namespace {

// Each row is a handshake that must end with an open tunnel. A turn pairs the bytes the layer has
// to send with the proxy's reply to them; an empty first half, as in the last turn of the two
// SOCKS bind rows, means the proxy speaks again without being asked. The split and truncation
// tests walk over the replies, so a new row brings its own cases there without further code.
std::vector<Conversation> Granted()
{
    const Setup s4{PROXY_SOCKS4};
    const Setup s4a{PROXY_SOCKS4A};
    const Setup s5{PROXY_SOCKS5};
    // Having credentials changes the first SOCKS5 message from kS5Methods to kS5MethodsAuth. The
    // proxy's answer then decides the path: kS5UserPass inserts an authentication turn, while
    // kS5NoAuth goes straight to the request although credentials were offered.
    const Setup s5auth{PROXY_SOCKS5, true};
    // Over HTTP a name is sent as a name even when it resolves, as in resolves.test:8080. A SOCKS5
    // connect to a resolved name sends kS5Request instead, the same bytes as for a plain address.
    const Setup http{PROXY_HTTP11};
    // The numeric replies can be read by hand: 0x1F, 0x90 is 31 * 256 + 144 = 8080, the
    // destination port in network order. In the SOCKS5 authentication rows a length byte precedes
    // the user and the password, so absent credentials become 1, 0, 0, and the longest user a
    // length byte can describe gives 1, 255, the 255 characters, 8, "peerpass".
    return {
        {"Socks4Address", s4, {{kS4Request, kS4Granted}}, kConnected},
        {"Socks4ResolvedName",
         {PROXY_SOCKS4, false, "", "", Dest::ResolvedName},
         {{kS4Request, kS4Granted}},
         kConnected},
        {"Socks4aUnresolvedName",
         {PROXY_SOCKS4A, false, "", "", Dest::UnresolvedName},
         {{kS4NameRequest, Bytes({0, 90, 0x1F, 0x90, 0, 0, 0, 1})}},
         kConnected},
        {"Socks4aResolvedName",
         {PROXY_SOCKS4A, false, "", "", Dest::ResolvedName},
         {{kS4Request, kS4Granted}},
         kConnected},
        {"Socks4aAddress", s4a, {{kS4Request, kS4Granted}}, kConnected},
        {"Socks4Bind",
         {PROXY_SOCKS4, false, "", "", Dest::Bind},
         {{kS4BindRequest, kS4BindReply1}, {"", kS4BindReply2}},
         kAccepted,
         {PROXY_STATUS_BIND_ADDRESS}},
        {"Socks5Address", s5, {{kS5Methods, kS5NoAuth}, {kS5Request, kS5Granted}}, kConnected},
        {"Socks5ResolvedNameSendsAddress",
         {PROXY_SOCKS5, false, "", "", Dest::ResolvedName},
         {{kS5Methods, kS5NoAuth}, {kS5Request, kS5Granted}},
         kConnected},
        {"Socks5UnresolvedName",
         {PROXY_SOCKS5, false, "", "", Dest::UnresolvedName},
         {{kS5Methods, kS5NoAuth}, {kS5NameRequest, kS5Granted}},
         kConnected},
        {"Socks5UserPassword",
         s5auth,
         {{kS5MethodsAuth, kS5UserPass}, {kS5Auth, kS5AuthOk}, {kS5Request, kS5Granted}},
         kConnected},
        {"Socks5CredentialsButNoAuthChosen",
         s5auth,
         {{kS5MethodsAuth, kS5NoAuth}, {kS5Request, kS5Granted}},
         kConnected},
        {"Socks5AbsentCredentialsSentEmpty",
         {PROXY_SOCKS5, true, nullptr, nullptr},
         {{kS5MethodsAuth, kS5UserPass}, {Bytes({1, 0, 0}), kS5AuthOk}, {kS5Request, kS5Granted}},
         kConnected},
        {"Socks5User255",
         {PROXY_SOCKS5, true, kUser255.c_str(), "peerpass"},
         {{kS5MethodsAuth, kS5UserPass},
          {Bytes({1, 255}) + kUser255 + Bytes({8}) + "peerpass", kS5AuthOk},
          {kS5Request, kS5Granted}},
         kConnected},
        {"Socks5ReplyWithName",
         s5,
         {{kS5Methods, kS5NoAuth}, {kS5Request, kS5GrantedName}},
         kConnected},
        {"Socks5ReplyWithIpv6",
         s5,
         {{kS5Methods, kS5NoAuth}, {kS5Request, kS5GrantedIpv6}},
         kConnected},
        {"Socks5RemoteNameSendsName",
         {PROXY_SOCKS5, false, "", "", Dest::RemoteName},
         {{kS5Methods, kS5NoAuth}, {kS5NameRequest, kS5Granted}},
         kConnected},
        {"Socks5IPv6Destination",
         {PROXY_SOCKS5, false, "", "", Dest::IPv6Address},
         {{kS5Methods, kS5NoAuth}, {kS5IPv6Request, kS5GrantedIpv6}},
         kConnected},
        {"Socks4aRemoteNameSendsName",
         {PROXY_SOCKS4A, false, "", "", Dest::RemoteName},
         {{kS4NameRequest, Bytes({0, 90, 0x1F, 0x90, 0, 0, 0, 1})}},
         kConnected},
        {"Socks5Bind",
         {PROXY_SOCKS5, false, "", "", Dest::Bind},
         {{kS5Methods, kS5NoAuth}, {kS5BindRequest, kS5BindReply1}, {"", kS5BindReply2}},
         kAccepted,
         {PROXY_STATUS_BIND_ADDRESS}},
        {"HttpAddress", http, {{HttpRequest("10.1.2.3:8080"), kTinyproxyOk}}, kConnected},
        {"HttpResolvedNameSendsName",
         {PROXY_HTTP11, false, "", "", Dest::ResolvedName},
         {{HttpRequest("resolves.test:8080"), kSquidOk}},
         kConnected},
        {"HttpUnresolvedName",
         {PROXY_HTTP11, false, "", "", Dest::UnresolvedName},
         {{HttpRequest("unresolved.test:8080"), kSquidOk}},
         kConnected},
        {"HttpRemoteName",
         {PROXY_HTTP11, false, "", "", Dest::RemoteName},
         {{HttpRequest("unresolved.test:8080"), kSquidOk}},
         kConnected},
        {"HttpIPv6Destination",
         {PROXY_HTTP11, false, "", "", Dest::IPv6Address},
         {{HttpRequest("[2001:db8::7]:8080"), kTinyproxyOk}},
         kConnected},
        {"HttpBasic",
         {PROXY_HTTP11, true},
         {{HttpRequest("10.1.2.3:8080", "cGVlcnVzZXI6cGVlcnBhc3M="), kSquidOk}},
         kConnected},
        {"HttpBasicEmptyPassword",
         {PROXY_HTTP11, true, "user", ""},
         {{HttpRequest("10.1.2.3:8080", "dXNlcjo="), kSquidOk}},
         kConnected},
        {"HttpAny2xxWithHeaders",
         http,
         {{HttpRequest("10.1.2.3:8080"), "HTTP/1.1 204 No Content\r\nX-A: b\r\nX-C: d\r\n\r\n"}},
         kConnected},
        {"HttpBindConnectsToPortZero",
         {PROXY_HTTP11, false, "", "", Dest::Bind},
         {{HttpRequest("10.1.2.3:0"), kSquidOk}},
         kConnected},
    };
}

// Each row must fail the handshake with one final event and end its statuses with an error code.
// The two optional last fields are the detail text of the failure and the tail of the reply that
// the layer leaves unread, which pins down how far it reads before it gives up.
std::vector<Conversation> RefusedRows()
{
    const Setup s4{PROXY_SOCKS4};
    // Without credentials, a proxy that picks user and password gives PROXY_ERR_AUTH_REQUIRED. A
    // method the layer does not speak, 1 or 255 here, gives PROXY_ERR_AUTH_TYPE_UNKNOWN, with or
    // without credentials.
    const Setup s5{PROXY_SOCKS5};
    // Once credentials are sent, a nonzero status is a failed login whatever its value: the rows
    // use 1 and 2 and expect the same PROXY_ERR_AUTH_FAILED.
    const Setup s5auth{PROXY_SOCKS5, true};
    // HTTP failures keep to PROXY_ERR_REQUEST_FAILED, even for 401 and 407, and the status line in
    // the detail text tells them apart. Only the first line counts: "HTTP/1.1" followed by "X:
    // 200" is still a failure, and 100 is final rather than a prelude to a later reply.
    const Setup http{PROXY_HTTP11};
    // A failed SOCKS bind is reported as a failed accept, not a failed connect. If the first reply
    // was good, the owner has already been told the bind address, so a refusal in the second reply
    // expects PROXY_STATUS_BIND_ADDRESS first and the error after it.
    const Setup s4bind{PROXY_SOCKS4, false, "", "", Dest::Bind};
    const Setup s5bind{PROXY_SOCKS5, false, "", "", Dest::Bind};
    // Shared by the HTTP rows without credentials; the 401 row builds its own request because that
    // one carries an authorization value.
    const std::string req = HttpRequest("10.1.2.3:8080");
    // The fields are positional, so a row that lists unread bytes but has no detail text needs the
    // "" between them. For "SSH-2.0-OpenSSH_9.2" the unread part starts after the eight bytes
    // "SSH-2.0-", yet "HTTQ" must fail with only four bytes received: the layer may not wait for
    // more once the start cannot be HTTP.
    return {
        {"Socks4VersionNotZero",
         s4,
         {{kS4Request, Bytes({4, 90, 0, 0, 0, 0, 0, 0})}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks4Rejected91",
         s4,
         {{kS4Request, Bytes({0, 91, 0x1F, 0x90, 10, 1, 2, 3})}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks4BindRejected",
         s4bind,
         {{kS4BindRequest, Bytes({0, 91, 0, 0, 0, 0, 0, 0})}},
         kAcceptFailed,
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks4BindZeroAddressNoPeerName",
         {PROXY_SOCKS4, false, "", "", Dest::BindZeroPeerNameFails},
         {{kS4BindRequest, kS4BindReply1Zero}},
         kAcceptFailed,
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks4BindSecondReplyRejected",
         s4bind,
         {{kS4BindRequest, kS4BindReply1}, {"", Bytes({0, 92, 0, 0, 0, 0, 0, 0})}},
         kAcceptFailed,
         {PROXY_STATUS_BIND_ADDRESS, PROXY_ERR_REQUEST_FAILED}},
        {"Socks5MethodVersionNot5",
         s5,
         {{kS5Methods, Bytes({4, 0})}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED}},
        {"Socks5AuthRequiredWithoutCredentials",
         s5,
         {{kS5Methods, kS5UserPass}},
         kConnectFailed,
         {PROXY_ERR_AUTH_REQUIRED}},
        {"Socks5MethodGssapi",
         s5,
         {{kS5Methods, Bytes({5, 1})}},
         kConnectFailed,
         {PROXY_ERR_AUTH_TYPE_UNKNOWN}},
        {"Socks5NoAcceptableMethod",
         s5auth,
         {{kS5MethodsAuth, Bytes({5, 255})}},
         kConnectFailed,
         {PROXY_ERR_AUTH_TYPE_UNKNOWN}},
        {"Socks5WrongPasswordDante",
         s5auth,
         {{kS5MethodsAuth, kS5UserPass}, {kS5Auth, Bytes({1, 1})}},
         kConnectFailed,
         {PROXY_ERR_AUTH_FAILED}},
        {"Socks5WrongPasswordMicrosocks",
         s5auth,
         {{kS5MethodsAuth, kS5UserPass}, {kS5Auth, Bytes({1, 2})}},
         kConnectFailed,
         {PROXY_ERR_AUTH_FAILED}},
        // The head is judged after five bytes: the rest of a refusal stays unread.
        {"Socks5ReplyVersionNot5",
         s5,
         {{kS5Methods, kS5NoAuth}, {kS5Request, Bytes({4, 0, 0, 1, 127, 0, 0, 1, 0, 80})}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "",
         Bytes({0, 0, 1, 0, 80})},
        {"Socks5GeneralFailure",
         s5,
         {{kS5Methods, kS5NoAuth}, {kS5Request, Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "",
         Bytes({0, 0, 0, 0, 0})},
        {"Socks5NotAllowedByRuleset",
         s5,
         {{kS5Methods, kS5NoAuth}, {kS5Request, Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0x42, 0x71})}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "",
         Bytes({0, 0, 1, 0x42, 0x71})},
        {"Socks5ConnectionRefused",
         s5,
         {{kS5Methods, kS5NoAuth}, {kS5Request, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "",
         Bytes({0, 0, 0, 0, 0})},
        {"Socks5BindCommandNotSupported",
         s5bind,
         {{kS5Methods, kS5NoAuth}, {kS5BindRequest, Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}},
         kAcceptFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "",
         Bytes({0, 0, 0, 0, 0})},
        {"Socks5BindSecondReplyRefused",
         s5bind,
         {{kS5Methods, kS5NoAuth},
          {kS5BindRequest, kS5BindReply1},
          {"", Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}},
         kAcceptFailed,
         {PROXY_STATUS_BIND_ADDRESS, PROXY_ERR_REQUEST_FAILED},
         "",
         Bytes({0, 0, 0, 0, 0})},
        {"HttpNotHttp",
         http,
         {{req, "SSH-2.0-OpenSSH_9.2\r\n"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "No valid HTTP reponse",
         "OpenSSH_9.2\r\n"},
        {"HttpNotHttpShort",
         http,
         {{req, "HTTQ"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "No valid HTTP reponse"},
        {"Http407Squid",
         http,
         {{req, "HTTP/1.1 407 Proxy Authentication Required\r\n" + kSquid407Rest}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.1 407 Proxy Authentication Required",
         kSquid407Rest},
        {"Http401Tinyproxy",
         {PROXY_HTTP11, true, "peeruser", "wrong"},
         {{HttpRequest("10.1.2.3:8080", "cGVlcnVzZXI6d3Jvbmc="),
           "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Tinyproxy\"\r\n\r\n"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.0 401 Unauthorized",
         "WWW-Authenticate: Basic realm=\"Tinyproxy\"\r\n\r\n"},
        {"Http403",
         http,
         {{req, "HTTP/1.1 403 Forbidden\r\n\r\n"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.1 403 Forbidden",
         "\r\n"},
        {"Http503",
         http,
         {{req, "HTTP/1.1 503 Service Unavailable\r\n\r\n"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.1 503 Service Unavailable",
         "\r\n"},
        {"Http100IsNot2xx",
         http,
         {{req, "HTTP/1.1 100 Continue\r\n\r\n"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.1 100 Continue",
         "\r\n"},
        {"HttpStatusLineWithoutSpace",
         http,
         {{req, "HTTP/1.1\r\n\r\n"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.1",
         "\r\n"},
        {"HttpSpaceOnlyInLaterLine",
         http,
         {{req, "HTTP/1.1\r\nX: 200\r\n\r\n"}},
         kConnectFailed,
         {PROXY_ERR_REQUEST_FAILED},
         "HTTP/1.1",
         "X: 200\r\n\r\n"},
    };
}

// GoogleTest puts this name at the end of the test's name and refuses to register duplicates or
// names with characters other than letters, digits and underscores. Row names therefore have to be
// unique within their table.
std::string RowName(const ::testing::TestParamInfo<Conversation>& info)
{
    return info.param.name;
}

// The fixture holds no state on purpose: the tests below create a harness of their own, and the
// looping ones a new one per pass, so that no layer carries a finished handshake into the next
// case.
class GrantedTest : public ::testing::TestWithParam<Conversation> {};

TEST_P(GrantedTest, WholeRepliesOpenTheTunnel)
{
    ConversationHarness h;
    // No turn has the index -1, so no reply is split and the offset 0 has no effect. The trailer
    // plays the server's first bytes behind the last reply, and the next call checks that the
    // owner received exactly those.
    h.Play(GetParam(), -1, 0, kTrailer);
    h.ExpectOutcome(GetParam(), kTrailer);
}

// The layer must collect a reply over any number of reads, examine it only when complete, and
// leave the bytes behind it (here in the same segment as the reply's last part) to the owner.
TEST_P(GrantedTest, EverySplitOfEveryReply)
{
    const Conversation& c = GetParam();
    for (std::size_t turn = 0; turn < c.turns.size(); ++turn) {
        // Both parts must hold at least one byte, so the offsets run from 1 to size - 1: an
        // eight-byte reply is split in seven ways. Only one reply is split per pass; the other
        // turns of the row arrive whole.
        for (std::size_t at = 1; at < c.turns[turn].reply.size(); ++at) {
            SCOPED_TRACE("turn " + std::to_string(turn) + " split at " + std::to_string(at));
            ConversationHarness h;
            h.Play(c, static_cast<int>(turn), at, kTrailer);
            h.ExpectOutcome(c, kTrailer);
            // The expectations inside the harness do not end the test by themselves. Stopping here
            // keeps one fault from being reported again for each remaining offset, and the trace
            // names the first split that failed.
            if (HasFailure())
                return;
        }
    }
}

// A proxy that closes before its reply is complete (ssh -D answers every failure so) fails the
// handshake at once, whether the close is seen as a zero-byte read or as FD_CLOSE.
TEST_P(GrantedTest, EveryTruncatedReplyThenClose)
{
    const Conversation& c = GetParam();
    for (const bool asCloseEvent : {false, true}) {
        for (std::size_t turn = 0; turn < c.turns.size(); ++turn) {
            // Starts at 0, a proxy that closes without answering at all, and stops before the full
            // size, since a complete reply would finish the turn. An eight-byte reply gives the
            // cuts 0 to 7, each played with both kinds of close.
            for (std::size_t keep = 0; keep < c.turns[turn].reply.size(); ++keep) {
                SCOPED_TRACE("turn " + std::to_string(turn) + " cut at " + std::to_string(keep) +
                             (asCloseEvent ? " FD_CLOSE" : " zero read"));
                // The parameter is const and shared by the passes, so the cut is made in a copy.
                // Later turns are dropped, earlier ones stay whole, and the shortened reply
                // becomes the last thing the proxy says before it closes.
                Conversation cut = c;
                cut.turns.resize(turn + 1);
                cut.turns[turn].reply.resize(keep);
                ConversationHarness h;
                h.Play(cut);
                // The close comes after the partial reply has been played, and the loop runs idle
                // before the checks, so that events still queued, including an unwanted second
                // failure, are seen by them.
                h.ProxyCloses(asCloseEvent);
                h.Idle();
                // A bind over HTTP is an ordinary CONNECT to port 0, and its row expects a connect
                // event on success, so its failure is a failed connect too. Only the SOCKS binds
                // end in an accept event.
                const bool bind = IsBind(c.setup) && c.setup.type != PROXY_HTTP11;
                EXPECT_EQ(h.owner.events, bind ? kAcceptFailed : kConnectFailed);
                std::vector<int> statuses;
                // The bind address is announced when the first bind reply is complete, which is
                // one turn before the last. For the SOCKS5 bind with its three turns, a cut in
                // turn 0 or 1 therefore expects only the error, and a cut in turn 2 expects both
                // statuses.
                if (bind && turn == c.turns.size() - 1)
                    statuses.push_back(PROXY_STATUS_BIND_ADDRESS);
                statuses.push_back(PROXY_ERR_REQUEST_FAILED);
                EXPECT_EQ(h.owner.StatusCodes(), statuses);
                // The failure must also take the layer out of its handshake state, not just notify
                // the owner.
                EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
                if (HasFailure())
                    return;
            }
        }
    }
}

// The whole reply and the server's first bytes are already waiting when FD_CLOSE is handled:
// the reply is still examined, and the close reaches the owner after the tunnel opened.
TEST_P(GrantedTest, CompleteReplyBeforeClose)
{
    const Conversation& c = GetParam();
    ConversationHarness h;
    Conversation head = c;
    // Only the last turn is held back. A row with a single turn leaves no turns to play, so the
    // harness stops with the layer's first request sent and unanswered.
    head.turns.pop_back();
    h.Play(head);
    // Makes sure the layer is waiting for the final reply before it is fed; otherwise the checks
    // below would say nothing about a reply and a close that are pending together. For the SOCKS
    // binds the expected bytes are empty, since nothing is sent between the two replies.
    ASSERT_EQ(h.TakeSent(), c.turns.back().sent);
    // Reply and trailer go in as one piece, and the close is added before the loop gets to run. A
    // layer that treated the close first would lose both.
    h.wire.Feed(c.turns.back().reply + kTrailer);
    h.ProxyCloses(true);
    h.Idle();
    auto events = c.events;
    // The close carries no error and has to be last: the comparison covers the order, so a close
    // that overtakes the connect or accept event fails the test.
    events.push_back({'X', 0});
    EXPECT_EQ(h.owner.events, events);
    EXPECT_EQ(h.owner.StatusCodes(), c.statuses);
    EXPECT_EQ(h.owner.received, kTrailer);
}

// The expected result comes from the same row as on the played wire, so a new row must also hold
// when real sockets decide how the bytes are delivered.
TEST_P(GrantedTest, OverLoopback)
{
    PlayOverLoopback(GetParam(), kTrailer);
}

// A row added to the table runs through all five GrantedTest tests, so it must be valid when
// split, when cut short and when followed by a close.
INSTANTIATE_TEST_SUITE_P(Proxy, GrantedTest, ::testing::ValuesIn(Granted()), RowName);

// Kept apart from the granted rows because a refusal has no tunnel for a trailer to pass through,
// and cutting its reply short would change the failure that the row describes.
class RefusedTest : public ::testing::TestWithParam<Conversation> {};

TEST_P(RefusedTest, FailsOnceWithStatus)
{
    ConversationHarness h;
    h.Play(GetParam());
    // The empty string says that the owner receives no data: what remains of a refusal must not be
    // handed over as if it came from the server.
    h.ExpectOutcome(GetParam(), "");
}

TEST_P(RefusedTest, OverLoopback)
{
    // This row answers the bind with a zero address and relies on the lookup of the proxy's own
    // address failing, a condition that is set up on the played wire. GTEST_SKIP returns from the
    // test body, so the loopback run is not started.
    if (GetParam().setup.dest == Dest::BindZeroPeerNameFails) {
        GTEST_SKIP() << "a real connection always has a peer name";
    }
    PlayOverLoopback(GetParam(), "");
}

// The refused rows run only through the two RefusedTest tests. The suite is part of the full test
// name, so a row here may share its name with a granted one.
INSTANTIATE_TEST_SUITE_P(Proxy, RefusedTest, ::testing::ValuesIn(RefusedRows()), RowName);

}  // namespace
}  // namespace tavrel::test
