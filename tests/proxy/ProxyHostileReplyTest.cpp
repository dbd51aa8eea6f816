// Hostile and malformed proxy replies, one table per protocol: each row played whole, split at
// every offset and cut at every length then closed, on the fake wire and over loopback against a
// ScriptedPeer. Every row ends with its status codes and final event, no event takes more than
// the read budget, nothing behind the reply is ever read, and a granted row's tunnel bytes reach
// the owner intact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/proxy/ProxyConversation.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {
namespace {

const char kNotHttp[] = "No valid HTTP reponse";

struct HostileRow {
    Conversation c;
    // Bytes of the last reply after which its outcome is fixed; 0: all the bytes it takes.
    std::size_t decidedAt = 0;
};

void PrintTo(const HostileRow& row, std::ostream* os)
{
    *os << row.c.name;
}

const std::string& FinalReply(const HostileRow& row)
{
    return row.c.turns.back().reply;
}

std::size_t DecidedAt(const HostileRow& row)
{
    return row.decidedAt != 0 ? row.decidedAt : FinalReply(row).size() - row.c.leftover.size();
}

bool Granted(const Conversation& c)
{
    return c.events.size() == 3;
}

// A failed bind leaves the layer passing data, so bytes and a close behind the failure reach the
// owner after its FD_ACCEPT; such an owner is not made to read them here.
bool FailedBind(const Conversation& c)
{
    return c.events == kAcceptFailed;
}

std::vector<OwnerEvent> UpToReadsAfterFailedBind(std::vector<OwnerEvent> events,
                                                 const Conversation& c)
{
    if (FailedBind(c)) {
        while (events.size() > 1 &&
               (events.back() == OwnerEvent{'R', 0} || events.back() == OwnerEvent{'X', 0})) {
            events.pop_back();
        }
    }
    return events;
}

// The outcome of the last reply cut short and then closed: a failure of the handshake (the
// status reported before the last reply stays).
Conversation Truncated(const HostileRow& row)
{
    Conversation t = row.c;
    if (!Granted(t) && !t.statuses.empty())
        t.statuses.pop_back();
    t.statuses.push_back(PROXY_ERR_REQUEST_FAILED);
    t.text.clear();
    const bool bind = IsBind(t.setup) && t.setup.type != PROXY_HTTP11;
    t.events = {{bind ? 'A' : 'C', ABORTED}};
    return t;
}

std::vector<HostileRow> HttpRows()
{
    const Setup http{PROXY_HTTP11};
    const std::string req = HttpRequest("10.1.2.3:8080");
    auto granted = [&](const char* name, const std::string& reply) {
        return HostileRow{{name, http, {{req, reply}}, kConnected}};
    };
    auto refused = [&](const char* name, const std::string& reply, const std::string& line,
                       const std::string& leftover) {
        return HostileRow{{name,
                           http,
                           {{req, reply}},
                           kConnectFailed,
                           {PROXY_ERR_REQUEST_FAILED},
                           line,
                           leftover}};
    };
    auto notHttp = [&](const char* name, const std::string& reply, std::size_t badByte) {
        const std::size_t taken = std::max<std::size_t>(badByte + 1, 8);
        return HostileRow{{name,
                           http,
                           {{req, reply}},
                           kConnectFailed,
                           {PROXY_ERR_REQUEST_FAILED},
                           kNotHttp,
                           reply.substr(std::min(taken, reply.size()))},
                          badByte + 1};
    };
    const std::string nul(1, '\0');
    return {
        // Lines may end in a bare LF: the header ends at the first empty line, not at CRLFCRLF.
        granted("BareLfLines", "HTTP/1.1 200 OK\n\n"),
        granted("BareLfAfterCrLf", "HTTP/1.1 200 OK\r\n\n"),
        granted("EndsLfCrLf", "HTTP/1.1 200 OK\r\nX-A: b\n\r\n"),
        granted("MixedLineEnds", "HTTP/1.0 200 Connection established\nProxy-agent: x\r\n\n"),
        granted("NoReasonPhrase", "HTTP/1.1 200\r\n\r\n"),
        granted("Any2xx", "HTTP/1.1 299 Odd\r\n\r\n"),
        granted("CrInsideAHeaderLine", "HTTP/1.1 200 OK\r\nX-A: b\rc\r\n\r\n"),
        // The status line: "HTTP/1." a digit, a space, three digits, then the end or a space.
        refused("StatusCodeOneDigit", "HTTP/1.1 2\r\n\r\n", "HTTP/1.1 2", "\r\n"),
        refused("StatusCodeNotDigits", "HTTP/1.1 2zz OK\r\n\r\n", "HTTP/1.1 2zz OK", "\r\n"),
        refused("StatusCodeTwoDigits", "HTTP/1.1 20\r\n\r\n", "HTTP/1.1 20", "\r\n"),
        refused("StatusCodeFourDigits", "HTTP/1.1 2000 OK\n\n", "HTTP/1.1 2000 OK", "\n"),
        refused("TwoSpacesBeforeCode", "HTTP/1.1  200 OK\r\n\r\n", "HTTP/1.1  200 OK", "\r\n"),
        refused("TabBeforeCode", "HTTP/1.1\t200 OK\r\n\r\n", "HTTP/1.1\t200 OK", "\r\n"),
        refused("Redirect", "HTTP/1.1 301 Moved\nLocation: x\n\n", "HTTP/1.1 301 Moved",
                "Location: x\n\n"),
        refused("RefusedWithBareLf", "HTTP/1.1 407 Proxy Authentication Required\n\n",
                "HTTP/1.1 407 Proxy Authentication Required", "\n"),
        // A reason phrase that would pass for the application's own lines is only ever the
        // detail of a refusal; the status line ends at the first LF.
        refused("ForgedLinesInReason",
                "HTTP/1.1 403 Forbidden\rStatus: Connected to server.\r\nServer reply:\r\n\r\n",
                "HTTP/1.1 403 Forbidden\rStatus: Connected to server.", "Server reply:\r\n\r\n"),
        notHttp("VersionNine", "HTTP/9.9 200 OK\r\n\r\n", 5),
        notHttp("VersionTwo", "HTTP/2 200\r\n\r\n", 5),
        notHttp("MinorNotADigit", "HTTP/1.x 200 OK\r\n\r\n", 7),
        notHttp("LowerCase", "http/1.1 200 OK\r\n\r\n", 0),
        notHttp("LeadingNuls", nul + nul + nul + "HTTP/1.1 200 OK\r\n\r\n", 0),
        notHttp("LeadingBlankLine", "\r\nHTTP/1.1 200 OK\r\n\r\n", 0),
        {{"NulInStatusLine",
          http,
          {{req, "HTTP/1.1 200" + nul + "OK\r\n\r\n"}},
          kConnectFailed,
          {PROXY_ERR_REQUEST_FAILED},
          kNotHttp,
          "OK\r\n\r\n"}},
        {{"NulInHeaderLine",
          http,
          {{req, "HTTP/1.1 200 OK\r\nX: " + nul + "\r\n\r\n"}},
          kConnectFailed,
          {PROXY_ERR_REQUEST_FAILED},
          kNotHttp,
          "\r\n\r\n"}},
    };
}

std::vector<HostileRow> Socks5Rows()
{
    const Setup s5{PROXY_SOCKS5};
    const Setup s5auth{PROXY_SOCKS5, true};
    const Setup s5bind{PROXY_SOCKS5, false, "", "", Dest::Bind};
    const Turn methods{kS5Methods, kS5NoAuth};
    auto connect = [&](const char* name, const std::string& reply,
                       const std::vector<OwnerEvent>& events, std::vector<int> statuses,
                       const std::string& leftover) {
        return HostileRow{
            {name, s5, {methods, {kS5Request, reply}}, events, statuses, "", leftover}};
    };
    const std::string name255(255, 'n');
    return {
        // An address type whose length cannot be known fails at the head, reading no further.
        connect("AddressType0", Bytes({5, 0, 0, 0, 127, 0, 0, 1, 0, 80}), kConnectFailed,
                {PROXY_ERR_REQUEST_FAILED}, Bytes({0, 0, 1, 0, 80})),
        connect("AddressType2", Bytes({5, 0, 0, 2, 127, 0, 0, 1, 0, 80}), kConnectFailed,
                {PROXY_ERR_REQUEST_FAILED}, Bytes({0, 0, 1, 0, 80})),
        connect("AddressType9", Bytes({5, 0, 0, 9, 3, 0, 0, 1, 0, 80}), kConnectFailed,
                {PROXY_ERR_REQUEST_FAILED}, Bytes({0, 0, 1, 0, 80})),
        connect("AddressType255", Bytes({5, 0, 0, 255, 0}), kConnectFailed,
                {PROXY_ERR_REQUEST_FAILED}, ""),
        connect("UnassignedReplyCode", Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), kConnectFailed,
                {PROXY_ERR_REQUEST_FAILED}, Bytes({0, 0, 0, 0, 0})),
        connect("ReplyVersion0", Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), kConnectFailed,
                {PROXY_ERR_REQUEST_FAILED}, Bytes({0, 0, 0, 0, 0})),
        connect("ReservedByteIgnored", Bytes({5, 0, 0xFF, 1, 127, 0, 0, 1, 0, 80}), kConnected, {},
                ""),
        connect("EmptyName", Bytes({5, 0, 0, 3, 0, 0, 80}), kConnected, {}, ""),
        connect("LongestName", Bytes({5, 0, 0, 3, 255}) + name255 + Bytes({0, 80}), kConnected, {},
                ""),
        {{"MethodPrivate",
          s5,
          {{kS5Methods, Bytes({5, 0x80})}},
          kConnectFailed,
          {PROXY_ERR_AUTH_TYPE_UNKNOWN}}},
        // The RFC 1929 reply carries version 1; anything else is not that reply at all.
        {{"AuthReplyVersion5",
          s5auth,
          {{kS5MethodsAuth, kS5UserPass}, {kS5Auth, Bytes({5, 0})}},
          kConnectFailed,
          {PROXY_ERR_REQUEST_FAILED}}},
        {{"AuthReplyVersion0Refusing",
          s5auth,
          {{kS5MethodsAuth, kS5UserPass}, {kS5Auth, Bytes({0, 1})}},
          kConnectFailed,
          {PROXY_ERR_REQUEST_FAILED}}},
        // BIND's second reply is checked like the first.
        {{"BindSecondReplyVersion4",
          s5bind,
          {methods, {kS5BindRequest, kS5BindReply1}, {"", Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}},
          kAcceptFailed,
          {PROXY_STATUS_BIND_ADDRESS, PROXY_ERR_REQUEST_FAILED},
          "",
          Bytes({0, 0, 0, 0, 0})}},
        {{"BindSecondReplyAddressType7",
          s5bind,
          {methods, {kS5BindRequest, kS5BindReply1}, {"", Bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}},
          kAcceptFailed,
          {PROXY_STATUS_BIND_ADDRESS, PROXY_ERR_REQUEST_FAILED},
          "",
          Bytes({0, 0, 0, 0, 0})}},
        {{"BindFirstReplyAddressType0",
          s5bind,
          {methods, {kS5BindRequest, Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0, 0})}},
          kAcceptFailed,
          {PROXY_ERR_REQUEST_FAILED},
          "",
          Bytes({0, 0, 0, 0, 0})}},
    };
}

std::vector<HostileRow> Socks4Rows()
{
    const Setup s4{PROXY_SOCKS4};
    const Setup s4bind{PROXY_SOCKS4, false, "", "", Dest::Bind};
    auto refused = [&](const char* name, const std::string& reply) {
        return HostileRow{
            {name, s4, {{kS4Request, reply}}, kConnectFailed, {PROXY_ERR_REQUEST_FAILED}}};
    };
    return {
        refused("ReplyVersion4", Bytes({4, 90, 0, 0, 0, 0, 0, 0})),
        refused("ReplyVersion5", Bytes({5, 0, 0, 1, 0, 0, 0, 0})),
        refused("Rejected92", Bytes({0, 92, 0, 0, 0, 0, 0, 0})),
        refused("Rejected93", Bytes({0, 93, 0, 0, 0, 0, 0, 0})),
        refused("ResultZero", Bytes({0, 0, 0, 0, 0, 0, 0, 0})),
        {{"BindSecondReplyVersion4",
          s4bind,
          {{kS4BindRequest, kS4BindReply1}, {"", Bytes({4, 90, 0, 0, 0, 0, 0, 0})}},
          kAcceptFailed,
          {PROXY_STATUS_BIND_ADDRESS, PROXY_ERR_REQUEST_FAILED}}},
        {{"GrantedWithTrailerInOneSegment", s4, {{kS4Request, kS4Granted}}, kConnected}},
    };
}

class HostileReplyTest : public ::testing::TestWithParam<HostileRow> {
protected:
    // What the layer must leave unread when the row fails; a granted row's trailer is the
    // owner's.
    static std::string Trailer(const Conversation& c) { return Granted(c) ? kTrailer : ""; }

    static void ExpectOutcome(ConversationHarness& h, const Conversation& c)
    {
        EXPECT_EQ(UpToReadsAfterFailedBind(h.owner.events, c), c.events);
        EXPECT_EQ(h.owner.StatusCodes(), c.statuses);
        if (!c.text.empty() && !h.owner.statuses.empty()) {
            EXPECT_EQ(h.owner.statuses.back().text, c.text);
        }
        EXPECT_EQ(h.TakeSent(), "") << "nothing is sent after the last reply";
        EXPECT_EQ(h.proxy.GetHandshakeKind(), HANDSHAKE_NONE);
        EXPECT_LE(h.proxy.maxPerEvent, static_cast<std::size_t>(PROXY_READ_BUDGET));
    }
};

TEST_P(HostileReplyTest, WholeReply)
{
    const Conversation& c = GetParam().c;
    ConversationHarness h;
    h.owner.readOnReceive = !FailedBind(c);
    h.Play(c, -1, 0, kTrailer);
    ExpectOutcome(h, c);
    EXPECT_EQ(h.owner.received, Trailer(c));
    EXPECT_EQ(h.wire.Unread(), Granted(c) ? "" : c.leftover + kTrailer);
}

// Split anywhere, the reply is judged the same, and no read goes further than with the whole
// reply: whatever follows the proxy's reply is never taken by the layer.
TEST_P(HostileReplyTest, EverySplitOfTheLastReply)
{
    const Conversation& c = GetParam().c;
    const std::string all = FinalReply(GetParam()) + kTrailer;
    for (std::size_t at = 1; at < FinalReply(GetParam()).size(); ++at) {
        SCOPED_TRACE("split at " + std::to_string(at));
        ConversationHarness h;
        h.owner.readOnReceive = !FailedBind(c);
        h.Play(c, static_cast<int>(c.turns.size()) - 1, at, kTrailer);
        ExpectOutcome(h, c);
        EXPECT_EQ(h.owner.received, Trailer(c));
        const std::string unread = h.wire.Unread();
        EXPECT_GE(unread.size(), Granted(c) ? 0 : c.leftover.size() + kTrailer.size());
        EXPECT_EQ(all.substr(all.size() - unread.size()), unread);
        if (HasFailure())
            return;
    }
}

// Cut short and closed, the reply fails the handshake once, unless the bytes that came had
// already decided it.
TEST_P(HostileReplyTest, EveryCutThenClose)
{
    const HostileRow& row = GetParam();
    const Conversation truncated = Truncated(row);
    for (const bool asCloseEvent : {false, true}) {
        for (std::size_t keep = 0; keep < FinalReply(row).size(); ++keep) {
            SCOPED_TRACE("cut at " + std::to_string(keep) +
                         (asCloseEvent ? " FD_CLOSE" : " zero read"));
            Conversation cut = row.c;
            cut.turns.back().reply.resize(keep);
            const Conversation& expected = keep >= DecidedAt(row) ? row.c : truncated;
            ConversationHarness h;
            h.owner.readOnReceive = !FailedBind(expected);
            h.Play(cut);
            h.ProxyCloses(asCloseEvent);
            h.Idle();
            ExpectOutcome(h, expected);
            EXPECT_EQ(h.owner.received, "");
            if (HasFailure())
                return;
        }
    }
}

// Over real sockets the same: whole, cut at every length then closed, split at every offset.
TEST_P(HostileReplyTest, OverLoopback)
{
    const HostileRow& row = GetParam();
    const std::string& reply = FinalReply(row);
    constexpr int kQuietMs = 10;  // hundreds of connections per row: short, exact waits
    PlayOverLoopback(row.c, Trailer(row.c), LastReply{0, false, 0, kQuietMs});
    // A long reply is cut and split at a sample of its offsets: every offset of it is played
    // on the fake wire.
    const std::size_t stride = reply.size() > 64 ? 17 : 1;
    for (std::size_t keep = 0; keep < reply.size() && !HasFailure(); keep += stride) {
        SCOPED_TRACE("cut at " + std::to_string(keep));
        PlayOverLoopback(keep >= DecidedAt(row) ? row.c : Truncated(row), "",
                         LastReply{0, true, keep, kQuietMs});
    }
    for (std::size_t at = 1; at < reply.size() && !HasFailure(); at += stride) {
        SCOPED_TRACE("split at " + std::to_string(at));
        PlayOverLoopback(row.c, Trailer(row.c), LastReply{at, false, 0, kQuietMs});
    }
}

std::string RowName(const ::testing::TestParamInfo<HostileRow>& info)
{
    return info.param.c.name;
}

INSTANTIATE_TEST_SUITE_P(Http, HostileReplyTest, ::testing::ValuesIn(HttpRows()), RowName);
INSTANTIATE_TEST_SUITE_P(Socks5, HostileReplyTest, ::testing::ValuesIn(Socks5Rows()), RowName);
INSTANTIATE_TEST_SUITE_P(Socks4, HostileReplyTest, ::testing::ValuesIn(Socks4Rows()), RowName);

}  // namespace
}  // namespace tavrel::test
