// The TLS settings of a chain applied against real `openssl s_server` processes: the server name
// (sent and checked), the trust setting, a pinned SHA-256 fingerprint, and what the certificate
// question then carries (the reason in OpenSSL's words, the SHA-256 fingerprint).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "tavrel/Chain.h"
#include "tests/entry/EntryRecorder.h"
#include "tests/peers/GreetingServer.h"
#include "tests/peers/TlsPeers.h"

namespace tavrel::test {
namespace {

using Answer = EntryRecorder::Answer;

// The name for which a server with a CA-issued certificate is given a second one. The
// SentNameChoosesTheCertificate row sends it and expects that certificate's subject.
constexpr const char* kSniName = "sni.example.test";

// Writes upper-case digits: the bytes 0xAB 0xCD give "AB:CD" with colons and "ABCD" without. A
// plain char may be negative from 0x80 up, so both lookups cast to unsigned char first to keep the
// index within 0 to 15.
std::string Hex(const std::string& raw, bool colons)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (colons && i > 0)
            text += ':';
        text += kHex[static_cast<unsigned char>(raw[i]) >> 4];
        text += kHex[static_cast<unsigned char>(raw[i]) & 0x0F];
    }
    return text;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// How the row's pin is written: not at all, the server's own fingerprint in one of two spellings,
// or a well-formed fingerprint of some other certificate.
enum class Pin { None, ThisCertificate, ThisInLowerCaseWithoutColons, Another };

struct SettingsCase {
    const char* name;
    CertKind cert;
    const char* serverName;
    Trust trust;
    bool checkHostName;
    Pin pin;
    bool acceptAny;
    // Chosen so that a wrong question shows: rows that should connect unasked would reject it, and
    // rows whose pin must refuse would accept it.
    Answer answer;
    Events events;
    // Zero means that no question is expected, and the checks on reason, subject and fingerprint
    // are then skipped.
    int verifyResult;     // of the question, when one is asked
    const char* reason;   // OpenSSL's words for it
    const char* subject;  // part of the subject the question shows
    // A printf format with one %d for the server's port, which is known only at run time. An empty
    // string skips the check.
    const char* message;  // the error's message, when the attempt fails
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its output in
// place of the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

// These lists have to stay above kCases. The rows copy them during static initialization, which
// runs in order of definition within a file, so a list defined further down would still be
// unconstructed.
const Events kConnected{"connected", "data"};
const Events kAskedAndConnected{"certificate", "connected", "data"};
const Events kAskedAndRefused{"certificate", "error CertificateRejected 10053"};
const Events kRefused{"error CertificateRejected 10053"};

const SettingsCase kCases[] = {
    {"CaFileAndRightName", CertKind::CaSigned, "localhost", Trust::File, true, Pin::None, false,
     Answer::RejectNow, kConnected, 0, "", "", ""},
    {"DestinationAddressIsTheName", CertKind::CaSigned, "", Trust::File, true, Pin::None, false,
     Answer::RejectNow, kConnected, 0, "", "", ""},
    {"WrongNameIsAsked", CertKind::CaSigned, "other.example.test", Trust::File, true, Pin::None,
     false, Answer::RejectNow, kAskedAndRefused, 62, "hostname mismatch", "CN=localhost",
     "certificate of 127.0.0.1 port %d not trusted (verify result 62)"},
    {"WrongNameUnchecked", CertKind::CaSigned, "other.example.test", Trust::File, false, Pin::None,
     false, Answer::RejectNow, kConnected, 0, "", "", ""},
    {"SystemStoreLacksTheCa", CertKind::CaSigned, "localhost", Trust::System, true, Pin::None,
     false, Answer::AcceptNow, kAskedAndConnected, 20, "unable to get local issuer certificate",
     "CN=localhost", ""},
    {"NoTrust", CertKind::CaSigned, "localhost", Trust::None, true, Pin::None, false,
     Answer::AcceptNow, kAskedAndConnected, 20, "unable to get local issuer certificate",
     "CN=localhost", ""},
    {"ExpiredWithTheCaTrusted", CertKind::Expired, "localhost", Trust::File, true, Pin::None, false,
     Answer::AcceptNow, kAskedAndConnected, 10, "certificate has expired", "CN=localhost", ""},
    // The server's second certificate, for the name the client sent.
    {"SentNameChoosesTheCertificate", CertKind::CaSigned, kSniName, Trust::None, true, Pin::None,
     false, Answer::AcceptNow, kAskedAndConnected, 20, "unable to get local issuer certificate",
     "CN=sni.example.test", ""},
    {"PinnedCertificateIsNotAsked", CertKind::RsaFullSubject, "localhost", Trust::System, true,
     Pin::ThisCertificate, false, Answer::RejectNow, kConnected, 0, "", "", ""},
    {"PinInLowerCaseWithoutColons", CertKind::RsaFullSubject, "", Trust::System, true,
     Pin::ThisInLowerCaseWithoutColons, false, Answer::RejectNow, kConnected, 0, "", "", ""},
    {"OtherThanThePinnedIsRefused", CertKind::RsaFullSubject, "localhost", Trust::System, true,
     Pin::Another, false, Answer::AcceptNow, kRefused, 0, "", "",
     "certificate of 127.0.0.1 port %d not trusted: it is not the pinned certificate (verify "
     "result 18)"},
    // The CA vouches for it, and still it is not the pinned one.
    {"PinBeatsTheCa", CertKind::CaSigned, "localhost", Trust::File, true, Pin::Another, false,
     Answer::AcceptNow, kRefused, 0, "", "",
     "certificate of 127.0.0.1 port %d not trusted: it is not the pinned certificate (verify "
     "result 20)"},
    {"PinBeatsAcceptAny", CertKind::RsaFullSubject, "localhost", Trust::System, true, Pin::Another,
     true, Answer::AcceptNow, kRefused, 0, "", "",
     "certificate of 127.0.0.1 port %d not trusted: it is not the pinned certificate (verify "
     "result 18)"},
};

class EntryTls : public testing::TestWithParam<SettingsCase> {
protected:
    // A skip in SetUp also keeps the test body from running.
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
};

TEST_P(EntryTls, SettingsDecideTheQuestion)
{
    const SettingsCase& c = GetParam();
    TlsServer server;
    // RsaFullSubject is the one kind here that gets no second certificate; its server is started
    // with an empty SNI name.
    const bool caIssued = c.cert != CertKind::RsaFullSubject;
    ASSERT_TRUE(
        server.Start({.cert = c.cert, .greeting = "hi\n", .sniName = caIssued ? kSniName : ""}))
        << server.Error();
    EntryRecorder r;
    r.answer = c.answer;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    chain.tls.enabled = true;
    chain.tls.serverName = c.serverName;
    chain.tls.trust = c.trust;
    chain.tls.trustPath = c.trust == Trust::File ? server.Files().caCert : "";
    chain.tls.checkHostName = c.checkHostName;
    chain.tls.acceptAnyCertificate = c.acceptAny;
    const std::string sha256 = CertificateSha256(server.Files().cert);
    // Guards the helper's result: with an empty hash the pin would be empty too, and the pinned
    // rows would test something else.
    ASSERT_EQ(sha256.size(), 32u);
    if (c.pin == Pin::ThisCertificate)
        chain.tls.pinnedSha256 = Hex(sha256, true);
    if (c.pin == Pin::ThisInLowerCaseWithoutColons)
        chain.tls.pinnedSha256 = Lower(Hex(sha256, false));
    if (c.pin == Pin::Another)
        chain.tls.pinnedSha256 = std::string(64, 'A');
    // Closing on the first data ends a successful attempt. A failed one ends by itself, and the
    // wait below is for either.
    r.hook.data = [&](std::string_view) { r.connection.Close(); };
    r.hook.error = [&](const Error&) {};
    ASSERT_TRUE(r.connection.Open(chain));
    // The result is not checked here. An attempt that hangs for the 10 seconds shows up as a wrong
    // event list.
    RunUntil([&] { return !r.connection.IsOpen(); }, 10000);
    // Lets a late event land in the list before it is compared.
    RunUntilIdle(50);
    EXPECT_EQ(r.events, c.events) << Joined(r.lines);
    if (c.verifyResult != 0) {
        EXPECT_EQ(r.certificate.verifyResult, c.verifyResult);
        EXPECT_EQ(r.certificate.reason, c.reason);
        EXPECT_NE(r.certificate.subject.find(c.subject), std::string::npos)
            << r.certificate.subject;
        // sha256 was computed from the server's first certificate. In the SNI row the question
        // carries the second one, so the fingerprints are compared only where the subject is the
        // first one's.
        if (std::string(c.subject) == "CN=localhost") {
            EXPECT_EQ(r.certificate.sha256, Hex(sha256, true));
        }
    }
    if (*c.message != '\0') {
        char message[256];
        // The port is promoted to int in the variadic call, which is what %d needs.
        std::snprintf(message, sizeof message, c.message, server.Port());
        EXPECT_EQ(r.error.message, message);
    }
}

INSTANTIATE_TEST_SUITE_P(Entry, EntryTls, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SettingsCase>& info) {
                             return std::string(info.param.name);
                         });

// A second connection to the same server resumes the first one's session (its handshake reads no
// certificate), unless resumption is turned off.
TEST(EntryTlsResumption, SecondConnectionResumesTheFirst)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::CaSigned, .greeting = "hi\n"})) << server.Error();
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    chain.tls.enabled = true;
    // With the CA trusted no question should come up, and the RejectNow answer below would end the
    // attempt if one did.
    chain.tls.trust = Trust::File;
    chain.tls.trustPath = server.Files().caCert;
    // The trace line that tells the two kinds of handshake apart: a resumed session sends no
    // certificate, so the line is missing.
    const std::string certificateRead = "SSL_connect:SSLv3/TLS read server certificate";
    // The first connection makes the session, the second resumes it, the third may not.
    const bool resume[] = {true, true, false};
    for (int i = 0; i < 3; ++i) {
        chain.tls.resumeSessions = resume[i];
        // Recorder and connection are new in each round, so the session has to outlive the
        // connection that made it.
        EntryRecorder r;
        r.answer = Answer::RejectNow;
        r.hook.data = [&](std::string_view) { r.connection.Close(); };
        ASSERT_TRUE(r.connection.Open(chain));
        RunUntil([&] { return !r.connection.IsOpen(); }, 10000);
        RunUntilIdle(50);
        ASSERT_EQ(r.events, kConnected) << Joined(r.lines);
        const bool fullHandshake =
            std::find(r.lines.begin(), r.lines.end(), certificateRead) != r.lines.end();
        // Only round 1 resumes. Round 2 has a session to use as well, but with resumption turned
        // off it must read the certificate again.
        EXPECT_EQ(fullHandshake, i != 1) << Joined(r.lines);
        // Gives the server text for the next round, whose event list again has to contain data.
        ASSERT_TRUE(server.Say("hi\n"));
    }
}

// CA certificates that cannot be loaded end the attempt before anything is sent.
TEST(EntryTlsTrust, UnreadableTrustFileFailsTheAttempt)
{
    GreetingServer server;
    EntryRecorder r;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    chain.tls.enabled = true;
    chain.tls.trust = Trust::File;
    chain.tls.trustPath = "/nonexistent/ca.pem";
    // Open still returns true: the unreadable file is reported through the error callback, not by
    // the return value.
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(r.RunToEnd());
    EXPECT_EQ(r.events, (Events{"error TlsFailed 10053"}));
    EXPECT_EQ(r.error.message, "the CA certificates in /nonexistent/ca.pem could not be loaded");
    EXPECT_NE(
        std::find(r.lines.begin(), r.lines.end(), "Could not load the trusted CA certificates"),
        r.lines.end())
        << Joined(r.lines);
    // A plain server is enough because no connection may reach it. Its count shows that the
    // attempt failed before the TCP connect.
    EXPECT_EQ(server.Connections(), 0);
}

struct BadTls {
    const char* name;
    const char* host;
    const char* serverName;
    Trust trust;
    const char* trustPath;
    const char* pin;
    // The exact text CheckChain has to return; empty means that the chain is accepted.
    const char* why;
};

void PrintTo(const BadTls& c, std::ostream* os)
{
    *os << c.name;
}

class EntryTlsCheck : public testing::TestWithParam<BadTls> {};

TEST_P(EntryTlsCheck, RefusesTheChain)
{
    const BadTls& c = GetParam();
    Chain chain;
    chain.host = c.host;
    chain.port = 443;
    chain.tls.serverName = c.serverName;
    chain.tls.trust = c.trust;
    chain.tls.trustPath = c.trustPath;
    chain.tls.pinnedSha256 = c.pin;
    EXPECT_EQ(CheckChain(chain), "") << "without TLS the settings are not looked at";
    // Nothing but this switch changes between the two checks, so the message can only come from
    // the TLS settings.
    chain.tls.enabled = true;
    EXPECT_EQ(CheckChain(chain), c.why);
}

// A well-formed pin in lower case without colons, for the row that must pass.
const char* const kPin = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// HostThatCannotBeAName leaves the server name empty, so the host is judged in its place. Its
// literal is split because the c of "cher" is a hex digit and would be taken into the \xbc escape.
// PinWithAColonTooMany does spell 32 bytes; only the doubled colon after the first makes it wrong.
INSTANTIATE_TEST_SUITE_P(
    Entry, EntryTlsCheck,
    testing::Values(
        BadTls{"ServerNameWithASpace", "127.0.0.1", "exa mple.test", Trust::System, "", "",
               "TLS: the server name holds a space or a character outside ASCII"},
        BadTls{"HostThatCannotBeAName",
               "b\xc3\xbc"
               "cher.test",
               "", Trust::System, "", "",
               "TLS: the server name holds a space or a character outside ASCII"},
        BadTls{"TrustFileWithoutPath", "127.0.0.1", "", Trust::File, "", "",
               "TLS: a trust file or folder needs its path"},
        BadTls{"PinTooShort", "127.0.0.1", "", Trust::System, "", "AB:CD",
               "TLS: the pinned SHA-256 fingerprint is not 32 bytes in hex"},
        BadTls{"PinNotHex", "127.0.0.1", "", Trust::System, "", "x",
               "TLS: the pinned SHA-256 "
               "fingerprint is not 32 "
               "bytes in hex"},
        BadTls{"PinWithAColonTooMany", "127.0.0.1", "", Trust::System, "",
               "AB::CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
               "01:23:45:67:89",
               "TLS: the pinned SHA-256 fingerprint is not 32 bytes in hex"},
        BadTls{"Good", "127.0.0.1", "example.test", Trust::Directory, "/etc/ssl/certs", kPin, ""}),
    [](const testing::TestParamInfo<BadTls>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
