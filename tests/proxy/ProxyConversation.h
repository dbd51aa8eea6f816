// Proxy conversations as table rows: the set-up, the turns (what the layer must send, what the
// proxy answers) and the outcome the owner must see; played on the fake wire (ConversationHarness)
// and over loopback against a ScriptedPeer (PlayOverLoopback). Literal bytes throughout: they
// are the independent check of the layer's wire format.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ws2tcpip.h"
#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {

inline constexpr int ABORTED = win::WSAECONNABORTED;
inline constexpr std::uint32_t kDestAddress = 0x0302010Au;  // 10.1.2.3
inline constexpr unsigned int kDestPort = 8080;             // 1F 90
inline const std::string kTrailer = "220 hello\r\n";  // the server's first bytes through the tunnel
inline const std::string kUser255(255, 'u');

// IPv6Address: 2001:db8::7 as a SOCKADDR_IN6; RemoteName: "unresolved.test", resolved by the proxy.
enum class Dest {
    Address,
    ResolvedName,
    UnresolvedName,
    RemoteName,
    IPv6Address,
    Bind,
    BindZeroPeerNameFails
};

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

inline void PrintTo(const Conversation& row, std::ostream* os)
{
    *os << row.name;
}

inline bool IsBind(const Setup& s)
{
    return s.dest == Dest::Bind || s.dest == Dest::BindZeroPeerNameFails;
}

inline const std::vector<OwnerEvent> kConnected = {{'C', 0}, {'R', 0}, {'W', 0}};
inline const std::vector<OwnerEvent> kAccepted = {{'A', 0}, {'R', 0}, {'W', 0}};
inline const std::vector<OwnerEvent> kConnectFailed = {{'C', ABORTED}};
inline const std::vector<OwnerEvent> kAcceptFailed = {{'A', ABORTED}};

inline const std::string kS4Request = Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0});
inline const std::string kS4Granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
inline const std::string kS4NameRequest =
    Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + "unresolved.test" + std::string(1, '\0');
inline const std::string kS4BindRequest = Bytes({4, 2, 0, 0, 10, 1, 2, 3, 0});
inline const std::string kS4BindReply1 = Bytes({0, 90, 0xAE, 0x65, 127, 0, 0, 1});
inline const std::string kS4BindReply1Zero = Bytes({0, 90, 0xAE, 0x65, 0, 0, 0, 0});
inline const std::string kS4BindReply2 = Bytes({0, 90, 0x12, 0x34, 127, 0, 0, 1});

inline const std::string kS5Methods = Bytes({5, 1, 0});
inline const std::string kS5MethodsAuth = Bytes({5, 2, 2, 0});
inline const std::string kS5NoAuth = Bytes({5, 0});
inline const std::string kS5UserPass = Bytes({5, 2});
inline const std::string kS5Auth = Bytes({1, 8}) + "peeruser" + Bytes({8}) + "peerpass";
inline const std::string kS5AuthOk = Bytes({1, 0});
inline const std::string kS5Request = Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});
inline const std::string kS5NameRequest =
    Bytes({5, 1, 0, 3, 15}) + "unresolved.test" + Bytes({0x1F, 0x90});
inline const std::string kDestIPv6Text = "2001:db8::7";
inline const std::string kS5IPv6Request =
    Bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x1F, 0x90});
inline const std::string kS5Granted = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0xB9, 0xD3});
inline const std::string kS5GrantedName =
    Bytes({5, 0, 0, 3, 20}) + "abcdefghijklmnopqrst" + Bytes({0, 80});  // 27 bytes
inline const std::string kS5GrantedIpv6 =
    Bytes({5, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80});
inline const std::string kS5BindRequest = Bytes({5, 2, 0, 1, 10, 1, 2, 3, 0, 0});
inline const std::string kS5BindReply1 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0xD2, 0xA7});
inline const std::string kS5BindReply2 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});

inline win::SOCKADDR_IN6 DestinationIPv6()
{
    win::SOCKADDR_IN6 sa{};
    sa.sin6_family = win::AF_INET6;
    sa.sin6_port = win::htons(kDestPort);
    win::inet_pton(win::AF_INET6, kDestIPv6Text.c_str(), &sa.sin6_addr);
    return sa;
}

inline std::string HttpRequest(const std::string& target, const std::string& token = "")
{
    std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!token.empty()) {
        r += "Authorization: Basic " + token + "\r\nProxy-Authorization: Basic " + token + "\r\n";
    }
    return r + "\r\n";
}
inline const std::string kTinyproxyOk =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n";
inline const std::string kSquidOk = "HTTP/1.1 200 Connection established\r\n\r\n";
inline const std::string kSquid407Rest =
    "Server: squid/5.7\r\nProxy-Authenticate: Basic realm=\"lab-squid\"\r\n\r\n";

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
            case Dest::UnresolvedName:
                // Under way while the name is looked up; the connect to the proxy follows.
                EXPECT_FALSE(proxy.Connect(
                    s.dest == Dest::ResolvedName ? "resolves.test" : "unresolved.test", kDestPort));
                EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
                Settle();
                break;
            case Dest::RemoteName:
                proxy.SetResolveThroughProxy(true);
                EXPECT_TRUE(proxy.Connect("unresolved.test", kDestPort));
                break;
            case Dest::IPv6Address: {
                const win::SOCKADDR_IN6 sa6 = DestinationIPv6();
                EXPECT_FALSE(
                    proxy.Connect(reinterpret_cast<const win::SOCKADDR*>(&sa6), sizeof sa6));
                EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
                break;
            }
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
// How the last reply travels over loopback: whole, in two pieces split at `splitAt`, or cut to
// its first `cutAt` bytes and followed by a close.
struct LastReply {
    std::size_t splitAt = 0;
    bool cut = false;
    std::size_t cutAt = 0;
    int quietMs = 50;  // how long the queue must stay empty before the counts are compared
};

inline void PlayOverLoopback(const Conversation& c, const std::string& trailer, LastReply last = {})
{
    using P = ScriptedPeer;
    std::vector<P::Step> steps;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
        if (!c.turns[i].sent.empty())
            steps.push_back(P::Expect(c.turns[i].sent));
        if (i + 1 < c.turns.size()) {
            steps.push_back(P::Send(c.turns[i].reply));
        } else if (last.cut) {
            steps.push_back(P::Send(c.turns[i].reply.substr(0, last.cutAt)));
        } else if (last.splitAt > 0) {
            steps.push_back(P::SendInPieces(c.turns[i].reply + trailer, {last.splitAt}, 1));
        } else {
            steps.push_back(P::Send(c.turns[i].reply + trailer));
        }
    }
    steps.push_back(last.cut ? P::Close() : P::Stall());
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
        case Dest::RemoteName:
            proxy.SetResolveThroughProxy(true);
            owner.Connect("unresolved.test", kDestPort);
            break;
        case Dest::IPv6Address: {
            const win::SOCKADDR_IN6 sa6 = DestinationIPv6();
            owner.Connect(reinterpret_cast<const win::SOCKADDR*>(&sa6), sizeof sa6);
            break;
        }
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
    // A failed bind leaves the layer passing data: what the proxy sent behind its failing reply
    // may reach the owner, or not, as the reads fall.
    const bool failedBind = c.events == kAcceptFailed;
    EXPECT_TRUE(RunUntil(
        [&] { return afterWrites().size() >= want && (failedBind || owner.received == trailer); },
        10000));
    RunUntilIdle(last.quietMs, 2000);
    const auto events = afterWrites();
    ASSERT_GE(events.size(), want);
    EXPECT_EQ(std::vector<OwnerEvent>(events.begin(), events.begin() + want), c.events);
    // Only a tunnel (or a failed bind, which leaves the layer passing through) reports more,
    // and only read and write readiness (and, after a failed bind, the proxy's close).
    const bool mayRead = want == 3 || c.events[0].kind == 'A';
    const bool mayClose = c.events == kAcceptFailed;
    for (std::size_t i = want; i < events.size(); ++i) {
        const bool readOrWrite = events[i] == OwnerEvent{'R', 0} || events[i] == OwnerEvent{'W', 0};
        EXPECT_TRUE((mayRead && readOrWrite) || (mayClose && events[i] == OwnerEvent{'X', 0}))
            << events[i];
    }
    EXPECT_EQ(owner.StatusCodes(), c.statuses);
    if (!c.text.empty() && !owner.statuses.empty()) {
        EXPECT_EQ(owner.statuses.back().text, c.text);
    }
    if (want == 3) {
        EXPECT_EQ(owner.received, trailer);
    }
    // The peer may still be sending what the layer has already judged: it must be out before
    // the owner closes, or the peer's send meets a reset.
    EXPECT_TRUE(RunUntil([&] { return peer.ScriptDone(); }, 10000));
    EXPECT_FALSE(peer.Failed());
    owner.Close();
    win::SetResolverHook({});
}

}  // namespace tavrel::test
