// --json: every line of standard error is one JSON object with the same first fields, and the
// events come in the order the connection went through them.
#include <gtest/gtest.h>

#include "tests/cli/JsonLine.h"
#include "tests/cli/ProbeRun.h"
#include "tests/cli/SocatTls.h"
#include "tests/peers/GreetingServer.h"
#include "tests/peers/ProxyPeers.h"

namespace tavrel::test {
namespace {

const std::vector<std::string> kStages = {"idle", "connecting", "proxy",
                                          "tls",  "connected",  "closed"};

// Parses every line; checks what every event must carry and that time and stage never go back.
std::vector<Json> Events(const std::string& err)
{
    std::vector<Json> events;
    double lastTime = 0;
    for (const std::string& line : Lines(err)) {
        std::string why;
        std::optional<Json> event = ParseJson(line, &why);
        EXPECT_TRUE(event && event->IsObject()) << why << ": " << line;
        if (!event || !event->IsObject())
            continue;
        const std::vector<std::string> head(
            event->keys.begin(),
            event->keys.begin() + std::min<std::size_t>(6, event->keys.size()));
        EXPECT_EQ(head,
                  (std::vector<std::string>{"time", "event", "stage", "layer", "code", "text"}))
            << line;
        EXPECT_GE(event->Number("time"), lastTime) << line;
        lastTime = event->Number("time");
        EXPECT_NE(std::find(kStages.begin(), kStages.end(), event->Text("stage")), kStages.end());
        events.push_back(std::move(*event));
    }
    return events;
}

// The events other than status lines, and the status lines' texts, apart.
std::vector<std::string> Kinds(const std::vector<Json>& events)
{
    std::vector<std::string> kinds;
    for (const Json& e : events) {
        if (e.Text("event") != "status")
            kinds.push_back(e.Text("event"));
    }
    return kinds;
}

std::vector<std::string> StatusTexts(const std::vector<Json>& events)
{
    std::vector<std::string> texts;
    for (const Json& e : events) {
        if (e.Text("event") == "status")
            texts.push_back(e.Text("text"));
    }
    return texts;
}

void ExpectStagesInOrder(const std::vector<Json>& events)
{
    std::size_t last = 0;
    for (const Json& e : events) {
        const auto at =
            std::find(kStages.begin(), kStages.end(), e.Text("stage")) - kStages.begin();
        EXPECT_GE(static_cast<std::size_t>(at), last) << e.Text("event") << " " << e.Text("text");
        last = static_cast<std::size_t>(at);
    }
}

TEST(ProbeJson, PlainRunInOrder)
{
    GreetingServer server;
    ProbeRequest request;
    request.args = {"--json", "127.0.0.1", std::to_string(server.Port())};
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, kGreeting);
    const std::vector<Json> events = Events(result.err);
    EXPECT_EQ(Kinds(events), (std::vector<std::string>{"connected", "data", "closed", "exit"}));
    EXPECT_EQ(StatusTexts(events), (std::vector<std::string>{"Connecting, please wait...",
                                                             "Status: Connected to server."}));
    ExpectStagesInOrder(events);
    for (const Json& e : events) {
        if (e.Text("event") == "data") {
            EXPECT_EQ(e.Number("bytes"), 11);
        }
    }
    EXPECT_EQ(events.back().Number("code"), 0);
}

// The lines of -v and the status events of --json are the same lines, in the same order.
TEST(ProbeJson, ThroughAProxyWithTlsTheStatusLinesAreThoseOfVerbose)
{
    SocatTls tls;
    ASSERT_TRUE(tls.Start("printf 'hello over tls\\r\\n'; sleep 2")) << tls.Error();
    LabTargets targets;
    DantePeer dante;
    TAVREL_ASSERT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
    const std::vector<std::string> args = {"-x",
                                           "socks5://127.0.0.1:" + std::to_string(dante.Port()),
                                           "--tls",
                                           "-k",
                                           "--first-block",
                                           "127.0.0.1",
                                           std::to_string(tls.Port())};
    ProbeRequest json;
    json.args = args;
    json.args.insert(json.args.begin(), "--json");
    const ProbeResult jsonRun = RunProbe(json);
    ProbeRequest verbose;
    verbose.args = args;
    verbose.args.insert(verbose.args.begin(), "-v");
    const ProbeResult verboseRun = RunProbe(verbose);
    ASSERT_EQ(jsonRun.status, 0) << jsonRun.Describe();
    ASSERT_EQ(verboseRun.status, 0) << verboseRun.Describe();
    const std::vector<Json> events = Events(jsonRun.err);
    EXPECT_EQ(Kinds(events), (std::vector<std::string>{"connected", "data", "exit"}));
    ExpectStagesInOrder(events);
    // The handshake's progress lines differ from run to run only in the session tickets.
    const std::vector<std::string> texts = StatusTexts(events);
    const std::vector<std::string> lines = Lines(verboseRun.err);
    const std::vector<std::string> wanted = {
        "Layer Status: m_pProxyLayer changed state from 0 to 1",
        "Layer Status: m_pSslLayer changed state from 0 to 1",
        "Connecting, please wait...",
        "Layer Status: m_pProxyLayer changed state from 2 to 4",
        "Status: Connected to server.",
        "SSL connection established"};
    for (const std::vector<std::string>* seen : {&texts, &lines}) {
        auto at = seen->begin();
        for (const std::string& line : wanted) {
            at = std::find(at, seen->end(), line);
            EXPECT_NE(at, seen->end()) << "missing or out of order: " << line;
        }
    }
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Json& e) { return e.Text("layer") == "proxy"; }),
              std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("m_pProxyLayer") != std::string::npos;
              }));
}

TEST(ProbeJson, RefusedCertificateThenErrorThenExit)
{
    SocatTls tls;
    ASSERT_TRUE(tls.Start("printf 'hello over tls\\r\\n'")) << tls.Error();
    ProbeRequest request;
    request.args = {"--json", "--tls", "127.0.0.1", std::to_string(tls.Port())};
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 60) << result.Describe();
    EXPECT_EQ(result.out, "");
    const std::vector<Json> events = Events(result.err);
    EXPECT_EQ(Kinds(events), (std::vector<std::string>{"certificate", "error", "exit"}));
    ExpectStagesInOrder(events);
    for (const Json& e : events) {
        if (e.Text("event") == "certificate") {
            EXPECT_EQ(e.Text("stage"), "tls");
            EXPECT_EQ(e.Number("code"), 18);
            EXPECT_EQ(e.Text("text"), "self-signed certificate");
            EXPECT_EQ(e.Text("decision"), "refused");
            EXPECT_EQ(e.Text("by"), "no terminal");
            EXPECT_NE(e.Text("subject").find("CN=localhost"), std::string::npos);
        }
        if (e.Text("event") == "error") {
            EXPECT_EQ(e.Number("exit"), 60);
            EXPECT_EQ(e.Text("failure"), "certificate not trusted");
            EXPECT_EQ(e.Text("stage"), "tls") << "where it failed, not where it ended";
        }
    }
    EXPECT_EQ(events.back().Number("code"), 60);
}

TEST(ProbeJson, UsageErrorsStayPlainText)
{
    ProbeRequest request;
    request.args = {"--json", "only-a-host"};
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "tavrel-probe: no port given\nTry 'tavrel-probe --help' for more information.\n");
}

}  // namespace
}  // namespace tavrel::test
