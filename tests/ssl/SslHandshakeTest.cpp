// Handshakes against real `openssl s_server` processes with the fixture's certificates: the
// certificate decision (accept, defer, refuse), its texts and their order, CertificateData of a
// real certificate, a server that talks first, failures with alerts, and a 256-byte pair.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ssl/TlsLibrary.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::CertKind;
using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TlsServer;

// Puts a PEM certificate into the shared context's trust store (the layer itself loads none).
bool Trust(const std::string& pemFile)
{
    // Without a shared context there is no store to add to, so this reports failure instead of
    // handing a null pointer to the library. The table test calls Trust after Open.
    if (g_pSslContext == nullptr)
        return false;
    FILE* file = std::fopen(pemFile.c_str(), "r");
    if (file == nullptr)
        return false;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr)
        return false;
    // The store takes its own reference to the certificate, so the one read from the file is freed
    // below whether or not the add worked. The store itself belongs to the context and is not
    // freed here.
    const int ok = X509_STORE_add_cert(g_tls.SSL_CTX_get_cert_store(g_pSslContext), cert);
    X509_free(cert);
    return ok == 1;
}

// The two "Now" values are returned straight from onVerify. The two "Defer" values make onVerify
// return CERT_REPLY_DEFER, and the test gives the real answer afterwards through
// ReplyToNotification.
enum class Answer { AcceptNow, DeferAccept, DeferRefuse, RefuseNow };

struct HandshakeCase {
    const char* name;
    CertKind cert;
    // Adds the CA from the server's own files to the trust store before the handshake is pumped.
    bool trustCa;
    // Any other value is also the detail expected in the SSL_NOTIFY_VERIFY_CERT note.
    long verifyResult;  // 0: verified, the owner is not asked
    Answer answer;
    const char* keyText;  // the summary's end
};

// Rows that end in a refusal leave keyText empty, because the test returns before it looks at the
// summary. CaSignedTrustedIsNotAsked carries RefuseNow although the callback must not run: if it
// did run, the session would be refused and the row would fail.
const HandshakeCase kHandshakes[] = {
    {"SelfSignedAcceptNow", CertKind::RsaFullSubject, false, 18, Answer::AcceptNow,
     ", 2048 bit RSA"},
    {"SelfSignedDeferThenAccept", CertKind::RsaFullSubject, false, 18, Answer::DeferAccept,
     ", 2048 bit RSA"},
    {"SelfSignedDeferThenRefuse", CertKind::RsaFullSubject, false, 18, Answer::DeferRefuse, ""},
    {"SelfSignedRefuseNow", CertKind::RsaFullSubject, false, 18, Answer::RefuseNow, ""},
    {"CaSignedUntrusted", CertKind::CaSigned, false, 20, Answer::AcceptNow, ", 2048 bit RSA"},
    {"CaSignedTrustedIsNotAsked", CertKind::CaSigned, true, 0, Answer::RefuseNow, ", 2048 bit RSA"},
    {"Expired", CertKind::Expired, true, 10, Answer::AcceptNow, ", 2048 bit RSA"},
    {"NotYetValid", CertKind::NotYetValid, true, 9, Answer::AcceptNow, ", 2048 bit RSA"},
    {"EcKeyHasNoKeyText", CertKind::Ec, false, 18, Answer::AcceptNow, ", "},
    {"ValidUntil2054", CertKind::Until2054, false, 18, Answer::AcceptNow, ", 2048 bit RSA"},
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {
protected:
    // Skipping in SetUp keeps the test body from running, so no row tries to start a server that
    // is not installed.
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
};

// Tells whether the session should become usable in the end, no matter when the answer comes. It
// says nothing about rows where the owner is not asked.
bool Accepts(Answer a)
{
    return a == Answer::AcceptNow || a == Answer::DeferAccept;
}
// Tells whether onVerify leaves the question open. DeferAccept satisfies both helpers, DeferRefuse
// this one alone.
bool Defers(Answer a)
{
    return a == Answer::DeferAccept || a == Answer::DeferRefuse;
}

// Runs one row: pump until the session is ready, has failed or asks about the certificate, answer
// a deferred question, then check either the refused outcome or the accepted one with its texts
// and a line of data.
TEST_P(Handshake, DecisionTextsAndData)
{
    const HandshakeCase& c = GetParam();
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = c.cert})) << server.Error();

    SslTestClient client;
    // Lives outside the callback because its notificationId is needed for the deferred reply, long
    // after onVerify has returned.
    CertificateData record{};
    bool filled = false;
    // The record is filled before any answer is given, while the session is still waiting for its
    // decision. The result code passed in is ignored here and checked later through the notes.
    client.onVerify = [&](SslTestClient& self, int) {
        filled = self.ssl.FillCertificateData(record);
        if (c.answer == Answer::AcceptNow)
            return CERT_REPLY_ACCEPT;
        if (c.answer == Answer::RefuseNow)
            return CERT_REPLY_REJECT;
        return CERT_REPLY_DEFER;
    };
    ASSERT_TRUE(client.Open(server.Port())) << CLayeredSocket::GetLastSocketError();
    // The CA goes in between Open and the first pumping of events. That is early enough for the
    // verification, as the trusted row shows by expecting no question.
    if (c.trustCa) {
        ASSERT_TRUE(Trust(server.Files().caCert));
    }

    const bool asked = c.verifyResult != 0;
    // The third condition is for the deferred rows: with the decision open, neither Ready nor a
    // failure comes, and the wait would run into its limit.
    ASSERT_TRUE(RunUntil(
        [&] {
            return client.Ready() || client.Failures() > 0 ||
                   client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT) > 0;
        },
        10000))
        << server.Log();
    // Lets everything still pending arrive, so that a repeated question would show in the count.
    // The assertion on that count also guards the lookup below, whose result is used directly as
    // an index into notes.
    RunUntilIdle();
    ASSERT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), asked ? 1 : 0);
    if (asked) {
        EXPECT_EQ(client.notes[client.IndexOf(SSL_NOTIFY_VERIFY_CERT)].detail, c.verifyResult);
        ASSERT_TRUE(filled);
    }

    if (Defers(c.answer)) {
        // Outstanding: nothing ready, sending refused for now.
        EXPECT_FALSE(client.Ready());
        // WSAEWOULDBLOCK tells the caller to try again later, unlike the WSAECONNABORTED seen
        // after a refusal. This refused Send is what earns the single send notification expected
        // at the end of the accepted path.
        EXPECT_EQ(client.Send("ping\n", 5), -1);
        EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
        client.ssl.ReplyToNotification(record.notificationId, SSL_NOTIFY_VERIFY_CERT,
                                       c.answer == Answer::DeferAccept);
        RunUntilIdle();
    }

    // For the trusted row verifyResult is 0, so asked is false and accepted is true in spite of
    // its RefuseNow. For SelfSignedDeferThenRefuse asked is true and Accepts is false, so the
    // refused branch below runs.
    const bool accepted = !asked || Accepts(c.answer);
    EXPECT_EQ(client.Ready(), accepted);
    // The connect is reported once and without error even in refused rows; a refusal shows up as a
    // layer notification, not as a connect error.
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.lastConnectError, 0);
    // This server sends no application data, so whatever TLS traffic arrives must not surface as a
    // receive notification.
    EXPECT_EQ(client.receives, 0);
    EXPECT_EQ(client.closes, 0);
    if (!accepted) {
        EXPECT_EQ(client.Failures(), 1);
        EXPECT_EQ(client.CountStatus(SSL_NOTIFY_FAILURE, SSLFAIL_CERT_REFUSED), 1);
        EXPECT_EQ(client.Summary(), "");
        // Refused later: the layer closed itself; refused at once: it simply stays failed.
        EXPECT_EQ(client.ssl.GetState(),
                  c.answer == Answer::DeferRefuse ? LAYER_CLOSED : LAYER_CONNECTED);
        EXPECT_EQ(client.Send("x", 1), -1);
        EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNABORTED);
        // In the DeferRefuse row a sender was turned away with WSAEWOULDBLOCK earlier. It must not
        // be told to go on, since the session will not carry its data.
        EXPECT_EQ(client.sends, 0);
        return;
    }

    // Trace texts first, then the summary, then the session is ready.
    EXPECT_EQ(client.Failures(), 0);
    // Despite its name, this is the position of a trace text, checked below for its "SSL_connect:"
    // start. The summary's own position is summaryIndex.
    const int summary = client.IndexOf(SSL_NOTIFY_TRACE_TEXT, -1);
    const int ready = client.IndexOf(SSL_NOTIFY_INFO, SSLINFO_SESSION_READY);
    const std::string text = client.Summary();
    ASSERT_NE(text, "");
    // rfind with position 0 can match at the very start alone, so a result of 0 means "starts
    // with".
    EXPECT_EQ(text.rfind("Using TLSv1.3, cipher TLSv1.3: TLS_", 0), 0u) << text;
    // The size is compared first because the subtraction is unsigned: with a text shorter than
    // keyText it would wrap around, and compare would throw. For ", 2048 bit RSA" the last 14
    // characters are compared.
    EXPECT_TRUE(text.size() >= std::strlen(c.keyText) &&
                text.compare(text.size() - std::strlen(c.keyText), std::string::npos, c.keyText) ==
                    0)
        << text;
    EXPECT_EQ(client.notes[static_cast<std::size_t>(summary)].text.rfind("SSL_connect:", 0), 0u);
    // Finds the summary by its text. Without a match the index stays -1 and the order check below
    // fails.
    int summaryIndex = -1;
    for (std::size_t i = 0; i < client.notes.size(); ++i) {
        if (client.notes[i].text == text)
            summaryIndex = static_cast<int>(i);
    }
    EXPECT_LT(summary, summaryIndex);
    // Nothing may come between the two: with the summary at position 7, the ready note has to be
    // at 8.
    EXPECT_EQ(summaryIndex + 1, ready);
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_INFO, SSLINFO_SESSION_READY), 1);
    // The sender refused while the decision was outstanding heard once that it may go on.
    EXPECT_EQ(client.sends, Defers(c.answer) ? 1 : 0);

    ASSERT_EQ(client.Send("ping\n", 5), 5);
    EXPECT_TRUE(RunUntil([&] { return server.Received() == "ping\n"; }, 5000)) << server.Received();
    RunUntilIdle();
    EXPECT_EQ(client.receives, 0);
    // A date with a two-digit year cannot express this one: 54 would be read as 1954.
    if (c.cert == CertKind::Until2054) {
        EXPECT_EQ(record.notAfter.year, 2054);  // a GeneralizedTime, read with its own century
    }
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Certificates, Handshake, ::testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeRecord, DescribesTheFullSubject)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject})) << server.Error();
    SslTestClient client;
    CertificateData record{};
    bool filled = false;
    client.onVerify = [&](SslTestClient& self, int) {
        filled = self.ssl.FillCertificateData(record);
        return CERT_REPLY_ACCEPT;
    };
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 10000)) << server.Log();
    ASSERT_TRUE(filled);
    // The certificate is self-signed, so subject and issuer must give the same fields.
    for (const CertificateNameFields* name : {&record.subject, &record.issuer}) {
        EXPECT_STREQ(name->countryName, "NO");
        EXPECT_STREQ(name->stateOrProvinceName, "Oslo");
        EXPECT_STREQ(name->localityName, "Oslo");
        EXPECT_STREQ(name->organizationName, "Lab Peers AS");
        EXPECT_STREQ(name->organizationalUnitName, "Certificates");  // the second of two
        EXPECT_STREQ(name->commonName, "localhost");
        EXPECT_STREQ(name->emailAddress, "tls-lab@example.invalid");
        EXPECT_STREQ(name->otherAttributes, "serialNumber=LAB-0001;title=Test Server;");
    }
    // Only the year numbers are subtracted, so 2025 to 2026 gives 1 whatever the months are.
    EXPECT_EQ(record.notAfter.year - record.notBefore.year, 1);
    EXPECT_GE(record.notBefore.year, 2024);
    const std::string sha1 = test::CertificateSha1(server.Files().cert);
    ASSERT_EQ(sha1.size(), 20u);
    // The length is given explicitly because a digest may contain zero bytes, which would
    // otherwise end the string early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.sha1Fingerprint), 20), sha1);
    // After the session is gone there is nothing to describe.
    client.Close();
    EXPECT_FALSE(client.ssl.FillCertificateData(record));
}

// A server that talks first while the decision is outstanding: its data is announced only after
// acceptance, and none of it is lost.
TEST(HandshakeTalkFirst, DataWaitsForTheDecision)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    const std::string greeting = "hello over tls\r\n";
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject, .greeting = greeting}))
        << server.Error();
    SslTestClient client;
    CertificateData record{};
    client.onVerify = [&](SslTestClient& self, int) {
        self.ssl.FillCertificateData(record);
        return CERT_REPLY_DEFER;
    };
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(
        RunUntil([&] { return client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT); }, 10000));
    RunUntilIdle(300);  // the greeting arrives meanwhile
    EXPECT_EQ(client.receives, 0);
    char buffer[64];
    // The error says "not yet", not "failed": the held data must stay available for the time after
    // acceptance.
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);

    // Answers that do not fit are dropped: another id, another code.
    client.ssl.ReplyToNotification(record.notificationId + 1, SSL_NOTIFY_VERIFY_CERT, TRUE);
    // Both misfit answers say TRUE, so a wrong match would show at once as a ready session or an
    // announced greeting.
    client.ssl.ReplyToNotification(record.notificationId, SSL_NOTIFY_ALERT_TEXT, TRUE);
    RunUntilIdle();
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.receives, 0);

    client.ssl.ReplyToNotification(record.notificationId, SSL_NOTIFY_VERIFY_CERT, TRUE);
    EXPECT_TRUE(RunUntil([&] { return client.received == greeting; }, 5000)) << client.received;
    RunUntilIdle();
    EXPECT_TRUE(client.Ready());
    EXPECT_EQ(client.received, greeting);
    // One notification covers all 16 bytes of the greeting, as the client reads on until the layer
    // would block.
    EXPECT_EQ(client.receives, 1);
    EXPECT_EQ(client.lastReceiveError, win::WSAEWOULDBLOCK);
    // A second answer changes nothing.
    client.ssl.ReplyToNotification(record.notificationId, SSL_NOTIFY_VERIFY_CERT, FALSE);
    RunUntilIdle();
    // The second answer was FALSE, so had it been taken, a failure would be counted here.
    EXPECT_EQ(client.Failures(), 0);
    EXPECT_EQ(client.ssl.GetState(), LAYER_CONNECTED);
}

// A late answer meant for an earlier connection never decides a new one.
TEST(HandshakeIds, LateAnswerForAnotherConnectionIsIgnored)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject})) << server.Error();
    // Declared outside the block so that the id outlives the first client, which is destroyed with
    // its question still unanswered.
    CertificateData earlier{};
    {
        SslTestClient first;
        first.onVerify = [&](SslTestClient& self, int) {
            self.ssl.FillCertificateData(earlier);
            return CERT_REPLY_DEFER;
        };
        ASSERT_TRUE(first.Open(server.Port()));
        ASSERT_TRUE(RunUntil(
            [&] { return first.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT); }, 10000));
    }
    TlsServer second;
    ASSERT_TRUE(second.Start({.cert = CertKind::RsaFullSubject})) << second.Error();
    SslTestClient client;
    CertificateData current{};
    client.onVerify = [&](SslTestClient& self, int) {
        self.ssl.FillCertificateData(current);
        return CERT_REPLY_DEFER;
    };
    ASSERT_TRUE(client.Open(second.Port()));
    ASSERT_TRUE(
        RunUntil([&] { return client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT); }, 10000));
    // The whole protection rests on this: with equal ids the late TRUE would accept the new
    // connection's certificate.
    EXPECT_NE(earlier.notificationId, current.notificationId);
    client.ssl.ReplyToNotification(earlier.notificationId, SSL_NOTIFY_VERIFY_CERT, TRUE);
    RunUntilIdle();
    EXPECT_FALSE(client.Ready());
    client.ssl.ReplyToNotification(current.notificationId, SSL_NOTIFY_VERIFY_CERT, TRUE);
    EXPECT_TRUE(RunUntil([&] { return client.Ready(); }, 5000));
}

// The owner may close the socket from inside the certificate decision.
TEST(HandshakeClose, OwnerClosesWhileDeciding)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject})) << server.Error();
    SslTestClient client;
    client.onVerify = [&](SslTestClient& self, int) {
        self.Close();
        // The answer comes from a callback whose socket is already closed, so this ACCEPT must not
        // bring the session back.
        return CERT_REPLY_ACCEPT;
    };
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(
        RunUntil([&] { return client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT); }, 10000));
    RunUntilIdle();
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.ssl.GetState(), LAYER_NOTSOCK);
    // The closed session has to be out of the global list. This can be checked against null
    // because no other client is alive in this test.
    EXPECT_EQ(g_pSessionList, nullptr);
    char buffer[8];
    EXPECT_EQ(client.ssl.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAENOTSOCK);
}

// A renegotiated handshake (TLS 1.2) runs the certificate decision again, under the same id.
TEST(HandshakeRenegotiation, DecidesAgainUnderTheSameId)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    // Renegotiation does not exist in TLS 1.3, hence the fixed version. Quiet mode is off because
    // s_server obeys typed commands such as "r" only then.
    ASSERT_TRUE(
        server.Start({.cert = CertKind::RsaFullSubject, .extraArgs = {"-tls1_2"}, .quiet = false}))
        << server.Error();
    SslTestClient client;
    std::vector<int> ids;
    client.onVerify = [&](SslTestClient& self, int) {
        CertificateData record{};
        if (self.ssl.FillCertificateData(record))
            ids.push_back(record.notificationId);
        return CERT_REPLY_ACCEPT;
    };
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 10000)) << server.Log();
    EXPECT_NE(client.Summary().find("Using TLSv1.2"), std::string::npos) << client.Summary();
    ASSERT_TRUE(server.Say("r\n"));
    EXPECT_TRUE(RunUntil([&] { return ids.size() == 2; }, 10000)) << server.Received();
    RunUntilIdle();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    // Each completed handshake announces a ready session, so the renegotiation adds a second note.
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_INFO, SSLINFO_SESSION_READY), 2);
    EXPECT_EQ(client.Failures(), 0);
    ASSERT_EQ(client.Send("after\n", 6), 6);
    // Searches instead of comparing, because without quiet mode the server's output holds more
    // than the received data.
    EXPECT_TRUE(
        RunUntil([&] { return server.Received().find("after\n") != std::string::npos; }, 5000));
}

// A session started on a connection that is already up gets going by itself.
TEST(HandshakeLateStart, StartAfterTheConnection)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::Ec, .greeting = "late\n"})) << server.Error();
    SslTestClient client;
    // The connection is built step by step here, so that the session can be started separately
    // once the connection is up.
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    const BOOL ok = client.Connect("127.0.0.1", server.Port());
    // A non-blocking connect may report failure with WSAEWOULDBLOCK while it is still in progress,
    // which is fine here.
    ASSERT_TRUE(ok || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
    // Waits for the plain connection's own write notification as well. Once that is used up, the
    // session cannot count on another one to set its first message going.
    ASSERT_TRUE(RunUntil([&] { return client.connects == 1 && client.sends == 1; }, 5000));
    ASSERT_TRUE(client.ssl.StartClientSession());
    EXPECT_TRUE(RunUntil([&] { return client.received == "late\n"; }, 10000));
    RunUntilIdle();
    EXPECT_TRUE(client.Ready());
    EXPECT_EQ(client.sends, 1) << "no write notification passes up while the session is active";
    EXPECT_EQ(client.Failures(), 0);
}

// A flight larger than the pair still completes the handshake: 256 bytes each way.
TEST(HandshakeSmallPair, CompletesAndCarriesData)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject, .greeting = "welcome\n"}))
        << server.Error();
    SslTestClient client;
    // Set before Open so that it applies to the session started for this connection.
    client.ssl.SetBioPairSize(256);
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 10000)) << server.Log();
    EXPECT_TRUE(RunUntil([&] { return client.received == "welcome\n"; }, 5000));
    const std::string line(1000, 'z');  // several records' worth of pair
    int sent = -1;
    // Send may be refused while earlier output still drains through the small pair, so it is
    // repeated until it takes something. With 256 bytes at a time, 1000 bytes need at least four
    // fillings, as three hold just 768.
    ASSERT_TRUE(RunUntil(
        [&] {
            sent = client.Send(line.data(), static_cast<int>(line.size()));
            return sent > 0;
        },
        5000));
    EXPECT_EQ(sent, 1000);
    // Exact equality also shows that the repeated attempts did not send any part twice.
    EXPECT_TRUE(RunUntil([&] { return server.Received() == line; }, 5000));
    RunUntilIdle();
    EXPECT_EQ(client.Failures(), 0);
}

struct FailureCase {
    const char* name;
    bool scripted;  // a peer that answers with a malformed ServerHello
    // "read" stands for an alert received from the peer, "write" for one the client sends itself.
    const char* alertPrefix;
};

const FailureCase kHandshakeFailures[] = {
    // The server offers only a suite the client lacks and says so with an alert.
    {"AlertFromServer", false, "SSL3 alert read:fatal:"},
    {"AlertFromClient", true, "SSL3 alert write:fatal:"},
};

// Has no SetUp check, because the scripted row runs without openssl; the other row checks for it
// in the test body.
class HandshakeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HandshakeFailure, AlertTextAndOneFailure)
{
    const FailureCase& c = GetParam();
    // Both peers are held outside the branches, so whichever one is created stays alive until the
    // test ends.
    std::unique_ptr<TlsServer> server;
    std::unique_ptr<test::ScriptedPeer> peer;
    std::uint16_t port = 0;
    if (c.scripted) {
        using P = test::ScriptedPeer;
        // The explicit length of 9 is needed because the message contains zero bytes: built from
        // the literal alone, the string would stop after three.
        peer = std::make_unique<P>(std::vector<P::Step>{
            // A handshake record whose ServerHello is empty: the client answers with an alert.
            P::ExpectAny(5), P::Send(std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9)),
            P::Stall()});
        port = peer->Port();
    } else {
        TAVREL_SKIP_UNLESS_INSTALLED("openssl");
        server = std::make_unique<TlsServer>();
        ASSERT_TRUE(
            server->Start({.cert = CertKind::RsaFullSubject,
                           .extraArgs = {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"}}))
            << server->Error();
        port = server->Port();
    }
    SslTestClient client;
    ASSERT_TRUE(client.Open(port));
    ASSERT_TRUE(RunUntil([&] { return client.Failures() > 0; }, 10000));
    RunUntilIdle();
    EXPECT_EQ(client.Failures(), 1);
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_FAILURE, SSLFAIL_HANDSHAKE), 1);
    const int alert = client.IndexOf(SSL_NOTIFY_ALERT_TEXT);
    // Guards the index used next, as a missing alert text would give a negative position.
    ASSERT_GE(alert, 0);
    EXPECT_EQ(client.notes[static_cast<std::size_t>(alert)].text.rfind(c.alertPrefix, 0), 0u)
        << client.notes[static_cast<std::size_t>(alert)].text;
    // Both failures happen before a certificate is up for decision, so the owner must not be
    // asked.
    EXPECT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT), 0);
    EXPECT_FALSE(client.Ready());
    // A failed handshake closes the layer, whereas a certificate refused at once leaves it in
    // LAYER_CONNECTED.
    EXPECT_EQ(client.ssl.GetState(), LAYER_CLOSED);
    EXPECT_EQ(client.Send("x", 1), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNABORTED);
    char buffer[8];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNABORTED);
}

INSTANTIATE_TEST_SUITE_P(Table, HandshakeFailure, ::testing::ValuesIn(kHandshakeFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
