// The server name on the wire: `openssl s_server -servername NAME -cert2 ...` serves a second
// certificate only to a client whose SNI is NAME, and logs the name it received; with
// -servername_fatal another name ends the handshake. An address never goes out as a name.
#include <gtest/gtest.h>

#include <string>

#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::CertKind;
using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TlsServer;

constexpr const char* kSniName = "sni.example.test";

struct SniCase {
    const char* name;
    const char* serverName;
    bool sendServerName;
    // The name s_server logs, nullptr when none may arrive; a refused name is seen in the alert
    // (s_server's log of a failed handshake never reaches its output).
    const char* nameSeen;
    bool fatal;                    // -servername_fatal
    const char* servedCommonName;  // nullptr: the handshake fails
    // What FillCertificateData reports after the handshake. A nonzero value also means that the
    // owner is asked exactly once.
    long verifyResult;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const SniCase& c, std::ostream* os)
{
    *os << c.name;
}

// NameInOtherCase expects the client's own spelling in the log and yet the second certificate: the
// name goes out unchanged and the server's match ignores case. Where no name arrives, the server
// falls back to its default certificate, whose common name is localhost and which also verifies
// for 127.0.0.1.
const SniCase kSniCases[] = {
    {"HostNameSelectsItsCertificate", kSniName, true, kSniName, false, kSniName, 0},
    {"TrailingDotIsNotSent", "sni.example.test.", true, kSniName, false, kSniName, 0},
    {"NameInOtherCase", "SNI.Example.Test", true, "SNI.Example.Test", false, kSniName, 0},
    {"AddressSendsNoName", "127.0.0.1", true, nullptr, false, "localhost", 0},
    {"NoServerNameSendsNone", "", true, nullptr, false, "localhost", 0},
    // Not sent, still checked: the default certificate is for another name.
    {"SendingTurnedOff", kSniName, false, nullptr, false, "localhost", 62},
    {"OtherNameRefusedByTheServer", "other.example.test", true, nullptr, true, nullptr, 0},
    {"AddressPassesAStrictServer", "127.0.0.1", true, nullptr, true, "localhost", 0},
};

class ServerName : public ::testing::TestWithParam<SniCase> {
protected:
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
};

TEST_P(ServerName, ReachesTheServerOnlyAsAHostName)
{
    const SniCase& c = GetParam();
    TlsServer server;
    // Not quiet: s_server logs the name it received beside what the client sends.
    ASSERT_TRUE(server.Start(
        {.cert = CertKind::CaSigned, .quiet = false, .sniName = kSniName, .sniFatal = c.fatal}))
        << server.Error();
    SslTestClient client;
    SslClientSettings settings;
    settings.serverName = c.serverName;
    settings.sendServerName = c.sendServerName;
    settings.trust = SslTrust::File;
    settings.trustPath = server.Files().caCert;
    // This has to come before Open, which starts the session; from then on the layer refuses new
    // settings.
    ASSERT_TRUE(client.ssl.SetClientSettings(settings));
    CertificateData record{};
    // Accepting lets the row with result 62 finish its handshake, so that its certificate can be
    // inspected below.
    client.onVerify = [&](SslTestClient&, int) { return CERT_REPLY_ACCEPT; };
    ASSERT_TRUE(client.Open(server.Port()));
    // Either outcome ends the wait: the refused row does not become ready and would otherwise use
    // up the full 10 seconds.
    ASSERT_TRUE(RunUntil([&] { return client.Ready() || client.Failures() > 0; }, 10000))
        << server.Log();
    RunUntilIdle();

    if (c.servedCommonName == nullptr) {
        EXPECT_FALSE(client.Ready());
        EXPECT_EQ(client.CountStatus(SSL_NOTIFY_FAILURE, SSLFAIL_HANDSHAKE), 1);
        bool alert = false;
        // SslTestClient has copied the layer's alert and trace texts into the notes. The word
        // "read" marks an alert that came from the server, so one sent by the client does not
        // match.
        for (const test::Note& note : client.notes)
            alert = alert || note.text == "SSL3 alert read:fatal:unrecognized name";
        EXPECT_TRUE(alert);
        return;
    }
    const std::string log = server.Received();
    if (c.nameSeen != nullptr) {
        // The closing quote makes this a whole-name match. Had the trailing dot gone out, the log
        // would end the name in test." and the search for test" would fail.
        EXPECT_NE(log.find("Hostname in TLS extension: \"" + std::string(c.nameSeen) + "\""),
                  std::string::npos)
            << log;
    } else {
        EXPECT_EQ(log.find("Hostname in TLS extension"), std::string::npos) << log;
    }
    ASSERT_TRUE(client.Ready());
    ASSERT_TRUE(client.ssl.FillCertificateData(record));
    EXPECT_STREQ(record.subject.commonName, c.servedCommonName);
    // The question count follows from the result: 62 expects one question, 0 expects none.
    EXPECT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), c.verifyResult ? 1 : 0);
    EXPECT_EQ(record.verifyResult, c.verifyResult);
}

INSTANTIATE_TEST_SUITE_P(Sni, ServerName, ::testing::ValuesIn(kSniCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Settings no session can use are refused whole, and so are settings after the session started.
struct SettingsCase {
    const char* name;
    // A std::string, because the ZeroByte row holds 20 bytes: 9 of good.test, the zero, and 10 of
    // .evil.test. A plain C string would end at the zero and look like a valid name.
    std::string serverName;
    SslTrust trust;
    const char* trustPath;
    bool accepted;
};

void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

class Settings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, AreCheckedWhenSet)
{
    const SettingsCase& c = GetParam();
    SslClientSettings settings;
    settings.serverName = c.serverName;
    settings.trust = c.trust;
    settings.trustPath = c.trustPath;
    CSslLayer layer;
    // An empty text from the check means accepted; any other text is printed on a mismatch.
    // SetClientSettings below has to reach the same verdict.
    EXPECT_EQ(CheckSslClientSettings(settings).empty(), c.accepted)
        << CheckSslClientSettings(settings);
    EXPECT_EQ(layer.SetClientSettings(settings), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
        EXPECT_EQ(layer.GetClientSettings().serverName, "") << "the settings before stay";
    }
}

// The length limit is tested on both sides, 253 characters accepted and 254 refused. A colon is
// accepted just within an IPv6 address, and brackets just around one. The NotAscii literal is
// split because the c of "cher" is a hex digit and would otherwise be read as part of the escape
// before it.
INSTANTIATE_TEST_SUITE_P(
    Table, Settings,
    ::testing::Values(
        SettingsCase{"HostName", "example.test", SslTrust::System, "", true},
        SettingsCase{"HostNameWithTrailingDot", "example.test.", SslTrust::None, "", true},
        SettingsCase{"Ipv4Address", "192.0.2.1", SslTrust::None, "", true},
        SettingsCase{"Ipv6Address", "2001:db8::1", SslTrust::None, "", true},
        SettingsCase{"Ipv6InBrackets", "[2001:db8::1]", SslTrust::None, "", true},
        SettingsCase{"NoName", "", SslTrust::File, "/some/ca.pem", true},
        SettingsCase{"LongestName", std::string(253, 'a'), SslTrust::None, "", true},
        SettingsCase{"NameTooLong", std::string(254, 'a'), SslTrust::None, "", false},
        SettingsCase{"OnlyADot", ".", SslTrust::None, "", false},
        SettingsCase{"ZeroByte", std::string("good.test\0.evil.test", 20), SslTrust::None, "",
                     false},
        SettingsCase{"Space", "exa mple.test", SslTrust::None, "", false},
        SettingsCase{"LineBreak", "example.test\r\n", SslTrust::None, "", false},
        SettingsCase{"NotAscii",
                     "b\xc3\xbc"
                     "cher.test",
                     SslTrust::None, "", false},
        SettingsCase{"ColonButNoAddress", "example.test:443", SslTrust::None, "", false},
        SettingsCase{"Ipv6WithZone", "fe80::1%eth0", SslTrust::None, "", false},
        SettingsCase{"BracketsAroundIpv4", "[192.0.2.1]", SslTrust::None, "", false},
        SettingsCase{"OpenBracket", "[2001:db8::1", SslTrust::None, "", false},
        SettingsCase{"FileWithoutPath", "", SslTrust::File, "", false},
        SettingsCase{"FolderWithoutPath", "", SslTrust::Directory, "", false},
        SettingsCase{"UnknownTrust", "", static_cast<SslTrust>(7), "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsAfterStart, AreRefused)
{
    SslTestClient client;
    // These steps are done by hand because Open would go on to connect.
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.ssl.StartClientSession());
    SslClientSettings settings;
    settings.serverName = "example.test";
    // The table above accepts a plain name like this one, so the refusal comes from the started
    // session.
    EXPECT_FALSE(client.ssl.SetClientSettings(settings));
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
    EXPECT_EQ(client.ssl.GetClientSettings().serverName, "");
}

}  // namespace
}  // namespace tavrel
