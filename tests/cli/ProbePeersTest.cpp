// tavrel-probe against the real peers of the test fixtures: every proxy type and authentication
// (dante, microsocks, ssh -D, tinyproxy, squid), TLS direct and through each proxy, and each
// failure with its exit status and its one line on standard error. One peer per scenario, many
// runs against it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/cli/ProbeRun.h"
#include "tests/cli/SocatTls.h"
#include "tests/peers/ProxyPeers.h"

namespace tavrel::test {
namespace {

// Has to equal what the printf command given to the TLS server in the test body writes, carriage
// return included, because the TLS runs compare the whole of standard output with it.
constexpr const char* kTlsGreeting = "hello over tls\r\n";

std::string Port(std::uint16_t port)
{
    return std::to_string(port);
}

// What the scenarios share: the destinations, a TLS server, and the proxy under test.
struct Lab {
    // Members are destroyed in reverse order, so the proxy goes away before the TLS server and the
    // destinations it forwards to.
    LabTargets targets;
    SocatTls tls;
    // Stays null in the Direct scenario, so it is tested before use.
    std::unique_ptr<ProxyPeerBase> peer;
    // Filled in by the scenario's start function. Proxy() and Refusal() read it when they are
    // called, so a list of runs built before the start would carry port 0.
    std::uint16_t proxyPort = 0;
    std::uint16_t authPort = 0;  // squid's second port
    Credentials account;         // what the proxy accepts

    std::string Greet() const { return Port(targets.GreetPort()); }
    std::string Tls() const { return Port(tls.Port()); }
    // The user info goes into the URL as it is, without percent-encoding, so an account whose name
    // or password holds "@", ":" or "/" would change how the URL is parsed. With "u:p" the text
    // "u:p@" stands between the scheme and the loopback address; with an empty string the "@" is
    // left out too.
    std::string Proxy(const std::string& scheme, const std::string& userInfo = "") const
    {
        return scheme + "://" + (userInfo.empty() ? "" : userInfo + "@") +
               "127.0.0.1:" + Port(proxyPort);
    }
    // Gives the complete line, newline included, so it can be compared with the whole of standard
    // error. It names proxyPort, which is why the runs against squid's second port build their own
    // prefix.
    std::string Refusal(const std::string& kind, const std::string& why) const
    {
        return "tavrel-probe: " + kind + " proxy 127.0.0.1:" + Port(proxyPort) +
               " refused the connection: " + why + "\n";
    }
};

// How standard error is compared: whole, its end (after -v lines), or a part of it (where the
// entry's words depend on the moment the peer gives up).
enum class Match { Whole, End, Part };

// The tables below fill this in by position, so the order of the fields matters: a case that needs
// hooked or match must also write out the fields before it, an empty secret among them. New fields
// belong at the end, with a default.
struct ProbeCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;          // all of standard error
    // Holds the password typed in that run, right or wrong. Empty means there is nothing to look
    // for.
    std::string secret = "";  // must appear nowhere
    bool hooked = false;
    Match match = Match::Whole;
};

// start runs first and stores the ports, the account and the peer in the Lab; runs is called
// afterwards, since its arguments and expected messages are built from those values.
struct Scenario {
    const char* name;
    std::function<PeerStart(Lab&)> start;
    std::function<std::vector<ProbeCase>(const Lab&)> runs;
};

class ProbeAgainstPeers : public testing::TestWithParam<Scenario> {};

// Starts the servers once and sends every run of the scenario through the same proxy. The checks
// inside the loop are EXPECTs, so one failing run does not hide the results of the later ones, and
// SCOPED_TRACE puts the run's name on each failure.
TEST_P(ProbeAgainstPeers, ExitStatusOutputAndMessage)
{
    Lab lab;
    // The doubled backslashes leave \r\n for the shell's printf to turn into the two line-end
    // bytes.
    ASSERT_TRUE(lab.tls.Start("printf 'hello over tls\\r\\n'")) << lab.tls.Error();
    // The TLS port is allowed before the start, because the scenarios whose proxy restricts
    // destinations hand lab.targets over at that moment. Allowed later, it could be missing from
    // the rules and the TLS runs would be refused.
    lab.targets.AllowPort(lab.tls.Port());
    TAVREL_ASSERT_PEER_STARTED(GetParam().start(lab));
    for (const ProbeCase& run : GetParam().runs(lab)) {
        SCOPED_TRACE(run.name);
        ProbeRequest request;
        request.args = run.args;
        request.hooked = run.hooked;
        // Set for every run, though only the hooked build has a resolver that looks at it.
        request.env = {"TAVREL_TEST_NAMES=known.test"};
        const ProbeResult result = RunProbe(request);
        EXPECT_EQ(result.status, run.status) << result.Describe();
        EXPECT_EQ(result.out, run.out) << result.Describe();
        if (run.match == Match::End) {
            // The size is checked first because the subtraction is unsigned: with 10 bytes shown
            // and 60 expected, 10 - 60 wraps to a huge position and compare() would throw instead
            // of reporting a failed run.
            EXPECT_TRUE(result.err.size() >= run.err.size() &&
                        result.err.compare(result.err.size() - run.err.size(), run.err.size(),
                                           run.err) == 0)
                << result.Describe();
        } else if (run.match == Match::Part) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test. Together with the line count below it still demands one message of the
            // probe's own, even where its wording is left open.
            EXPECT_EQ(result.err.rfind("tavrel-probe: ", 0), 0u) << result.Describe();
            EXPECT_NE(result.err.find(run.err), std::string::npos) << result.Describe();
            EXPECT_EQ(Lines(result.err).size(), 1u) << result.Describe();
        } else {
            EXPECT_EQ(result.err, run.err) << result.Describe();
        }
        // An empty string is found at position 0 of any text, so without this guard each run that
        // has no secret would fail.
        if (!run.secret.empty()) {
            EXPECT_EQ(result.out.find(run.secret), std::string::npos);
            EXPECT_EQ(result.err.find(run.secret), std::string::npos);
        }
    }
    // The logs are added once, after all the runs, because they belong to the shared peer and not
    // to a single run.
    if (HasFailure() && lab.peer)
        ADD_FAILURE() << lab.peer->Logs();
}

// Leaves the Lab without a peer and with both ports at 0, so DirectRuns must not call Proxy() or
// Refusal().
PeerStart None(Lab&)
{
    return {};
}

// Works for peers with a default constructor, a single Port() and a Start() that takes the given
// arguments. The port is read after Start() and before the move, which leaves the local pointer
// null. The peer is stored even when the start failed, and the caller decides what to do with the
// returned result.
template <typename Peer, typename... Args>
PeerStart StartPeer(Lab& lab, Args&&... args)
{
    auto peer = std::make_unique<Peer>();
    const PeerStart start = peer->Start(std::forward<Args>(args)...);
    lab.proxyPort = peer->Port();
    lab.peer = std::move(peer);
    return start;
}

// Runs without a working proxy. They pin down which status belongs to which step: 6 when the
// server's name is not found but 5 when it is the proxy's, 7 when either one refuses the
// connection, 35 when the TLS handshake fails and 60 when the certificate is not trusted.
std::vector<ProbeCase> DirectRuns(const Lab& lab)
{
    const std::string refused = Port(lab.targets.RefusedPort());
    const std::string greetPort = lab.Greet();
    // The look-up cases use the hooked build, so the outcome does not depend on the machine's
    // resolver. PlainVerbose shows that the progress lines go to standard error and leave standard
    // output unchanged. TlsToAPlainServer checks only that the message names the address and port,
    // as the rest depends on how the handshake breaks off.
    return {
        {"Plain", {"127.0.0.1", lab.Greet()}, 0, kGreeting, ""},
        {"PlainVerbose",
         {"-v", "127.0.0.1", lab.Greet()},
         0,
         kGreeting,
         "Connecting, please wait...\nStatus: Connected to server.\n"},
        {"FirstBlockOfAnEcho",
         {"--first-block", "127.0.0.1", Port(lab.targets.EchoPort())},
         0,
         kGreeting,
         ""},
        {"Refused",
         {"127.0.0.1", refused},
         7,
         "",
         "tavrel-probe: connect to 127.0.0.1 port " + refused + ": connection refused (10061)\n"},
        {"ProxyRefused",
         {"-x", "socks5://127.0.0.1:" + refused, "127.0.0.1", lab.Greet()},
         7,
         "",
         "tavrel-probe: connect to proxy 127.0.0.1 port " + refused +
             ": connection refused (10061)\n"},
        {"KnownName", {"known.test", lab.Greet()}, 0, kGreeting, "", "", true},
        {"UnknownHost",
         {"unknown.test", lab.Greet()},
         6,
         "",
         "tavrel-probe: could not resolve host unknown.test: host not found (11001)\n",
         "",
         true},
        {"UnknownProxyHost",
         {"-x", "socks5://proxy.unknown.test", "127.0.0.1", lab.Greet()},
         5,
         "",
         "tavrel-probe: could not resolve proxy proxy.unknown.test: host not found (11001)\n",
         "",
         true},
        {"Tls", {"--tls", "-k", "127.0.0.1", lab.Tls()}, 0, kTlsGreeting, ""},
        {"TlsByNameFirstBlock",
         {"--tls", "-k", "--first-block", "localhost", lab.Tls()},
         0,
         kTlsGreeting,
         ""},
        {"TlsUntrustedWithoutATerminal",
         {"--tls", "127.0.0.1", lab.Tls()},
         60,
         "",
         // The hint names the certificate's own SHA-256 fingerprint.
         "tavrel-probe: certificate of 127.0.0.1 port " + lab.Tls() +
             " not trusted: self-signed certificate (verify result 18): no terminal to ask; "
             "--pin sha256//" +
             lab.tls.Sha256() + " accepts it\n"},
        {"TlsToAPlainServer",
         {"--tls", "-k", "127.0.0.1", greetPort},
         35,
         "",
         " 127.0.0.1 port " + greetPort + " ",
         "",
         false,
         Match::Part},
    };
}

// Covers both SOCKS versions against a proxy without authentication. A destination the rules
// forbid and one that refuses the connection have different SOCKS5 reply codes, 2 and 5, and each
// must reach the message; the forbidden one over SOCKS4 gives only the general code 91.
std::vector<ProbeCase> DanteRuns(const Lab& lab)
{
    const std::string forbidden = Port(lab.targets.ForbiddenPort());
    const std::string refused = Port(lab.targets.RefusedPort());
    // Socks4WithAnUnknownName ends with status 6 and not 97: a SOCKS4 request has room for an
    // address only, so the name must be resolved locally, and that fails before the proxy can be
    // asked for anything.
    return {
        {"Socks5", {"-x", lab.Proxy("socks5"), "127.0.0.1", lab.Greet()}, 0, kGreeting, ""},
        {"Socks4", {"-x", lab.Proxy("socks4"), "127.0.0.1", lab.Greet()}, 0, kGreeting, ""},
        {"Socks5hByName", {"-x", lab.Proxy("socks5h"), "localhost", lab.Greet()}, 0, kGreeting, ""},
        {"Socks5Tls",
         {"-x", lab.Proxy("socks5"), "--tls", "-k", "127.0.0.1", lab.Tls()},
         0,
         kTlsGreeting,
         ""},
        {"Socks5ForbiddenDestination",
         {"-x", lab.Proxy("socks5"), "127.0.0.1", forbidden},
         97,
         "",
         lab.Refusal("SOCKS5", "connection not allowed by ruleset (reply 2)")},
        {"Socks5RefusedDestination",
         {"-x", lab.Proxy("socks5"), "127.0.0.1", refused},
         97,
         "",
         lab.Refusal("SOCKS5", "connection refused (reply 5)")},
        {"Socks4WithAnUnknownName",
         {"-x", lab.Proxy("socks4"), "unknown.test", lab.Greet()},
         6,
         "",
         "tavrel-probe: could not resolve host unknown.test (SOCKS4 carries no names)\n",
         "",
         true},
        {"Socks4ForbiddenDestination",
         {"-x", lab.Proxy("socks4"), "127.0.0.1", forbidden},
         97,
         "",
         lab.Refusal("SOCKS4", "request rejected or failed (reply 91)")},
    };
}

// ProxyUserOverridesTheUrl puts a wrong password in the URL and the right one in -U, so it
// succeeds only if -U wins. WrongPassword looks for the mistyped password as its secret and runs
// with -v, since progress lines could leak it too; that is why only the end of standard error is
// compared. NoCredentials fails earlier, while the authentication method is being agreed.
std::vector<ProbeCase> DanteAuthRuns(const Lab& lab)
{
    const std::string userPass = lab.account.user + ":" + lab.account.password;
    return {
        {"UserPassword",
         {"-x", lab.Proxy("socks5", userPass), "127.0.0.1", lab.Greet()},
         0,
         kGreeting,
         "",
         lab.account.password},
        {"ProxyUserOverridesTheUrl",
         {"-x", lab.Proxy("socks5", lab.account.user + ":wrong"), "-U", userPass, "127.0.0.1",
          lab.Greet()},
         0,
         kGreeting,
         "",
         lab.account.password},
        {"WrongPassword",
         {"-v", "-x", lab.Proxy("socks5", lab.account.user + ":wr0ng-pass"), "127.0.0.1",
          lab.Greet()},
         97,
         "",
         lab.Refusal("SOCKS5", "authentication failed"),
         "wr0ng-pass",
         false,
         Match::End},
        {"NoCredentials",
         {"-x", lab.Proxy("socks5"), "127.0.0.1", lab.Greet()},
         97,
         "",
         lab.Refusal("SOCKS5", "no authentication method in common")},
    };
}

// Repeats the user and password runs against a second SOCKS5 server, adding TLS behind an
// authenticated proxy. This peer is started without the lab's targets, so there is no run for a
// forbidden destination.
std::vector<ProbeCase> MicrosocksRuns(const Lab& lab)
{
    const std::string userPass = lab.account.user + ":" + lab.account.password;
    return {
        {"UserPassword",
         {"-x", lab.Proxy("socks5", userPass), "127.0.0.1", lab.Greet()},
         0,
         kGreeting,
         "",
         lab.account.password},
        {"UserPasswordTls",
         {"-x", lab.Proxy("socks5h", userPass), "--tls", "-k", "localhost", lab.Tls()},
         0,
         kTlsGreeting,
         "",
         lab.account.password},
        {"WrongPassword",
         {"-x", lab.Proxy("socks5", lab.account.user + ":wr0ng"), "127.0.0.1", lab.Greet()},
         97,
         "",
         lab.Refusal("SOCKS5", "authentication failed"),
         "wr0ng"},
        {"NoCredentials",
         {"-x", lab.Proxy("socks5"), "127.0.0.1", lab.Greet()},
         97,
         "",
         lab.Refusal("SOCKS5", "no authentication method in common")},
    };
}

// The proxy here needs no account, so no secrets are checked. On a forbidden destination it drops
// the connection where other servers send a reply code, and the probe has to report that as a
// refusal by the proxy, still with status 97.
std::vector<ProbeCase> SshRuns(const Lab& lab)
{
    return {
        {"Socks4aByName", {"-x", lab.Proxy("socks4a"), "localhost", lab.Greet()}, 0, kGreeting, ""},
        {"Socks4", {"-x", lab.Proxy("socks4"), "127.0.0.1", lab.Greet()}, 0, kGreeting, ""},
        {"Socks5", {"-x", lab.Proxy("socks5"), "127.0.0.1", lab.Greet()}, 0, kGreeting, ""},
        {"Socks4aTls",
         {"-x", lab.Proxy("socks4a"), "--tls", "-k", "localhost", lab.Tls()},
         0,
         kTlsGreeting,
         ""},
        {"ForbiddenDestination",
         {"-x", lab.Proxy("socks5"), "127.0.0.1", Port(lab.targets.ForbiddenPort())},
         97,
         "",
         lab.Refusal("SOCKS5", "closed the connection without a valid reply")},
    };
}

// The reason shown for an HTTP proxy is its own status line, so these texts depend on the wording
// of tinyproxy. A port it does not allow gives 403, a destination it cannot reach gives 500, and
// both end as status 97.
std::vector<ProbeCase> TinyproxyRuns(const Lab& lab)
{
    return {
        {"Connect", {"-x", lab.Proxy("http"), "127.0.0.1", lab.Greet()}, 0, kGreeting, ""},
        {"ConnectTls",
         {"-x", lab.Proxy("http"), "--tls", "-k", "localhost", lab.Tls()},
         0,
         kTlsGreeting,
         ""},
        {"ForbiddenDestination",
         {"-x", lab.Proxy("http"), "127.0.0.1", Port(lab.targets.ForbiddenPort())},
         97,
         "",
         lab.Refusal("HTTP", "HTTP/1.1 403 Access violation")},
        {"RefusedDestination",
         {"-x", lab.Proxy("http"), "127.0.0.1", Port(lab.targets.RefusedPort())},
         97,
         "",
         lab.Refusal("HTTP", "HTTP/1.1 500 Unable to connect")},
    };
}

// This proxy answers missing credentials with 407 but wrong ones with 401, and both must count as
// a refusal. The two successful runs pass the account in different ways, in the URL and through
// -U.
std::vector<ProbeCase> TinyproxyBasicRuns(const Lab& lab)
{
    const std::string userPass = lab.account.user + ":" + lab.account.password;
    return {
        {"Basic",
         {"-x", lab.Proxy("http", userPass), "127.0.0.1", lab.Greet()},
         0,
         kGreeting,
         "",
         lab.account.password},
        {"BasicTls",
         {"-x", lab.Proxy("http"), "-U", userPass, "--tls", "-k", "127.0.0.1", lab.Tls()},
         0,
         kTlsGreeting,
         "",
         lab.account.password},
        {"NoCredentials",
         {"-x", lab.Proxy("http"), "127.0.0.1", lab.Greet()},
         97,
         "",
         lab.Refusal("HTTP", "HTTP/1.0 407 Proxy Authentication Required")},
        {"WrongPassword",
         {"-x", lab.Proxy("http", lab.account.user + ":wr0ng"), "127.0.0.1", lab.Greet()},
         97,
         "",
         lab.Refusal("HTTP", "HTTP/1.0 401 Unauthorized"),
         "wr0ng"},
    };
}

// One squid serves two ports: lab.Proxy() leads to the open one, while auth leads to the one that
// asks for an account. Unlike tinyproxy, squid answers 407 both to missing and to wrong
// credentials.
std::vector<ProbeCase> SquidRuns(const Lab& lab)
{
    const std::string userPass = lab.account.user + ":" + lab.account.password;
    const std::string auth = "http://127.0.0.1:" + Port(lab.authPort);
    // Has no newline at its end, unlike what Refusal() returns, so each case adds the status line
    // and the newline itself.
    const std::string authRefusal =
        "tavrel-probe: HTTP proxy 127.0.0.1:" + Port(lab.authPort) + " refused the connection: ";
    return {
        {"Connect", {"-x", lab.Proxy("http"), "127.0.0.1", lab.Greet()}, 0, kGreeting, ""},
        {"ConnectTls",
         {"-x", lab.Proxy("http"), "--tls", "-k", "localhost", lab.Tls()},
         0,
         kTlsGreeting,
         ""},
        {"ForbiddenDestination",
         {"-x", lab.Proxy("http"), "127.0.0.1", Port(lab.targets.ForbiddenPort())},
         97,
         "",
         lab.Refusal("HTTP", "HTTP/1.1 403 Forbidden")},
        {"RefusedDestination",
         {"-x", lab.Proxy("http"), "127.0.0.1", Port(lab.targets.RefusedPort())},
         97,
         "",
         lab.Refusal("HTTP", "HTTP/1.1 503 Service Unavailable")},
        {"Basic",
         {"-x", auth, "-U", userPass, "127.0.0.1", lab.Greet()},
         0,
         kGreeting,
         "",
         lab.account.password},
        {"NoCredentials",
         {"-x", auth, "127.0.0.1", lab.Greet()},
         97,
         "",
         authRefusal + "HTTP/1.1 407 Proxy Authentication Required\n"},
        {"WrongPassword",
         {"-x", auth, "-U", lab.account.user + ":wr0ng", "127.0.0.1", lab.Greet()},
         97,
         "",
         authRefusal + "HTTP/1.1 407 Proxy Authentication Required\n",
         "wr0ng"},
    };
}

// Needs its own starter because StartPeer() knows a single port. Both ports are read while the
// pointer still has the type SquidPeer; once moved into lab.peer only the base class is in reach.
PeerStart StartSquid(Lab& lab)
{
    auto squid = std::make_unique<SquidPeer>();
    const PeerStart start = squid->Start(lab.targets);
    lab.proxyPort = squid->OpenPort();
    lab.authPort = squid->AuthPort();
    lab.account = ConfigCredentials();
    lab.peer = std::move(squid);
    return start;
}

// The account comes from the started peer itself and not from ConfigCredentials(), so it is read
// before the move hides the type DantePeer.
PeerStart StartDanteAuth(Lab& lab)
{
    auto dante = std::make_unique<DantePeer>();
    const PeerStart start = dante->Start(DantePeer::Auth::Username, lab.targets);
    lab.proxyPort = dante->Port();
    lab.account = dante->Account();
    lab.peer = std::move(dante);
    return start;
}

// Each scenario becomes a test of its own, named by the last argument. GoogleTest accepts only
// letters, digits and underscores there and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeAgainstPeers,
    testing::Values(
        Scenario{"Direct", None, DirectRuns},
        Scenario{
            "Dante",
            [](Lab& lab) { return StartPeer<DantePeer>(lab, DantePeer::Auth::None, lab.targets); },
            DanteRuns},
        Scenario{"DanteUsername", StartDanteAuth, DanteAuthRuns},
        Scenario{"Microsocks",
                 [](Lab& lab) {
                     // The account has to be in the Lab before MicrosocksRuns is called, because
                     // the URLs and the secrets to look for are taken from it.
                     lab.account = ConfigCredentials();
                     return StartPeer<MicrosocksPeer>(lab, MicrosocksPeer::Auth::UserPassword);
                 },
                 MicrosocksRuns},
        Scenario{"SshDynamic", [](Lab& lab) { return StartPeer<SshDynamicPeer>(lab, lab.targets); },
                 SshRuns},
        Scenario{"Tinyproxy",
                 [](Lab& lab) {
                     return StartPeer<TinyproxyPeer>(lab, TinyproxyPeer::Auth::None, lab.targets);
                 },
                 TinyproxyRuns},
        Scenario{"TinyproxyBasic",
                 [](Lab& lab) {
                     lab.account = ConfigCredentials();
                     return StartPeer<TinyproxyPeer>(lab, TinyproxyPeer::Auth::Basic, lab.targets);
                 },
                 TinyproxyBasicRuns},
        Scenario{"Squid", StartSquid, SquidRuns}),
    [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::test
