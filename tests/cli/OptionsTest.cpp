// The command line, in-process: what each spelling of the options sets, every usage error with
// its one line, and the proxy password gone from argv afterwards.
#include <gtest/gtest.h>

#include <functional>

#include "cli/Options.h"
#include "tests/peers/PeerProcess.h"

namespace tavrel::test {
namespace {

using probe::Mode;
using probe::ParseCommandLine;
using probe::ParsedCommandLine;
using probe::ProbeOptions;
using namespace std::chrono_literals;

constexpr const char* kSha256Hex =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kSha256 =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:"
    "EF";

// argv as a program gets it: writable strings.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : m_strings(std::move(args))
    {
        m_strings.insert(m_strings.begin(), "tavrel-probe");
        for (std::string& s : m_strings)
            m_pointers.push_back(s.data());
        m_pointers.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(m_strings.size()); }
    char** Data() { return m_pointers.data(); }
    std::string At(std::size_t i) const { return m_pointers[i]; }

private:
    std::vector<std::string> m_strings;
    std::vector<char*> m_pointers;
};

ParsedCommandLine Parse(std::vector<std::string> args)
{
    Argv argv(std::move(args));
    return ParseCommandLine(argv.Count(), argv.Data());
}

struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const ProbeOptions&)> check;
};

class GoodCommandLine : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLine, SetsWhatItSays)
{
    const ParsedCommandLine parsed = Parse(GetParam().args);
    ASSERT_EQ(parsed.action, ParsedCommandLine::Action::Run) << parsed.error;
    GetParam().check(parsed.options);
}

const TlsSettings kDefaultTls;

INSTANTIATE_TEST_SUITE_P(
    Options, GoodCommandLine,
    testing::Values(
        GoodCase{"HostAndPortOnly",
                 {"example.test", "443"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.host, "example.test");
                     EXPECT_EQ(o.chain.port, 443);
                     EXPECT_EQ(o.chain.proxy.kind, ProxyKind::None);
                     EXPECT_FALSE(o.chain.tls.enabled);
                     EXPECT_EQ(o.mode, Mode::Print);
                     EXPECT_EQ(o.chain.connectTimeout, 0ms);
                     EXPECT_EQ(o.maxTime, 0ms);
                 }},
        GoodCase{"ProxyUrlCredentialsPercentDecoded",
                 {"-x", "socks5://us%40er:p%3As%20s@127.0.0.1:1081", "h", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.proxy.kind, ProxyKind::Socks5);
                     EXPECT_EQ(o.chain.proxy.user, "us@er");
                     EXPECT_EQ(o.chain.proxy.password, "p:s s");
                     EXPECT_EQ(o.chain.proxy.port, 1081);
                     EXPECT_FALSE(o.askProxyPassword);
                 }},
        GoodCase{"ProxyUserOverridesTheUrl",
                 {"-x", "http://a:b@proxy.test", "-U", "c:d:e", "h", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.proxy.kind, ProxyKind::Http);
                     EXPECT_EQ(o.chain.proxy.port, 8080);
                     EXPECT_EQ(o.chain.proxy.user, "c");
                     EXPECT_EQ(o.chain.proxy.password, "d:e") << "only the first colon splits";
                 }},
        GoodCase{"ProxyUserWithoutPasswordAsks",
                 {"--proxy=socks5://p.test", "--proxy-user=alice", "h", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.proxy.user, "alice");
                     EXPECT_TRUE(o.askProxyPassword);
                 }},
        GoodCase{"ShortOptionWithAttachedValue",
                 {"-xsocks4a://p.test:1085", "h", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.proxy.kind, ProxyKind::Socks4a);
                     EXPECT_EQ(o.chain.proxy.port, 1085);
                 }},
        GoodCase{"Socks5hResolvesThroughTheProxy",
                 {"-x", "socks5h://p.test", "h", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.proxy.kind, ProxyKind::Socks5);
                     EXPECT_TRUE(o.chain.proxy.resolveThroughProxy);
                     EXPECT_EQ(o.chain.proxy.port, 1080);
                 }},
        GoodCase{"ClusteredFlags",
                 {"-vki", "--tls", "h", "443"},
                 [](const ProbeOptions& o) {
                     EXPECT_TRUE(o.verbose);
                     EXPECT_TRUE(o.chain.tls.acceptAnyCertificate);
                     EXPECT_EQ(o.mode, Mode::Interactive);
                 }},
        GoodCase{"ClusterEndingInAValue",
                 {"-vm", "2.5", "h", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_TRUE(o.verbose);
                     EXPECT_EQ(o.maxTime, 2500ms);
                 }},
        GoodCase{"TimesInSeconds",
                 {"--connect-timeout", "0.25", "--max-time=3", "h", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.connectTimeout, 250ms);
                     EXPECT_EQ(o.maxTime, 3000ms);
                 }},
        GoodCase{"TinyTimeoutIsNotNone",
                 {"--connect-timeout", ".0001", "h", "80"},
                 [](const ProbeOptions& o) { EXPECT_EQ(o.chain.connectTimeout, 1ms); }},
        GoodCase{"TlsDefaultsTrustTheSystemAndSendTheName",
                 {"--tls", "h", "443"},
                 [](const ProbeOptions& o) {
                     EXPECT_TRUE(o.chain.tls.enabled);
                     EXPECT_EQ(o.chain.tls.trust, Trust::System);
                     EXPECT_TRUE(o.chain.tls.sendServerName);
                     EXPECT_TRUE(o.chain.tls.checkHostName);
                     EXPECT_FALSE(o.chain.tls.acceptAnyCertificate);
                 }},
        GoodCase{"NoSystemCaSniAndJson",
                 {"--tls", "--no-system-ca", "--sni", "other.test", "--json", "h", "443"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.tls.trust, Trust::None);
                     EXPECT_EQ(o.chain.tls.serverName, "other.test");
                     EXPECT_TRUE(o.json);
                 }},
        GoodCase{"NoSni",
                 {"--tls", "--no-sni", "h", "443"},
                 [](const ProbeOptions& o) { EXPECT_FALSE(o.chain.tls.sendServerName); }},
        GoodCase{"CaCertFile",
                 {"--tls", "--cacert", "/etc/hostname", "h", "443"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.tls.trust, Trust::File);
                     EXPECT_EQ(o.chain.tls.trustPath, "/etc/hostname");
                 }},
        GoodCase{"CaPathFolder",
                 {"--tls", "--capath=/etc", "h", "443"},
                 [](const ProbeOptions& o) { EXPECT_EQ(o.chain.tls.trust, Trust::Directory); }},
        GoodCase{"PinInHexAlonePinsTrust",
                 {"--tls", "--pin", std::string("sha256//") + kSha256Hex, "h", "443"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.pinSha256, kSha256);
                     EXPECT_EQ(o.chain.tls.pinnedSha256, kSha256);
                     EXPECT_EQ(o.chain.tls.trust, Trust::None) << "the pin alone decides";
                 }},
        GoodCase{"PinInHexWithColons",
                 {"--tls", "--pin", std::string("sha256//") + kSha256, "h", "443"},
                 [](const ProbeOptions& o) { EXPECT_EQ(o.pinSha256, kSha256); }},
        GoodCase{
            "PinInBase64",
            {"--tls", "--pin", "sha256//ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8=", "h", "443"},
            [](const ProbeOptions& o) { EXPECT_EQ(o.pinSha256, kSha256); }},
        GoodCase{"Ipv6LiteralInBrackets",
                 {"[::1]", "8443"},
                 [](const ProbeOptions& o) { EXPECT_EQ(o.chain.host, "::1"); }},
        GoodCase{"DoubleDashEndsTheOptions",
                 {"--first-block", "--", "-weird-host", "80"},
                 [](const ProbeOptions& o) {
                     EXPECT_EQ(o.chain.host, "-weird-host");
                     EXPECT_EQ(o.mode, Mode::FirstBlock);
                 }},
        GoodCase{"LaterValueWins",
                 {"-m", "1", "-m", "2", "h", "80"},
                 [](const ProbeOptions& o) { EXPECT_EQ(o.maxTime, 2000ms); }}),
    [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
};

class UsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, SaysWhatIsWrongInOneLine)
{
    const ParsedCommandLine parsed = Parse(GetParam().args);
    EXPECT_EQ(parsed.action, ParsedCommandLine::Action::Usage);
    EXPECT_EQ(parsed.error, GetParam().error);
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Options, UsageError,
    testing::Values(
        UsageCase{"Nothing", {}, "no host and port given"},
        UsageCase{"NoPort", {"h"}, "no port given"},
        UsageCase{"ThreeArguments", {"h", "80", "extra"}, "unexpected argument 'extra'"},
        UsageCase{"UnknownLong", {"--bogus", "h", "80"}, "unknown option '--bogus'"},
        UsageCase{"UnknownShort", {"-vz", "h", "80"}, "unknown option '-z'"},
        UsageCase{"PrefixIsNotAnOption", {"--insec", "h", "80"}, "unknown option '--insec'"},
        UsageCase{"MissingValueShort", {"h", "80", "-x"}, "option '-x' needs a value"},
        UsageCase{
            "MissingValueLong", {"h", "80", "--max-time"}, "option '--max-time' needs a value"},
        UsageCase{"FlagWithValue", {"--tls=yes", "h", "80"}, "option '--tls' takes no value"},
        UsageCase{"PortZero", {"h", "0"}, "the port must be a number from 1 to 65535: '0'"},
        UsageCase{
            "PortTooBig", {"h", "65536"}, "the port must be a number from 1 to 65535: '65536'"},
        UsageCase{
            "PortNotANumber", {"h", "80a"}, "the port must be a number from 1 to 65535: '80a'"},
        UsageCase{
            "HostWithSpace", {"a b", "80"}, "the host contains a space or a control character"},
        UsageCase{
            "HostWithNewline", {"a\nb", "80"}, "the host contains a space or a control character"},
        UsageCase{"EmptyBrackets", {"[]", "80"}, "the host is empty"},
        UsageCase{"BadProxyScheme",
                  {"-x", "ftp://p", "h", "80"},
                  "invalid proxy URL: unknown proxy scheme (socks4, socks4a, socks5, socks5h or "
                  "http)"},
        UsageCase{"BadProxyPortKeepsThePasswordOut",
                  {"-x", "socks5://u:topsecret@p:99999", "h", "80"},
                  "invalid proxy URL: invalid proxy port (1 to 65535)"},
        UsageCase{"ProxyUserWithoutProxy", {"-U", "u:p", "h", "80"}, "--proxy-user needs --proxy"},
        UsageCase{"ProxyUserForSocks4",
                  {"-x", "socks4://p", "-U", "u:p", "h", "80"},
                  "SOCKS4 proxies take no user name or password (--proxy-user)"},
        UsageCase{"ProxyUserWithoutName",
                  {"-x", "socks5://p", "-U", ":p", "h", "80"},
                  "--proxy-user needs a user name (USER:PASSWORD)"},
        UsageCase{"TlsOptionWithoutTls", {"--pin", "sha256//x", "h", "80"}, "--pin needs --tls"},
        UsageCase{"InsecureWithoutTls", {"-k", "h", "80"}, "--insecure needs --tls"},
        UsageCase{"InsecureAndPin",
                  {"--tls", "-k", "--pin", std::string("sha256//") + kSha256Hex, "h", "80"},
                  "--insecure and --pin cannot be used together"},
        UsageCase{"CaCertAndCaPath",
                  {"--tls", "--cacert", "/etc/hostname", "--capath", "/etc", "h", "1"},
                  "--cacert and --capath cannot be used together"},
        UsageCase{"SniAndNoSni",
                  {"--tls", "--sni", "a", "--no-sni", "h", "1"},
                  "--sni and --no-sni cannot be used together"},
        UsageCase{"CaCertMissing",
                  {"--tls", "--cacert", "/nonexistent/ca.pem", "h", "1"},
                  "--cacert: cannot read '/nonexistent/ca.pem': No such file or directory"},
        UsageCase{"PinOfAnotherHash",
                  {"--tls", "--pin", "sha1//abcd", "h", "1"},
                  "--pin needs sha256// and the SHA-256 fingerprint in hex or base64"},
        UsageCase{"PinTooShort",
                  {"--tls", "--pin", "sha256//0123", "h", "1"},
                  "--pin needs sha256// and the SHA-256 fingerprint in hex or base64"},
        UsageCase{"TimeoutNotANumber",
                  {"--connect-timeout", "soon", "h", "1"},
                  "--connect-timeout: not a number of seconds: 'soon'"},
        UsageCase{
            "TimeoutNegative", {"-m", "-1", "h", "1"}, "--max-time: not a number of seconds: '-1'"},
        UsageCase{"TimeoutWithExponent",
                  {"-m", "1e3", "h", "1"},
                  "--max-time: not a number of seconds: '1e3'"},
        UsageCase{"TimeoutTwoPoints",
                  {"-m", "1.2.3", "h", "1"},
                  "--max-time: not a number of seconds: '1.2.3'"},
        UsageCase{"InteractiveAndFirstBlock",
                  {"-i", "--first-block", "h", "1"},
                  "--interactive and --first-block cannot be used together"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST(Options, HelpAndVersionNeedNothingElse)
{
    EXPECT_EQ(Parse({"--help"}).action, ParsedCommandLine::Action::Help);
    EXPECT_EQ(Parse({"-h", "only-one-argument"}).action, ParsedCommandLine::Action::Help);
    EXPECT_EQ(Parse({"--version"}).action, ParsedCommandLine::Action::Version);
    EXPECT_EQ(Parse({"--bogus", "--help"}).action, ParsedCommandLine::Action::Usage);
}

TEST(Options, ProxyPasswordsLeaveArgv)
{
    Argv argv({"-x", "socks5://user:s3cret@p.test:1080", "--proxy-user=alice:w0nder", "-U",
               "bob:b1rd", "h", "80"});
    const ParsedCommandLine parsed = ParseCommandLine(argv.Count(), argv.Data());
    ASSERT_EQ(parsed.action, ParsedCommandLine::Action::Run) << parsed.error;
    EXPECT_EQ(parsed.options.chain.proxy.password, "b1rd");
    EXPECT_EQ(argv.At(2), "socks5://user:******@p.test:1080");
    EXPECT_EQ(argv.At(3), "--proxy-user=alice:******");
    EXPECT_EQ(argv.At(5), "bob:****");
}

TEST(Options, PasswordsLeaveArgvAlsoOnAUsageError)
{
    Argv argv({"-x", "socks5://user:s3cret@p.test:1080", "h"});
    EXPECT_EQ(ParseCommandLine(argv.Count(), argv.Data()).action, ParsedCommandLine::Action::Usage);
    EXPECT_EQ(argv.At(2), "socks5://user:******@p.test:1080");
}

}  // namespace
}  // namespace tavrel::test
