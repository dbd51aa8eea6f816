// Trust settings and the server name against real `openssl s_server` processes with the fixture's
// certificates: a CA given as a file, a hashed folder or through the system's store, the name
// checked against DNS and IP entries (IPv6 included), and what each failure puts to the owner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ssl/TlsLibrary.h"
#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::CertKind;
using test::Loopback;
using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TempDir;
using test::TlsServer;

// Each value selects one branch of SettingsFor. CaFolder and SystemFromEnv also need something
// prepared outside the settings: a folder on disk and a process-wide environment variable.
enum class Store {
    CaFile,         // SslTrust::File with the server's CA
    CaFolder,       // SslTrust::Directory, the CA under its hashed name
    System,         // SslTrust::System as the machine has it (the fixture's CA is not in it)
    SystemFromEnv,  // SslTrust::System with SSL_CERT_FILE naming the CA, as OpenSSL reads it
};

// verifyResult is used twice: a nonzero value means the owner must be asked exactly once, and it
// is also the code that both the notification and the record must carry. The last two members have
// defaults, so a row that turns the name check off has to spell out `where` as well, as
// CaFileWrongNameUnchecked does.
struct TrustCase {
    const char* name;
    CertKind cert;
    Store store;
    const char* serverName;
    long verifyResult;   // 0: verified, the owner is not asked
    const char* reason;  // OpenSSL's words for verifyResult
    Loopback where = Loopback::IPv4;
    bool checkServerName = true;
};

// GoogleTest finds this overload by the argument's namespace and uses it in failure messages, in
// place of a dump of the struct's bytes.
void PrintTo(const TrustCase& c, std::ostream* os)
{
    *os << c.name;
}

// These texts are compared character by character with record.verifyResultText, so they must match
// OpenSSL's wording exactly. The rows pair the first with 62 and the second with 64.
const char* const kHostMismatch = "hostname mismatch";
const char* const kIpMismatch = "IP address mismatch";

const TrustCase kTrustCases[] = {
    {"CaFileRightName", CertKind::CaSigned, Store::CaFile, "localhost", 0, "ok"},
    {"CaFileRightNameWithTrailingDot", CertKind::CaSigned, Store::CaFile, "localhost.", 0, "ok"},
    {"CaFileNoNameIsNotChecked", CertKind::CaSigned, Store::CaFile, "", 0, "ok"},
    {"CaFileAddress", CertKind::CaSigned, Store::CaFile, "127.0.0.1", 0, "ok"},
    {"CaFileWrongName", CertKind::CaSigned, Store::CaFile, "other.example.test", 62, kHostMismatch},
    {"CaFileWrongAddress", CertKind::CaSigned, Store::CaFile, "127.0.0.2", 64, kIpMismatch},
    {"CaFileWrongNameUnchecked", CertKind::CaSigned, Store::CaFile, "other.example.test", 0, "ok",
     Loopback::IPv4, false},
    // A DNS entry present: the common name (localhost here) is not looked at.
    {"DnsNameBeforeCommonName", CertKind::WrongName, Store::CaFile, "localhost", 62, kHostMismatch},
    {"CommonNameWithoutDnsNames", CertKind::CommonNameOnly, Store::CaFile, "localhost", 0, "ok"},
    {"AddressIsNoCommonName", CertKind::CommonNameOnly, Store::CaFile, "127.0.0.1", 64,
     kIpMismatch},
    {"ExpiredWithTheCaTrusted", CertKind::Expired, Store::CaFile, "localhost", 10,
     "certificate has expired"},
    {"NotYetValidWithTheCaTrusted", CertKind::NotYetValid, Store::CaFile, "localhost", 9,
     "certificate is not yet valid"},
    {"SelfSigned", CertKind::RsaFullSubject, Store::System, "localhost", 18,
     "self-signed certificate"},
    {"CaFolderRightName", CertKind::CaSigned, Store::CaFolder, "localhost", 0, "ok"},
    {"CaFolderWrongName", CertKind::CaSigned, Store::CaFolder, "other.example.test", 62,
     kHostMismatch},
    {"SystemStoreLacksTheCa", CertKind::CaSigned, Store::System, "localhost", 20,
     "unable to get local issuer certificate"},
    {"SystemStoreFromTheEnvironment", CertKind::CaSigned, Store::SystemFromEnv, "localhost", 0,
     "ok"},
    {"Ipv6Address", CertKind::ManyNames, Store::CaFile, "::1", 0, "ok", Loopback::IPv6},
    {"Ipv6AddressInBrackets", CertKind::ManyNames, Store::CaFile, "[::1]", 0, "ok", Loopback::IPv6},
    {"Ipv6AddressLongForm", CertKind::ManyNames, Store::CaFile, "0:0:0:0:0:0:0:1", 0, "ok",
     Loopback::IPv6},
    {"Ipv6AddressNotInTheCertificate", CertKind::CaSigned, Store::CaFile, "::1", 64, kIpMismatch,
     Loopback::IPv6},
    {"Ipv6WrongAddress", CertKind::ManyNames, Store::CaFile, "::2", 64, kIpMismatch,
     Loopback::IPv6},
};

class Trust : public ::testing::TestWithParam<TrustCase> {
protected:
    // A skip raised in SetUp keeps the test body from running, so the body can count on the tool
    // being there.
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
    // The variable belongs to the whole process. Left set by the SystemFromEnv row, it would give
    // later tests in the same process the fixture's CA, and SystemStoreLacksTheCa would verify
    // instead of asking. TearDown also runs when an ASSERT leaves the body early.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

// Filling the settings has side effects: a CaFolder row creates a folder in `dir`, and a
// SystemFromEnv row changes the environment. The caller must keep `dir` alive until the session
// has started, because trustPath then points into it.
SslClientSettings SettingsFor(const TrustCase& c, const TlsServer& server, const TempDir& dir)
{
    SslClientSettings settings;
    settings.serverName = c.serverName;
    settings.checkServerName = c.checkServerName;
    switch (c.store) {
        case Store::CaFile:
            settings.trust = SslTrust::File;
            settings.trustPath = server.Files().caCert;
            break;
        // The braces give `why` its own scope; without them the later case labels would jump over
        // its initialisation, which does not compile.
        case Store::CaFolder: {
            std::string why;
            settings.trust = SslTrust::Directory;
            settings.trustPath = test::MakeHashedCaFolder(dir, server.Files().caCert, why);
            // ASSERT can only be used in functions returning void, so a failed helper is recorded
            // here and the settings are still returned.
            EXPECT_FALSE(settings.trustPath.empty()) << why;
            break;
        }
        // This must be in place before the session loads the system's store: OpenSSL takes the
        // variable's file instead of its built-in default certificate file.
        case Store::SystemFromEnv:
            ::setenv("SSL_CERT_FILE", server.Files().caCert.c_str(), 1);
            settings.trust = SslTrust::System;
            break;
        case Store::System:
            settings.trust = SslTrust::System;
            break;
    }
    return settings;
}

// Runs a whole session for each row. The owner's answer is always to accept, so rows with a
// failing certificate also get as far as a ready session and a data exchange; what differs is
// whether the question came and what it said.
TEST_P(Trust, DecidesWhatTheOwnerIsAsked)
{
    const TrustCase& c = GetParam();
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = c.cert, .where = c.where})) << server.Error();
    TempDir dir("tls-trust");
    SslTestClient client;
    ASSERT_TRUE(client.ssl.SetClientSettings(SettingsFor(c, server, dir)));
    CertificateData record{};
    bool filled = false;
    // Called only when the layer puts the question, so `filled` stays false for a certificate that
    // verified. Filling the record in here checks that it is available while the question is still
    // open.
    client.onVerify = [&](SslTestClient& self, int) {
        filled = self.ssl.FillCertificateData(record);
        return CERT_REPLY_ACCEPT;
    };
    // The address follows the side the server listens on, not serverName, so a row with a wrong
    // name still reaches the server.
    const char* host = c.where == Loopback::IPv6 ? "::1" : "127.0.0.1";
    ASSERT_TRUE(client.Open(server.Port(), nullptr, host)) << CLayeredSocket::GetLastSocketError();
    // A failure ends the wait too, so a broken session is reported at once with the server's log
    // and not after the full ten seconds.
    ASSERT_TRUE(RunUntil([&] { return client.Ready() || client.Failures() > 0; }, 10000))
        << server.Log();
    // Gives a second question or a late failure the chance to arrive before the counts are
    // checked.
    RunUntilIdle();

    const bool asked = c.verifyResult != 0;
    // This has to be an ASSERT: the lookup of the note below relies on the question having been
    // recorded.
    ASSERT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), asked ? 1 : 0);
    EXPECT_EQ(client.Failures(), 0);
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_INFO, SSLINFO_SESSION_READY), 1);
    if (asked) {
        // The same code reaches the owner by two routes, the notification's detail and the record,
        // and both have to agree with the row.
        EXPECT_EQ(client.notes[client.IndexOf(SSL_NOTIFY_VERIFY_CERT)].detail, c.verifyResult);
        ASSERT_TRUE(filled);
        EXPECT_EQ(record.verifyResult, c.verifyResult);
        EXPECT_STREQ(record.verifyResultText, c.reason);
    } else {
        // The record tells the same for a certificate that verified.
        ASSERT_TRUE(client.ssl.FillCertificateData(record));
        EXPECT_EQ(record.verifyResult, 0);
        EXPECT_STREQ(record.verifyResultText, "ok");
    }
    // The round trip shows that the session carries data after the decision, whether the
    // certificate verified by itself or was accepted by the owner.
    ASSERT_EQ(client.Send("ping\n", 5), 5);
    EXPECT_TRUE(RunUntil([&] { return server.Received() == "ping\n"; }, 5000));
    RunUntilIdle();
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.closes, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, Trust, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One session's trust is its own: a layer without a trust setting meets the same server after one
// that trusted its CA, and is asked as before; the shared context's store stays empty.
TEST(TrustIsolation, OneSessionsCaDoesNotReachTheNext)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::CaSigned})) << server.Error();
    SslTestClient trusting;
    SslClientSettings settings;
    settings.serverName = "localhost";
    settings.trust = SslTrust::File;
    settings.trustPath = server.Files().caCert;
    ASSERT_TRUE(trusting.ssl.SetClientSettings(settings));
    ASSERT_TRUE(trusting.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return trusting.Ready(); }, 10000)) << server.Log();
    EXPECT_EQ(trusting.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), 0);
    trusting.Close();  // s_server serves one client at a time

    // The first round has no settings at all; the second gives the same server name as the
    // trusting client but no trust. If anything that client loaded were kept, in general or under
    // that name, the question would be missing.
    for (const bool sameName : {false, true}) {
        SslTestClient plain;
        if (sameName) {
            SslClientSettings named;
            named.serverName = "localhost";
            ASSERT_TRUE(plain.ssl.SetClientSettings(named));
        }
        ASSERT_TRUE(plain.Open(server.Port()));
        ASSERT_TRUE(RunUntil([&] { return plain.Ready(); }, 10000)) << server.Log();
        ASSERT_EQ(plain.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), 1);
        // 20 is the result the table expects in SystemStoreLacksTheCa: the issuer of the server's
        // certificate is not found.
        EXPECT_EQ(plain.notes[plain.IndexOf(SSL_NOTIFY_VERIFY_CERT)].detail, 20);
        plain.Close();
    }
    // Both calls return borrowed pointers, so nothing is freed here. A count of zero shows that
    // the trusting session's CA was not added to the context that the sessions share.
    X509_STORE* shared = g_tls.SSL_CTX_get_cert_store(g_pSslContext);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(shared);
    EXPECT_EQ(sk_X509_OBJECT_num(objects), 0);
}

// The paths inside the temporary folder are not known until the test runs, so the table holds
// markers that the test replaces.
struct UnusableCase {
    const char* name;
    SslTrust trust;
    const char* path;  // "" for the test's own non-PEM file, "/dir" for the test's folder
};

void PrintTo(const UnusableCase& c, std::ostream* os)
{
    *os << c.name;
}

// There is no SetUp with a skip: the session start fails before a peer is needed, so these cases
// run without the openssl tool.
class UnusableTrust : public ::testing::TestWithParam<UnusableCase> {};

// CA certificates that cannot be loaded fail the session start once, with nothing sent.
TEST_P(UnusableTrust, FailsTheSessionStart)
{
    const UnusableCase& c = GetParam();
    TempDir dir("tls-untrusted");
    std::string path = c.path;
    // The garbage file exists and can be read but holds no PEM certificate. It serves two rows: as
    // a file without certificates, and as a file given where a folder is expected.
    if (path.empty())
        path = dir.Write("garbage.pem", "not a certificate\n");
    else if (path == "/dir")
        path = dir.Path();
    SslTestClient client;
    SslClientSettings settings;
    settings.trust = c.trust;
    settings.trustPath = path;
    // The settings are taken even with an unusable path; the error shows only when the session
    // starts.
    ASSERT_TRUE(client.ssl.SetClientSettings(settings));
    // The socket is created but never connected, and StartClientSession is called directly. That
    // is enough, because loading the CA certificates has to fail before anything would be sent.
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    EXPECT_FALSE(client.ssl.StartClientSession());
    EXPECT_EQ(client.Failures(), 1);
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_FAILURE, SSLFAIL_TRUST_UNAVAILABLE), 1);
    EXPECT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_TRACE_TEXT), 0) << "no handshake";
    // A failed start must not leave its session in the process-wide list. The check also needs
    // every earlier session in this process to be gone.
    EXPECT_EQ(g_pSessionList, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnusableTrust,
    ::testing::Values(UnusableCase{"MissingFile", SslTrust::File, "/nonexistent/ca.pem"},
                      UnusableCase{"FileWithoutCertificates", SslTrust::File, ""},
                      UnusableCase{"FolderGivenAsFile", SslTrust::File, "/dir"},
                      UnusableCase{"MissingFolder", SslTrust::Directory, "/nonexistent"},
                      UnusableCase{"FileGivenAsFolder", SslTrust::Directory, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A trust file that changes is read again for the next session.
TEST(TrustFile, ChangedContentsAreReadAgain)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::CaSigned})) << server.Error();
    TempDir dir("tls-trust-file");
    // The first content is unusable on purpose: the failing start below proves that the file was
    // read once before it changes.
    const std::string file = dir.Write("ca.pem", "not a certificate yet\n");
    SslClientSettings settings;
    settings.serverName = "localhost";
    settings.trust = SslTrust::File;
    settings.trustPath = file;
    {
        SslTestClient client;
        ASSERT_TRUE(client.ssl.SetClientSettings(settings));
        ASSERT_TRUE(client.AttachLayer(&client.ssl));
        ASSERT_TRUE(client.Create());
        EXPECT_FALSE(client.ssl.StartClientSession());
    }
    // The copy goes over the same path, so the second client uses identical settings and only the
    // file's contents differ.
    ASSERT_TRUE(test::RunProgram({"/bin/cp", server.Files().caCert, file}) == 0);
    SslTestClient client;
    ASSERT_TRUE(client.ssl.SetClientSettings(settings));
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return client.Ready() || client.Failures() > 0; }, 10000));
    // No question means the CA was taken from the new contents; a remembered result of the first
    // read would have failed the start again or led to a question.
    EXPECT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), 0);
    EXPECT_EQ(client.Failures(), 0);
}

// The record of a certificate with several DNS, IP, e-mail and URI entries: every entry in the
// certificate's order, the kind it does not describe counted, the SHA-256 digest as the openssl
// tool computes it, and the question's reason.
TEST(TrustRecord, DescribesEveryNameAndTheReason)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::ManyNames})) << server.Error();
    SslTestClient client;
    SslClientSettings settings;
    // The name matches no entry of the certificate, while its CA is trusted. The name is therefore
    // the only thing wrong, which gives exactly 62 and makes the layer call onVerify.
    settings.serverName = "nowhere.example.test";
    settings.trust = SslTrust::File;
    settings.trustPath = server.Files().caCert;
    ASSERT_TRUE(client.ssl.SetClientSettings(settings));
    CertificateData record{};
    bool filled = false;
    client.onVerify = [&](SslTestClient& self, int) {
        filled = self.ssl.FillCertificateData(record);
        // Rejecting ends the session with a failure, which is what the wait below looks for. The
        // record is a local of the test, so it can still be read afterwards.
        return CERT_REPLY_REJECT;
    };
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return client.Failures() > 0; }, 10000)) << server.Log();
    ASSERT_TRUE(filled);
    EXPECT_EQ(record.verifyResult, 62);
    EXPECT_STREQ(record.verifyResultText, "hostname mismatch");
    const std::string sha256 = test::CertificateSha256(server.Files().cert);
    // The size is checked first because exactly 32 raw bytes are taken from the record. Digests
    // may contain zero bytes, so they are compared as strings with a length and not with STREQ.
    ASSERT_EQ(sha256.size(), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.sha256Fingerprint), 32), sha256);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.sha1Fingerprint), 20),
              test::CertificateSha1(server.Files().cert));

    // The wildcard DNS entry comes after the e-mail and URI entries, so a record that grouped the
    // names by kind would fail here.
    const std::pair<int, const char*> want[] = {
        {CERT_ALT_NAME_DNS, "localhost"},
        {CERT_ALT_NAME_DNS, "alt.example.test"},
        {CERT_ALT_NAME_IP, "127.0.0.1"},
        {CERT_ALT_NAME_IP, "::1"},
        {CERT_ALT_NAME_EMAIL, "tls-lab@example.invalid"},
        {CERT_ALT_NAME_URI, "https://lab.example.invalid/"},
        {CERT_ALT_NAME_DNS, "*.wild.example.test"},
    };
    // Seven described entries and one omitted make eight in the certificate. The loop indexes by
    // this count, hence the ASSERT.
    ASSERT_EQ(record.subjectAltNameCount, 7);
    EXPECT_EQ(record.subjectAltNamesOmitted, 1) << "the RID";
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(record.subjectAltNames[i].type, want[i].first) << i;
        EXPECT_STREQ(record.subjectAltNames[i].value, want[i].second) << i;
        // The length leaves out the terminating zero: "localhost" gives 9.
        EXPECT_EQ(record.subjectAltNames[i].length, static_cast<int>(std::strlen(want[i].second)));
    }
    EXPECT_EQ(record.subjectAltNames[7].type, 0) << "the rest stays zero";
    // The fields before stay as they were.
    EXPECT_STREQ(record.subject.commonName, "localhost");
    EXPECT_STREQ(record.issuer.commonName, "Lab Peers Test CA");
    EXPECT_EQ(record.notificationId != 0, true);
}

}  // namespace
}  // namespace tavrel
