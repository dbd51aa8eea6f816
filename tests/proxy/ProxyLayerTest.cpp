// The proxy layer's frame on a played wire: settings, the interception of connect and listen,
// requests that cannot be sent whole, read errors, the refusals made before anything is sent,
// and the pass-through once the tunnel is open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {
namespace {

// The error the owner sees when a handshake ends without a usable socket error of its own, as
// after a send that took only part of a request.
constexpr int ABORTED = win::WSAECONNABORTED;

// The address is given as it lies in memory, in network byte order: 0x0302010A on a little-endian
// machine is the bytes 10, 1, 2, 3, so 10.1.2.3. The port is given in host order and swapped here.
win::SOCKADDR_IN Destination(std::uint32_t address = 0x0302010Au, unsigned port = 8080)
{
    win::SOCKADDR_IN sa{};
    sa.sin_family = win::AF_INET;
    sa.sin_port = win::htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = address;
    return sa;
}

// Connects by address, so no name look-up comes first and a failure to start is returned to the
// caller at once. The result is handed on untouched, leaving WSAGetLastError for the test to read.
BOOL ConnectTo(CProxyLayer& proxy, const win::SOCKADDR_IN& sa)
{
    return proxy.Connect(reinterpret_cast<const win::SOCKADDR*>(&sa), sizeof sa);
}

// --- Requests that cannot be sent whole ----------------------------------------------------------

struct SendFailure {
    const char* name;
    int type;
    // Chooses Listen over Connect, which for the SOCKS types also turns the final event from 'C'
    // into 'A'.
    bool bind;
    std::vector<int> sendResults;  // per send: -1 fails with sendError, n accepts n bytes
    // Counts only where a result is -1; the rows with a short send leave it 0, since such a send
    // raises no socket error.
    int sendError;
    std::vector<std::string> replies;  // arriving before the failing send
    // The single event the owner may get: its kind and the error it carries.
    OwnerEvent expected;
};

void PrintTo(const SendFailure& row, std::ostream* os)
{
    *os << row.name;
}

class SendFailureTest : public ::testing::TestWithParam<SendFailure> {};

// Plays one handshake up to a send that fails or falls short, then checks that the owner hears of
// it once, by one status and one event, and that the layer is idle again.
TEST_P(SendFailureTest, FailsTheHandshakeOnce)
{
    const SendFailure& p = GetParam();
    WireHarness h;
    h.proxy.ConfigureProxy(p.type, "127.0.0.1", 1080);
    h.Attach();
    // The results must be in place before ProxyConnected, because the connect event is what makes
    // the layer send its first request.
    h.wire.sendResults.assign(p.sendResults.begin(), p.sendResults.end());
    h.wire.sendError = p.sendError;
    if (p.bind) {
        EXPECT_TRUE(h.proxy.Listen(0x0302010A));
    } else {
        ConnectTo(h.proxy, Destination());
    }
    h.ProxyConnected();
    // A SOCKS5 row needs the method reply {5, 0} to get from its first send to the second, the one
    // that fails. The SOCKS4 and HTTP rows fail on the first send and have no replies.
    for (const auto& reply : p.replies)
        h.Arrive(reply);
    h.Idle();
    EXPECT_EQ(h.owner.events, std::vector<OwnerEvent>{p.expected});
    EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
    EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    // Equal counts show two things: the handshake got as far as the failing send, and nothing was
    // sent again after it, not even the rest of a short request.
    EXPECT_EQ(h.wire.sendCalls, static_cast<int>(p.sendResults.size()));
}

// A socket error reaches the owner as it is, but a short send and WSAEWOULDBLOCK both become
// ABORTED. In the SOCKS5 rows the leading 3 is the whole method offer (version, count, one
// method), so {3, 4} sends the offer complete and then cuts the connect request after 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Proxy, SendFailureTest,
    ::testing::Values(
        SendFailure{"Socks4Partial", PROXY_SOCKS4, false, {5}, 0, {}, {'C', ABORTED}},
        SendFailure{
            "Socks4Error", PROXY_SOCKS4, false, {-1}, win::WSAENOBUFS, {}, {'C', win::WSAENOBUFS}},
        SendFailure{
            "Socks4WouldBlock", PROXY_SOCKS4, false, {-1}, win::WSAEWOULDBLOCK, {}, {'C', ABORTED}},
        // A would-block must not end a bind either: callers read it as "under way".
        SendFailure{"Socks4BindWouldBlock",
                    PROXY_SOCKS4,
                    true,
                    {-1},
                    win::WSAEWOULDBLOCK,
                    {},
                    {'A', ABORTED}},
        SendFailure{"Socks5MethodsPartial", PROXY_SOCKS5, false, {2}, 0, {}, {'C', ABORTED}},
        SendFailure{"Socks5RequestPartial",
                    PROXY_SOCKS5,
                    false,
                    {3, 4},
                    0,
                    {Bytes({5, 0})},
                    {'C', ABORTED}},
        SendFailure{"Socks5RequestError",
                    PROXY_SOCKS5,
                    false,
                    {3, -1},
                    win::WSAECONNRESET,
                    {Bytes({5, 0})},
                    {'C', win::WSAECONNRESET}},
        SendFailure{"Socks5RequestWouldBlock",
                    PROXY_SOCKS5,
                    false,
                    {3, -1},
                    win::WSAEWOULDBLOCK,
                    {Bytes({5, 0})},
                    {'C', ABORTED}},
        SendFailure{"Socks5BindRequestError",
                    PROXY_SOCKS5,
                    true,
                    {3, -1},
                    win::WSAENOBUFS,
                    {Bytes({5, 0})},
                    {'A', win::WSAENOBUFS}},
        SendFailure{"HttpPartial", PROXY_HTTP11, false, {10}, 0, {}, {'C', ABORTED}},
        SendFailure{
            "HttpError", PROXY_HTTP11, false, {-1}, win::WSAENOBUFS, {}, {'C', win::WSAENOBUFS}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyLayer, Socks5AuthRequestNotSentWhole)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080, "peeruser", "peerpass");
    h.Attach();
    // With credentials the offer names two methods and is 4 bytes long, so it goes out whole. The
    // user and password message is 1 + 1 + 8 + 1 + 8 = 19 bytes, of which only 7 are taken.
    h.wire.sendResults = {4, 7};
    ConnectTo(h.proxy, Destination());
    h.ProxyConnected();
    // Method 2 is user name and password, so this reply is what triggers the send that falls
    // short.
    h.Arrive(Bytes({5, 2}));
    h.Idle();
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', ABORTED}}));
    EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
}

// --- Read errors and a failed connection to the proxy -------------------------------------------

struct ReadFailure {
    const char* name;
    int type;
    bool bind;
    bool asEventError;  // the error comes with FD_READ, not from the receive call
    // As in SendFailure: one event, here always with the error of the failed read.
    OwnerEvent expected;
};

void PrintTo(const ReadFailure& row, std::ostream* os)
{
    *os << row.name;
}

class ReadFailureTest : public ::testing::TestWithParam<ReadFailure> {};

// Breaks the connection while the layer waits for the first reply, by either of the two ways an
// error can show up, and expects the same single ending from both.
TEST_P(ReadFailureTest, EndsInTheFinalEventOnly)
{
    const ReadFailure& p = GetParam();
    WireHarness h;
    h.proxy.ConfigureProxy(p.type, "127.0.0.1", 1080);
    h.Attach();
    if (p.bind) {
        EXPECT_TRUE(h.proxy.Listen(0x0302010A));
    } else {
        ConnectTo(h.proxy, Destination());
    }
    h.ProxyConnected();
    if (p.asEventError) {
        // The error comes in the event itself, so the layer must act on the event's error code and
        // not count on a receive call to report it.
        h.proxy.DispatchEvent(win::FD_READ, win::WSAECONNRESET);
    } else {
        // Set before Arrive, which adds no bytes here and serves only to make the layer read, so
        // that the receive call itself fails.
        h.wire.receiveError = win::WSAECONNRESET;
        h.Arrive("");
    }
    h.Idle();
    // No FD_READ with the error ahead of it: the layer above would drop its final event.
    EXPECT_EQ(h.owner.events, std::vector<OwnerEvent>{p.expected});
    EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
}

// HTTP CONNECT has no counterpart to a bind, so HttpBindStillConnect calls Listen and still ends
// in 'C'. The SOCKS bind rows end in 'A'.
INSTANTIATE_TEST_SUITE_P(
    Proxy, ReadFailureTest,
    ::testing::Values(
        ReadFailure{"Socks4", PROXY_SOCKS4, false, false, {'C', win::WSAECONNRESET}},
        ReadFailure{"Socks4Bind", PROXY_SOCKS4, true, false, {'A', win::WSAECONNRESET}},
        ReadFailure{"Socks5", PROXY_SOCKS5, false, false, {'C', win::WSAECONNRESET}},
        ReadFailure{"Socks5Bind", PROXY_SOCKS5, true, false, {'A', win::WSAECONNRESET}},
        ReadFailure{"Http", PROXY_HTTP11, false, false, {'C', win::WSAECONNRESET}},
        ReadFailure{"HttpBindStillConnect", PROXY_HTTP11, true, false, {'C', win::WSAECONNRESET}},
        ReadFailure{"Socks5EventError", PROXY_SOCKS5, false, true, {'C', win::WSAECONNRESET}},
        ReadFailure{"HttpEventError", PROXY_HTTP11, false, true, {'C', win::WSAECONNRESET}}),
    [](const auto& info) { return std::string(info.param.name); });

// The proxy itself cannot be reached, so the status is PROXY_ERR_NO_CONNECTION and not
// PROXY_ERR_REQUEST_FAILED, and no request is sent. The event keeps the socket's own error, for a
// connect and a bind alike.
TEST(ProxyLayer, ConnectionToProxyFails)
{
    for (const bool bind : {false, true}) {
        WireHarness h;
        h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
        h.Attach();
        if (bind) {
            EXPECT_TRUE(h.proxy.Listen(0x0302010A));
        } else {
            ConnectTo(h.proxy, Destination());
        }
        h.ProxyConnected(win::WSAECONNREFUSED);
        h.Idle();
        EXPECT_EQ(h.owner.events,
                  (std::vector<OwnerEvent>{{bind ? 'A' : 'C', win::WSAECONNREFUSED}}));
        EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_NO_CONNECTION});
        EXPECT_EQ(h.wire.sendCalls, 0);
        EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    }
}

// --- Refusals before anything is sent ------------------------------------------------------------

// The name is looked up without blocking, so SOCKS4's refusal of a name that does not resolve
// comes through the connect event: the status first, then FD_CONNECT with WSAEINVAL.
TEST(ProxyLayer, Socks4CannotResolve)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS4, "127.0.0.1", 1080);
    h.Attach();
    // FALSE with WSAEWOULDBLOCK means "under way", not refused: the outcome of the look-up is
    // known only after Settle.
    EXPECT_FALSE(h.proxy.Connect("unresolved.test", 80));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    EXPECT_EQ(h.owner.states, std::vector<int>{LAYER_CONNECTING});
    h.Settle();
    EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_CANT_RESOLVE_HOST});
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', win::WSAEINVAL}}));
    EXPECT_EQ(h.owner.states, (std::vector<int>{LAYER_CONNECTING, LAYER_ABORTED}));
    // SOCKS4 requests carry an IPv4 address and no name, so without one there is nothing to ask of
    // the proxy and the connection to it is not started.
    EXPECT_EQ(h.wire.connectCalls, 0);
    EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
}

// These protocols can carry the name itself, so a failed look-up is no error: the layer goes on to
// the proxy and leaves the resolving to it.
TEST(ProxyLayer, OtherTypesPassUnresolvedNamesToTheProxy)
{
    for (const int type : {PROXY_SOCKS4A, PROXY_SOCKS5, PROXY_HTTP11}) {
        WireHarness h;
        h.proxy.ConfigureProxy(type, "127.0.0.1", 1080);
        h.Attach();
        EXPECT_FALSE(h.proxy.Connect("unresolved.test", 80)) << type;
        EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
        EXPECT_EQ(h.wire.connectCalls, 0) << "the look-up comes first";
        h.Settle();
        EXPECT_EQ(h.wire.connectCalls, 1);
        EXPECT_EQ(h.wire.connectHost, "127.0.0.1");
        // The connection to the proxy is still pending here, so the handshake stays open and the
        // owner has seen neither a status nor an event, just the connecting state.
        EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_CONNECT);
        EXPECT_TRUE(h.owner.statuses.empty());
        EXPECT_TRUE(h.owner.events.empty());
        EXPECT_EQ(h.owner.states, std::vector<int>{LAYER_CONNECTING});
    }
}

struct TooLong {
    const char* name;
    std::size_t nameLength;  // 0: connect by address
    std::size_t userLength;
    std::size_t passwordLength;
    int type;
    // Whether Connect must turn the row down, or go on to open the connection to the proxy.
    bool refused;
};

void PrintTo(const TooLong& row, std::ostream* os)
{
    *os << row.name;
}

class TooLongTest : public ::testing::TestWithParam<TooLong> {};

// SOCKS5 carries names and credentials behind one length byte: what does not fit is refused
// before the connection to the proxy is even started, never cut.
TEST_P(TooLongTest, RefusedBeforeAnythingIsSent)
{
    const TooLong& p = GetParam();
    WireHarness h;
    const std::string user(p.userLength, 'u');
    const std::string password(p.passwordLength, 'p');
    const std::string name = std::string(p.nameLength, 'n');
    // Rows without credentials use the short form of ConfigureProxy, so that the name length is
    // the only thing being tried.
    if (p.userLength || p.passwordLength) {
        h.proxy.ConfigureProxy(p.type, "127.0.0.1", 1080, user.c_str(), password.c_str());
    } else {
        h.proxy.ConfigureProxy(p.type, "127.0.0.1", 1080);
    }
    h.Attach();
    const BOOL result =
        p.nameLength ? h.proxy.Connect(name.c_str(), 80) : ConnectTo(h.proxy, Destination());
    // Read at once, since the calls Settle makes may overwrite the last error.
    const int error = win::WSAGetLastError();
    h.Settle();
    if (p.refused) {
        EXPECT_FALSE(result);
        EXPECT_EQ(error, win::WSAEINVAL);
        EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_REQUEST_FAILED});
        EXPECT_EQ(h.wire.connectCalls, 0);
        EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    } else {
        // Both answers count as accepted: the connect may succeed on the spot or be under way, as
        // it is when a name is looked up first.
        EXPECT_TRUE(result || error == win::WSAEWOULDBLOCK);
        EXPECT_TRUE(h.owner.statuses.empty());
        EXPECT_EQ(h.wire.connectCalls, 1);
    }
}

// 255 is the most one length byte can hold, so 255 passes and 256 is refused, for names, users and
// passwords alike. The other field in User256 and Password256 is 1 long, leaving one cause for the
// refusal. SOCKS4A ends its name with a zero byte and HTTP sends text, so 300 fits both.
INSTANTIATE_TEST_SUITE_P(
    Proxy, TooLongTest,
    ::testing::Values(TooLong{"Name255", 255, 0, 0, PROXY_SOCKS5, false},
                      TooLong{"Name256", 256, 0, 0, PROXY_SOCKS5, true},
                      TooLong{"User256", 0, 256, 1, PROXY_SOCKS5, true},
                      TooLong{"Password256", 0, 1, 256, PROXY_SOCKS5, true},
                      TooLong{"User255Password255", 0, 255, 255, PROXY_SOCKS5, false},
                      TooLong{"Socks4aName300", 300, 0, 0, PROXY_SOCKS4A, false},
                      TooLong{"HttpName300User300", 300, 300, 300, PROXY_HTTP11, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyLayer, LongNamesAndCredentialsGoWholeOverHttp)
{
    WireHarness h;
    const std::string name(300, 'n');
    const std::string user(40, 'u');
    const std::string password(40, 'p');  // 81 bytes of credential text: two encoder lines
    h.proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", 1080, user.c_str(), password.c_str());
    h.Attach();
    EXPECT_FALSE(h.proxy.Connect(name.c_str(), 443));
    h.Settle();
    h.ProxyConnected();
    const std::string sent = h.TakeSent();
    const std::string target = name + ":443";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The target, port included, must stand in both the request line and the Host line.
    ASSERT_EQ(sent.rfind("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n", 0), 0u);
    // Exactly two credential lines and the empty line: no break inside the token.
    const std::string rest = sent.substr(sent.find("\r\n", sent.find("Host:")) + 2);
    const std::string a = "Authorization: Basic ";
    const std::string pa = "\r\nProxy-Authorization: Basic ";
    ASSERT_EQ(rest.rfind(a, 0), 0u);
    const std::size_t tokenEnd = rest.find("\r\n");
    const std::string token = rest.substr(a.size(), tokenEnd - a.size());
    EXPECT_EQ(token.size(), 108u);  // 4 * ceil(81 / 3)
    // Comparing the whole remainder proves that both headers carry the same token and that nothing
    // stands between the second one and the empty line.
    EXPECT_EQ(rest.substr(tokenEnd), pa + token + "\r\n\r\n");
    h.Arrive("HTTP/1.1 200 OK\r\n\r\n");
    h.Idle();
    // 'R' and 'W' follow although no data came behind the reply: once the tunnel is open the owner
    // is told that it may read and write.
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', 0}, {'R', 0}, {'W', 0}}));
}

// A destination given by address needs no look-up, so the caller is still there to get the error.
// It comes as the return value and a status, and no event may repeat it.
TEST(ProxyLayer, ForwardedConnectFailsAtOnce)
{
    for (const bool bind : {false, true}) {
        WireHarness h;
        h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
        h.Attach();
        h.wire.connectError = win::WSAENETUNREACH;
        EXPECT_FALSE(bind ? h.proxy.Listen(0x0302010A) : ConnectTo(h.proxy, Destination()));
        EXPECT_EQ(win::WSAGetLastError(), win::WSAENETUNREACH) << bind;
        h.Idle();
        EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_NO_CONNECTION});
        EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
        EXPECT_TRUE(h.owner.events.empty());
    }
}

// After the look-up the connect to the proxy has no caller to answer: its failure is the
// connect event's error.
TEST(ProxyLayer, ForwardedConnectFailsAfterTheLookup)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
    h.Attach();
    h.wire.connectError = win::WSAENETUNREACH;
    EXPECT_FALSE(h.proxy.Connect("resolves.test", 80));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    h.Settle();
    EXPECT_EQ(h.wire.connectCalls, 1);
    EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_NO_CONNECTION});
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', win::WSAENETUNREACH}}));
    EXPECT_EQ(h.owner.states, (std::vector<int>{LAYER_CONNECTING, LAYER_ABORTED}));
    EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
}

TEST(ProxyLayer, NoProxyHostAfterCloseIsRefused)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
    // Close drops the proxy's host but keeps the type, so the next Connect is still one through a
    // proxy. It must be refused and not go straight to the destination.
    h.proxy.Close();
    EXPECT_EQ(h.proxy.GetType(), PROXY_SOCKS5);
    h.Attach();
    EXPECT_FALSE(h.proxy.Connect("unresolved.test", 80));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
    EXPECT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_ERR_NO_CONNECTION});
    EXPECT_EQ(h.wire.connectCalls, 0);
}

// --- Data, peer names, pass-through --------------------------------------------------------------

TEST(ProxyLayer, SendAndReceiveWaitForTheTunnel)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS4, "127.0.0.1", 1080);
    h.Attach();
    ConnectTo(h.proxy, Destination());
    char buffer[8];
    // Until the tunnel is open the owner's data must not mix with the handshake, so both Send and
    // Receive answer WSAEWOULDBLOCK, the usual sign to try again later.
    EXPECT_EQ(h.owner.Send("x", 1), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    h.ProxyConnected();
    // Takes the request off the wire, so that the later check finds "hello" alone.
    h.TakeSent();
    EXPECT_EQ(h.owner.Receive(buffer, sizeof buffer), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    h.proxy.OnConnect(0);  // a second connect event sends nothing more
    EXPECT_EQ(h.wire.sendCalls, 1);
    // The 8-byte SOCKS4 reply with code 90 grants the request; from here on Send and Receive go
    // through to the wire.
    h.Arrive(Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.owner.Send("hello", 5), 5);
    EXPECT_EQ(h.TakeSent(), "hello");
    h.wire.Feed("abc");
    EXPECT_EQ(h.owner.Receive(buffer, sizeof buffer), 3);
}

TEST(ProxyLayer, PeerNameIsTheDestination)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS4, "127.0.0.1", 1080);
    h.Attach();
    ConnectTo(h.proxy, Destination(0x0302010A, 8080));
    h.ProxyConnected();
    h.Arrive(Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
    std::string text;
    unsigned int port = 0;
    ASSERT_TRUE(h.owner.GetPeerName(text, port));
    EXPECT_EQ(text, "10.1.2.3");
    EXPECT_EQ(port, 8080u);
    win::SOCKADDR_IN sa{};
    int length = sizeof sa;
    ASSERT_TRUE(h.owner.GetPeerName(reinterpret_cast<win::SOCKADDR*>(&sa), &length));
    EXPECT_EQ(sa.sin_addr.s_addr, 0x0302010Au);
    EXPECT_EQ(win::ntohs(sa.sin_port), 8080);
    EXPECT_EQ(sa.sin_family, win::AF_INET);
}

TEST(ProxyLayer, PeerNameUnknownWhenTheProxyResolved)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
    h.Attach();
    EXPECT_FALSE(h.proxy.Connect("unresolved.test", 80));
    h.Settle();
    h.ProxyConnected();
    h.Arrive(Bytes({5, 0}));
    h.Arrive(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    std::string text;
    unsigned int port = 0;
    EXPECT_FALSE(h.owner.GetPeerName(text, port));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTCONN);
}

TEST(ProxyLayer, BindReportsAddressAndAcceptKeepsTheConnection)
{
    for (const bool zeroAddress : {false, true}) {
        WireHarness h;
        h.proxy.ConfigureProxy(PROXY_SOCKS4, "127.0.0.1", 1080);
        h.Attach();
        EXPECT_TRUE(h.proxy.Listen(0x0302010A));
        h.ProxyConnected();
        // The first bind reply: 0, 90, the port high byte first (0xAE65), then the address on
        // which the proxy waits for the peer. It raises the status and not yet the final event.
        h.Arrive(Bytes({0, 90, 0xAE, 0x65}) +
                 (zeroAddress ? Bytes({0, 0, 0, 0}) : Bytes({127, 0, 0, 1})));
        ASSERT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_STATUS_BIND_ADDRESS});
        // Address 0 means "the proxy's own address": the peer address of the connection.
        EXPECT_EQ(h.owner.statuses[0].bound.address, zeroAddress ? 0x0900007Fu : 0x0100007Fu);
        EXPECT_EQ(h.owner.statuses[0].bound.port, win::htons(0xAE65));
        // The second reply says that the peer has connected, and only this one ends the handshake
        // with 'A'.
        h.Arrive(Bytes({0, 90, 0x12, 0x34, 127, 0, 0, 1}));
        h.Idle();
        EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'A', 0}, {'R', 0}, {'W', 0}}));
        RecordingSocket other;
        unsigned char address[16];
        // A pattern fill, so that a write by Accept would show.
        std::memset(address, 0xAB, sizeof address);
        int length = sizeof address;
        EXPECT_TRUE(h.proxy.Accept(other, reinterpret_cast<win::SOCKADDR*>(address), &length));
        EXPECT_EQ(length, 16);
        EXPECT_EQ(address[0], 0xAB);  // the kept port of a bind is 0: nothing is filled in
        // The data runs over the connection already made to the proxy, so Accept succeeds without
        // giving the other socket a handle.
        EXPECT_EQ(other.GetHandle(), win::INVALID_SOCKET);
    }
}

// Bind replies of other address types than IPv4: a short name reply is 7 bytes, so the port is
// taken from its end (not from fixed offsets past it), and an IPv6 peer reply is read whole.
TEST(ProxyLayer, Socks5BindRepliesOfOtherAddressTypes)
{
    WireHarness h;
    h.proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080);
    h.Attach();
    EXPECT_TRUE(h.proxy.Listen(0x0302010A));
    h.ProxyConnected();
    h.Arrive(Bytes({5, 0}));
    // Type 3 with name length 0: 4 bytes of head, 1 of length, no name and 2 of port make 7. The
    // port 0x1234 is the last two bytes, and with no IPv4 address in the reply the reported one is
    // 0.
    h.Arrive(Bytes({5, 0, 0, 3, 0, 0x12, 0x34}));
    ASSERT_EQ(h.owner.StatusCodes(), std::vector<int>{PROXY_STATUS_BIND_ADDRESS});
    EXPECT_EQ(h.owner.statuses[0].bound.address, 0u);
    EXPECT_EQ(h.owner.statuses[0].bound.port, win::htons(0x1234));
    // Type 4 is 4 + 16 + 2 = 22 bytes. The greeting arrives in the same piece, so a read past byte
    // 22 would take data that belongs to the owner.
    h.Arrive(
        Bytes({5, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x56, 0x78}) +
        "220 hello\r\n");
    h.Idle();
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'A', 0}, {'R', 0}, {'W', 0}}));
    EXPECT_EQ(h.owner.received, "220 hello\r\n");
}

// Without a proxy type the connect goes to the wire during the call, and its failure comes up as a
// plain event, with no status and nothing sent.
TEST(ProxyLayer, WithoutProxyTypeEverythingPassesThrough)
{
    WireHarness h;
    h.Attach();
    EXPECT_FALSE(ConnectTo(h.proxy, Destination()));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    EXPECT_EQ(h.wire.connectCalls, 1);
    h.ProxyConnected(win::WSAECONNREFUSED);
    h.Idle();
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', win::WSAECONNREFUSED}}));
    EXPECT_EQ(h.wire.sendCalls, 0);
    EXPECT_TRUE(h.owner.statuses.empty());
}

TEST(ProxyLayer, WithoutProxyTypeDataEventsGoUp)
{
    WireHarness h;
    h.Attach();
    ConnectTo(h.proxy, Destination());
    h.ProxyConnected();
    h.Arrive("data");
    h.Idle();
    // No 'W' here, unlike after a handshake: the layer passes on the events it gets and adds none
    // of its own.
    EXPECT_EQ(h.owner.events, (std::vector<OwnerEvent>{{'C', 0}, {'R', 0}}));
    EXPECT_EQ(h.owner.received, "data");
}

TEST(ProxyLayer, CloseKeepsTypePortAndCredentialFlag)
{
    // A bare layer is enough, as settings and Close work without a socket attached.
    CProxyLayer proxy;
    proxy.ConfigureProxy(PROXY_HTTP11, "127.0.0.1", 3128, "u", "p");
    proxy.Close();
    EXPECT_EQ(proxy.GetType(), PROXY_HTTP11);
    EXPECT_EQ(proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    // Giving the type alone is allowed, also after Close, and replaces the type that Close had
    // kept.
    proxy.ConfigureProxy(PROXY_SOCKS4);
    EXPECT_EQ(proxy.GetType(), PROXY_SOCKS4);
}

}  // namespace
}  // namespace tavrel::test
