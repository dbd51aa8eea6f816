// The proxy handshakes as conversations on a played wire: the exact bytes the layer sends, the
// proxy's replies whole, split at every byte offset and cut short by a close, and the events and
// status notifications the owner gets. Every failure row of the three protocols is a table row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {
namespace {

constexpr int ABORTED = win::WSAECONNABORTED;
constexpr std::uint32_t kDestAddress = 0x0302010Au;  // 10.1.2.3
constexpr unsigned int kDestPort = 8080;             // 1F 90
const std::string kTrailer = "220 hello\r\n";        // the server's first bytes through the tunnel
const std::string kUser255(255, 'u');

enum class Dest { Address, ResolvedName, UnresolvedName, Bind, BindZeroPeerNameFails };

struct Setup {
    int type;
    bool credentials = false;
    const char* user = "peeruser";
    const char* password = "peerpass";
    Dest dest = Dest::Address;
};

struct Turn {
    std::string sent;   // what the layer must have sent before this reply
    std::string reply;  // what the proxy answers
};

struct Conversation {
    const char* name;
    Setup setup;
    std::vector<Turn> turns;
    std::vector<OwnerEvent> events;
    std::vector<int> statuses = {};
    std::string text = {};      // detail text of the failure status
    std::string leftover = {};  // what the layer must leave unread on the wire
};

void PrintTo(const Conversation& row, std::ostream* os)
{
    *os << row.name;
}

bool IsBind(const Setup& s)
{
    return s.dest == Dest::Bind || s.dest == Dest::BindZeroPeerNameFails;
}

const std::vector<OwnerEvent> kConnected = {{'C', 0}, {'R', 0}, {'W', 0}};
const std::vector<OwnerEvent> kAccepted = {{'A', 0}, {'R', 0}, {'W', 0}};
const std::vector<OwnerEvent> kConnectFailed = {{'C', ABORTED}};
const std::vector<OwnerEvent> kAcceptFailed = {{'A', ABORTED}};

const std::string kS4Request = Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0});
const std::string kS4Granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string kS4NameRequest =
    Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + "unresolved.test" + std::string(1, '\0');
const std::string kS4BindRequest = Bytes({4, 2, 0, 0, 10, 1, 2, 3, 0});
const std::string kS4BindReply1 = Bytes({0, 90, 0xAE, 0x65, 127, 0, 0, 1});
const std::string kS4BindReply1Zero = Bytes({0, 90, 0xAE, 0x65, 0, 0, 0, 0});
const std::string kS4BindReply2 = Bytes({0, 90, 0x12, 0x34, 127, 0, 0, 1});

const std::string kS5Methods = Bytes({5, 1, 0});
const std::string kS5MethodsAuth = Bytes({5, 2, 2, 0});
const std::string kS5NoAuth = Bytes({5, 0});
const std::string kS5UserPass = Bytes({5, 2});
const std::string kS5Auth = Bytes({1, 8}) + "peeruser" + Bytes({8}) + "peerpass";
const std::string kS5AuthOk = Bytes({1, 0});
const std::string kS5Request = Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});
const std::string kS5NameRequest =
    Bytes({5, 1, 0, 3, 15}) + "unresolved.test" + Bytes({0x1F, 0x90});
const std::string kS5Granted = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0xB9, 0xD3});
const std::string kS5GrantedName =
    Bytes({5, 0, 0, 3, 20}) + "abcdefghijklmnopqrst" + Bytes({0, 80});  // 27 bytes
const std::string kS5GrantedIpv6 =
    Bytes({5, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80});
const std::string kS5BindRequest = Bytes({5, 2, 0, 1, 10, 1, 2, 3, 0, 0});
const std::string kS5BindReply1 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0xD2, 0xA7});
const std::string kS5BindReply2 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});

std::string HttpRequest(const std::string& target, const std::string& token = "")
{
    std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!token.empty()) {
        r += "Authorization: Basic " + token + "\r\nProxy-Authorization: Basic " + token + "\r\n";
    }
    return r + "\r\n";
}
const std::string kTinyproxyOk =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n";
const std::string kSquidOk = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kSquid407Rest =
    "Server: squid/5.7\r\nProxy-Authenticate: Basic realm=\"lab-squid\"\r\n\r\n";

std::vector<Conversation> Granted()
{
    const Setup s4{PROXY_SOCKS4};
    const Setup s4a{PROXY_SOCKS4A};
    const Setup s5{PROXY_SOCKS5};
    const Setup s5auth{PROXY_SOCKS5, true};
    const Setup http{PROXY_HTTP11};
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

std::vector<Conversation> RefusedRows()
{
    const Setup s4{PROXY_SOCKS4};
    const Setup s5{PROXY_SOCKS5};
    const Setup s5auth{PROXY_SOCKS5, true};
    const Setup http{PROXY_HTTP11};
    const Setup s4bind{PROXY_SOCKS4, false, "", "", Dest::Bind};
    const Setup s5bind{PROXY_SOCKS5, false, "", "", Dest::Bind};
    const std::string req = HttpRequest("10.1.2.3:8080");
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

class ConversationHarness : public WireHarness {
public:
    void Start(const Setup& s)
    {
        if (s.credentials) {
            proxy.ConfigureProxy(s.type, "127.0.0.1", 1080, s.user, s.password);
        } else {
            proxy.ConfigureProxy(s.type, "127.0.0.1", 1080);
        }
        wire.peerNameFails = s.dest == Dest::BindZeroPeerNameFails;
        Attach();
        win::SOCKADDR_IN sa{};
        sa.sin_family = win::AF_INET;
        sa.sin_port = win::htons(kDestPort);
        sa.sin_addr.s_addr = kDestAddress;
        switch (s.dest) {
            case Dest::Address:
                EXPECT_FALSE(proxy.Connect(reinterpret_cast<win::SOCKADDR*>(&sa), sizeof sa));
                EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
                break;
            case Dest::ResolvedName:
                EXPECT_FALSE(proxy.Connect("resolves.test", kDestPort));
                EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
                break;
            case Dest::UnresolvedName:
                EXPECT_TRUE(proxy.Connect("unresolved.test", kDestPort));
                break;
            case Dest::Bind:
            case Dest::BindZeroPeerNameFails:
                EXPECT_TRUE(proxy.Listen(static_cast<int>(kDestAddress)));
                break;
        }
        EXPECT_EQ(wire.connectHost, "127.0.0.1");
        EXPECT_EQ(wire.connectPort, 1080u);
        ProxyConnected();
    }

    // Plays every turn; the reply of turn `splitTurn` arrives in two segments
    // cut at `splitAt`. The trailer follows the last reply in the same segment.
    void Play(const Conversation& c, int splitTurn = -1, std::size_t splitAt = 0,
              const std::string& trailer = "")
    {
        Start(c.setup);
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            ASSERT_EQ(TakeSent(), c.turns[i].sent) << "turn " << i;
            std::string reply = c.turns[i].reply;
            if (i + 1 == c.turns.size())
                reply += trailer;
            if (static_cast<int>(i) == splitTurn) {
                Arrive(reply.substr(0, splitAt));
                Arrive(reply.substr(splitAt));
            } else {
                Arrive(reply);
            }
        }
        Idle();
    }

    void ExpectOutcome(const Conversation& c, const std::string& trailer)
    {
        EXPECT_EQ(owner.events, c.events);
        EXPECT_EQ(owner.StatusCodes(), c.statuses);
        if (!c.text.empty()) {
            ASSERT_FALSE(owner.statuses.empty());
            EXPECT_EQ(owner.statuses.back().text, c.text);
        }
        EXPECT_EQ(TakeSent(), "") << "nothing is sent after the last reply";
        EXPECT_EQ(owner.received, trailer);
        EXPECT_EQ(wire.Unread(), c.leftover);
        EXPECT_EQ(proxy.GetHandshakeKind(), HANDSHAKE_NONE);
    }
};

// The same conversation over real loopback sockets, the proxy played by a ScriptedPeer: the
// layer's requests must arrive byte for byte and the owner must see the same outcome.
void PlayOverLoopback(const Conversation& c, const std::string& trailer)
{
    using P = ScriptedPeer;
    std::vector<P::Step> steps;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
        if (!c.turns[i].sent.empty())
            steps.push_back(P::Expect(c.turns[i].sent));
        steps.push_back(P::Send(c.turns[i].reply + (i + 1 == c.turns.size() ? trailer : "")));
    }
    steps.push_back(P::Stall());
    ScriptedPeer peer(steps);
    win::SetResolverHook([](const std::string& name, std::vector<std::uint32_t>& addrs) {
        if (name != "resolves.test")
            return win::WSAHOST_NOT_FOUND;
        addrs.push_back(kDestAddress);
        return 0;
    });
    CProxyLayer proxy;
    RecordingSocket owner;
    if (c.setup.credentials) {
        proxy.ConfigureProxy(c.setup.type, "127.0.0.1", peer.Port(), c.setup.user,
                             c.setup.password);
    } else {
        proxy.ConfigureProxy(c.setup.type, "127.0.0.1", peer.Port());
    }
    ASSERT_TRUE(owner.AttachLayer(&proxy));
    ASSERT_TRUE(owner.Create());
    win::SOCKADDR_IN sa{};
    sa.sin_family = win::AF_INET;
    sa.sin_port = win::htons(kDestPort);
    sa.sin_addr.s_addr = kDestAddress;
    switch (c.setup.dest) {
        case Dest::Address:
            owner.Connect(reinterpret_cast<win::SOCKADDR*>(&sa), sizeof sa);
            break;
        case Dest::ResolvedName:
            owner.Connect("resolves.test", kDestPort);
            break;
        case Dest::UnresolvedName:
            owner.Connect("unresolved.test", kDestPort);
            break;
        case Dest::Bind:
        case Dest::BindZeroPeerNameFails:
            EXPECT_TRUE(owner.Listen(static_cast<int>(kDestAddress)));
            break;
    }
    // Write readiness of the connection to the proxy passes up before the tunnel opens.
    auto afterWrites = [&] {
        std::vector<OwnerEvent> out;
        for (const auto& e : owner.events) {
            if (!out.empty() || e.kind != 'W')
                out.push_back(e);
        }
        return out;
    };
    const std::size_t want = c.events.size();
    EXPECT_TRUE(
        RunUntil([&] { return afterWrites().size() >= want && owner.received == trailer; }, 10000));
    RunUntilIdle(50, 2000);
    const auto events = afterWrites();
    ASSERT_GE(events.size(), want);
    EXPECT_EQ(std::vector<OwnerEvent>(events.begin(), events.begin() + want), c.events);
    // Only a tunnel (or a failed bind, which leaves the layer passing through) reports more,
    // and only read and write readiness.
    const bool mayRead = want == 3 || c.events[0].kind == 'A';
    for (std::size_t i = want; i < events.size(); ++i) {
        EXPECT_TRUE(mayRead && (events[i] == OwnerEvent{'R', 0} || events[i] == OwnerEvent{'W', 0}))
            << events[i];
    }
    EXPECT_EQ(owner.StatusCodes(), c.statuses);
    if (!c.text.empty() && !owner.statuses.empty()) {
        EXPECT_EQ(owner.statuses.back().text, c.text);
    }
    if (want == 3) {
        EXPECT_EQ(owner.received, trailer);
    }
    EXPECT_FALSE(peer.Failed());
    owner.Close();
    win::SetResolverHook({});
}

std::string RowName(const ::testing::TestParamInfo<Conversation>& info)
{
    return info.param.name;
}

class GrantedTest : public ::testing::TestWithParam<Conversation> {};

TEST_P(GrantedTest, WholeRepliesOpenTheTunnel)
{
    ConversationHarness h;
    h.Play(GetParam(), -1, 0, kTrailer);
    h.ExpectOutcome(GetParam(), kTrailer);
}

// The layer must collect a reply over any number of reads, examine it only when complete, and
// leave the bytes behind it (here in the same segment as the reply's last part) to the owner.
TEST_P(GrantedTest, EverySplitOfEveryReply)
{
    const Conversation& c = GetParam();
    for (std::size_t turn = 0; turn < c.turns.size(); ++turn) {
        for (std::size_t at = 1; at < c.turns[turn].reply.size(); ++at) {
            SCOPED_TRACE("turn " + std::to_string(turn) + " split at " + std::to_string(at));
            ConversationHarness h;
            h.Play(c, static_cast<int>(turn), at, kTrailer);
            h.ExpectOutcome(c, kTrailer);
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
            for (std::size_t keep = 0; keep < c.turns[turn].reply.size(); ++keep) {
                SCOPED_TRACE("turn " + std::to_string(turn) + " cut at " + std::to_string(keep) +
                             (asCloseEvent ? " FD_CLOSE" : " zero read"));
                Conversation cut = c;
                cut.turns.resize(turn + 1);
                cut.turns[turn].reply.resize(keep);
                ConversationHarness h;
                h.Play(cut);
                h.ProxyCloses(asCloseEvent);
                h.Idle();
                const bool bind = IsBind(c.setup) && c.setup.type != PROXY_HTTP11;
                EXPECT_EQ(h.owner.events, bind ? kAcceptFailed : kConnectFailed);
                std::vector<int> statuses;
                if (bind && turn == c.turns.size() - 1)
                    statuses.push_back(PROXY_STATUS_BIND_ADDRESS);
                statuses.push_back(PROXY_ERR_REQUEST_FAILED);
                EXPECT_EQ(h.owner.StatusCodes(), statuses);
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
    head.turns.pop_back();
    h.Play(head);
    ASSERT_EQ(h.TakeSent(), c.turns.back().sent);
    h.wire.Feed(c.turns.back().reply + kTrailer);
    h.ProxyCloses(true);
    h.Idle();
    auto events = c.events;
    events.push_back({'X', 0});
    EXPECT_EQ(h.owner.events, events);
    EXPECT_EQ(h.owner.StatusCodes(), c.statuses);
    EXPECT_EQ(h.owner.received, kTrailer);
}

TEST_P(GrantedTest, OverLoopback)
{
    PlayOverLoopback(GetParam(), kTrailer);
}

INSTANTIATE_TEST_SUITE_P(Proxy, GrantedTest, ::testing::ValuesIn(Granted()), RowName);

class RefusedTest : public ::testing::TestWithParam<Conversation> {};

TEST_P(RefusedTest, FailsOnceWithStatus)
{
    ConversationHarness h;
    h.Play(GetParam());
    h.ExpectOutcome(GetParam(), "");
}

TEST_P(RefusedTest, OverLoopback)
{
    if (GetParam().setup.dest == Dest::BindZeroPeerNameFails) {
        GTEST_SKIP() << "a real connection always has a peer name";
    }
    PlayOverLoopback(GetParam(), "");
}

INSTANTIATE_TEST_SUITE_P(Proxy, RefusedTest, ::testing::ValuesIn(RefusedRows()), RowName);

}  // namespace
}  // namespace tavrel::test
