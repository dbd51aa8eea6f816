// Sessions resumed for the next connection to the same server, against real `openssl s_server`
// processes: only a session whose certificate verified with no question is kept, only for the
// same destination, server name and trust settings, and never when resumption is turned off.
// A certificate the owner was asked about is asked about again on every connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssl/TlsLibrary.h"
#include "ssl/TlsSessionCache.h"
#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::CertKind;
using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TempDir;
using test::TlsServer;

const char* const kGreeting = "hello\n";

// What the second connection changes against the first.
enum class Change { Nothing, NoTrust, ResumptionOff, NoDestination, ServerName, Port, Folder };

struct ResumeCase {
    const char* name;
    Change change;
    bool trusted;  // the first connection's certificate verifies
    bool resumed;  // the second connection resumes the first's session
    std::vector<std::string> extraArgs = {};
};

void PrintTo(const ResumeCase& c, std::ostream* os)
{
    *os << c.name;
}

const ResumeCase kCases[] = {
    {"VerifiedSessionIsResumed", Change::Nothing, true, true},
    {"VerifiedTls12SessionIsResumed", Change::Nothing, true, true, {"-tls1_2"}},
    // Accepted by the owner, not verified: the next connection asks again.
    {"AskedSessionIsNotKept", Change::Nothing, false, false},
    {"AskedTls12SessionIsNotKept", Change::Nothing, false, false, {"-tls1_2"}},
    {"ResumptionTurnedOff", Change::ResumptionOff, true, false},
    {"WithoutADestination", Change::NoDestination, true, false},
    {"OtherServerName", Change::ServerName, true, false},
    {"OtherPort", Change::Port, true, false},
    {"OtherTrustSetting", Change::Folder, true, false},
    {"SecondWithoutTrust", Change::NoTrust, true, false},
};

class Resumption : public ::testing::TestWithParam<ResumeCase> {
protected:
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
};

// One connection to the end of the greeting (the session tickets come before it), then closed.
// The first greeting waits in s_server's input from the start; every later one is written once
// the handshake is done, when s_server has surely finished with the connection before.
struct Outcome {
    bool greeted = false;
    bool resumed = false;
    int questions = 0;
    int failures = 0;
};

Outcome Connect(TlsServer& server, const SslClientSettings& settings, bool greet)
{
    SslTestClient client;
    EXPECT_TRUE(client.ssl.SetClientSettings(settings));
    EXPECT_TRUE(client.Open(server.Port()));
    if (greet) {
        EXPECT_TRUE(RunUntil([&] { return client.Ready(); }, 10000));
        EXPECT_TRUE(server.Say(kGreeting));
    }
    Outcome outcome;
    outcome.greeted = RunUntil([&] { return client.received == kGreeting; }, 10000);
    outcome.resumed = client.ssl.IsSessionResumed();
    outcome.questions = client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT);
    outcome.failures = client.Failures();
    EXPECT_TRUE(client.Ready());
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_INFO, SSLINFO_SESSION_READY), 1);
    EXPECT_EQ(client.Summary().rfind("Using TLSv1.", 0), 0u) << client.Summary();
    return outcome;
}

TEST_P(Resumption, OnlyWhatVerifiedForTheSameDestination)
{
    const ResumeCase& c = GetParam();
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = c.trusted ? CertKind::CaSigned : CertKind::RsaFullSubject,
                              .greeting = kGreeting,
                              .extraArgs = c.extraArgs}))
        << server.Error();
    SslClientSettings first;
    first.serverName = "localhost";
    // The fixture's CA, or the system's store that lacks the self-signed certificate.
    first.trust = c.trusted ? SslTrust::File : SslTrust::System;
    first.trustPath = c.trusted ? server.Files().caCert : "";
    first.destinationHost = "127.0.0.1";
    first.destinationPort = server.Port();
    const Outcome one = Connect(server, first, false);
    ASSERT_TRUE(one.greeted) << server.Log();
    EXPECT_FALSE(one.resumed);
    EXPECT_EQ(one.questions, c.trusted ? 0 : 1);

    SslClientSettings second = first;
    TempDir dir("tls-resume");
    std::string why;
    switch (c.change) {
        case Change::Nothing:
            break;
        case Change::NoTrust:
            second.trust = SslTrust::None;
            break;
        case Change::ResumptionOff:
            second.resumeSessions = false;
            break;
        case Change::NoDestination:
            second.destinationHost = "";
            break;
        case Change::ServerName:
            second.serverName = "127.0.0.1";
            break;
        case Change::Port:
            second.destinationPort = server.Port() + 1;  // the same server, another destination
            break;
        case Change::Folder:
            second.trust = SslTrust::Directory;
            second.trustPath = test::MakeHashedCaFolder(dir, server.Files().caCert, why);
            ASSERT_FALSE(second.trustPath.empty()) << why;
            break;
    }
    const Outcome two = Connect(server, second, true);
    ASSERT_TRUE(two.greeted) << server.Log();
    EXPECT_EQ(two.resumed, c.resumed);
    EXPECT_EQ(two.failures, 0);
    const bool asked = !c.trusted || c.change == Change::NoTrust;
    EXPECT_EQ(two.questions, asked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Resumption, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A trust file whose contents changed is read again, and what verified under the old contents is
// not resumed under the new.
TEST(ResumptionTrust, ChangedTrustFileStartsAfresh)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::CaSigned, .greeting = kGreeting}))
        << server.Error();
    TempDir dir("tls-resume-file");
    const std::string file = dir.File("ca.pem");
    ASSERT_EQ(test::RunProgram({"/bin/cp", server.Files().caCert, file}), 0);
    SslClientSettings settings;
    settings.serverName = "localhost";
    settings.trust = SslTrust::File;
    settings.trustPath = file;
    settings.destinationHost = "127.0.0.1";
    settings.destinationPort = server.Port();
    ASSERT_TRUE(Connect(server, settings, false).greeted);
    // The same certificate twice: other contents, the same CA.
    ASSERT_EQ(test::RunProgram(
                  {"/bin/sh", "-c", "cat '" + server.Files().caCert + "' >> '" + file + "'"}),
              0);
    const Outcome second = Connect(server, settings, true);
    ASSERT_TRUE(second.greeted);
    EXPECT_FALSE(second.resumed);
    EXPECT_EQ(second.questions, 0);
    EXPECT_TRUE(Connect(server, settings, true).resumed) << "kept again under the new contents";
}

// The kept sessions on their own: bounded, the oldest going first; a TLS 1.3 session handed out
// once, an older protocol's as a copy each time.
class KeptSessions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(AcquireTlsLibrary(), TlsLoadResult::Loaded); }
    void TearDown() override { ReleaseTlsLibraryReference(); }

    static SSL_SESSION* Session(int version)
    {
        SSL_SESSION* session = SSL_SESSION_new();
        SSL_SESSION_set_protocol_version(session, version);
        return session;
    }
};

TEST_F(KeptSessions, Tls13SessionIsHandedOutOnce)
{
    SSL_SESSION* kept = Session(TLS1_3_VERSION);
    KeepSession("a", kept);
    EXPECT_EQ(TakeKeptSession("b"), nullptr);
    SSL_SESSION* taken = TakeKeptSession("a");
    EXPECT_EQ(taken, kept);
    EXPECT_EQ(TakeKeptSession("a"), nullptr);
    SSL_SESSION_free(taken);
}

TEST_F(KeptSessions, Tls12SessionStaysAndEachTakerGetsACopy)
{
    SSL_SESSION* kept = Session(TLS1_2_VERSION);
    KeepSession("a", kept);
    SSL_SESSION* first = TakeKeptSession("a");
    SSL_SESSION* second = TakeKeptSession("a");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, kept);
    EXPECT_NE(first, second);
    EXPECT_EQ(KeptSessionCount(), 1u);
    SSL_SESSION_free(first);
    SSL_SESSION_free(second);
}

TEST_F(KeptSessions, NewerReplacesOlderAndTheOldestGoesFirst)
{
    KeepSession("a", Session(TLS1_3_VERSION));
    SSL_SESSION* newer = Session(TLS1_3_VERSION);
    KeepSession("a", newer);
    EXPECT_EQ(KeptSessionCount(), 1u);
    for (std::size_t i = 1; i < MAX_KEPT_SESSIONS + 1; ++i)
        KeepSession("key " + std::to_string(i), Session(TLS1_3_VERSION));
    EXPECT_EQ(KeptSessionCount(), MAX_KEPT_SESSIONS);
    EXPECT_EQ(TakeKeptSession("a"), nullptr) << "the oldest went";
    SSL_SESSION* last = TakeKeptSession("key " + std::to_string(MAX_KEPT_SESSIONS));
    EXPECT_NE(last, nullptr);
    SSL_SESSION_free(last);
    ForgetKeptSession("key 1");
    EXPECT_EQ(KeptSessionCount(), MAX_KEPT_SESSIONS - 2);
    // What is left goes with the binding.
    EXPECT_FALSE(UnloadIdleTlsLibrary()) << "the fixture holds a reference";
}

}  // namespace
}  // namespace tavrel
