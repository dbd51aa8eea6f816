// The TLS trust options against servers with certificates the fixture makes: --pin (hex and
// base64, match and mismatch), --cacert and --capath with the fixture's CA, the host-name check
// through --sni, --no-system-ca, and which certificate a server with two names hands out for
// --sni and --no-sni. Every refused run ends with 60 and its reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/JsonLine.h"
#include "tests/cli/ProbeRun.h"
#include "tests/cli/SocatTls.h"
#include "tests/peers/TlsPeers.h"

namespace tavrel::test {
namespace {

constexpr const char* kTlsGreeting = "hello over tls\r\n";

std::string Base64Pin(const std::string& hexWithColons)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hexWithColons.size(); i += 3)
        bytes += static_cast<char>(std::stoi(hexWithColons.substr(i, 2), nullptr, 16));
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned value = 0;
        for (std::size_t k = 0; k < 3; ++k)
            value = (value << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? kAlphabet[(value >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::string HexWithoutColons(std::string text)
{
    std::erase(text, ':');
    return text;
}

struct TrustCase {
    const char* name;
    CertKind kind;
    // The options before HOST PORT; "{ca}", "{cadir}" and "{pin}", "{pin64}", "{pinhex}" stand
    // for the fixture's CA file and folder and the certificate's fingerprint.
    std::vector<std::string> options;
    std::string host;
    int status;
    std::string err;  // "" for a run that succeeds; after "tavrel-probe: certificate of HOST
                      // port N not trusted: " for one refused
};

class ProbeTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(ProbeTrust, AcceptsOrRefusesWithTheReason)
{
    const TrustCase& c = GetParam();
    SocatTls tls;
    ASSERT_TRUE(tls.Start("printf 'hello over tls\\r\\n'", c.kind)) << tls.Error();
    TempDir caDir("probe-capath");
    if (!tls.Files().caCert.empty()) {
        std::filesystem::copy_file(tls.Files().caCert, caDir.File("ca.pem"));
        ASSERT_EQ(RunProgram({FindProgram("openssl"), "rehash", caDir.Path()}), 0);
    }
    const std::string pin = tls.Sha256();
    ASSERT_FALSE(pin.empty());
    ProbeRequest request;
    request.args = {"--tls"};
    for (const std::string& option : c.options) {
        request.args.push_back(option == "{ca}"       ? tls.Files().caCert
                               : option == "{cadir}"  ? caDir.Path()
                               : option == "{pin}"    ? "sha256//" + pin
                               : option == "{pin64}"  ? "sha256//" + Base64Pin(pin)
                               : option == "{pinhex}" ? "sha256//" + HexWithoutColons(pin)
                                                      : option);
    }
    request.args.insert(request.args.end(), {c.host, std::to_string(tls.Port())});
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, c.status) << result.Describe();
    if (c.status == 0) {
        EXPECT_EQ(result.out, kTlsGreeting);
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_EQ(result.out, "");
    const std::string head = "tavrel-probe: certificate of " + c.host + " port " +
                             std::to_string(tls.Port()) + " not trusted: ";
    EXPECT_EQ(result.err.substr(0, head.size()), head) << result.err;
    EXPECT_EQ(result.err.substr(std::min(head.size(), result.err.size())).rfind(c.err, 0), 0u)
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeTrust,
    testing::Values(
        TrustCase{"PinAcceptsItsCertificate",
                  CertKind::RsaFullSubject,
                  {"--pin", "{pin}"},
                  "127.0.0.1",
                  0,
                  ""},
        TrustCase{
            "PinInBase64", CertKind::RsaFullSubject, {"--pin", "{pin64}"}, "127.0.0.1", 0, ""},
        TrustCase{"PinInPlainHex", CertKind::Ec, {"--pin", "{pinhex}"}, "127.0.0.1", 0, ""},
        TrustCase{"PinRefusesAnother",
                  CertKind::RsaFullSubject,
                  {"--pin", "sha256//" + std::string(64, '0')},
                  "127.0.0.1",
                  60,
                  "it is not the pinned certificate"},
        TrustCase{"PinRefusesEvenWhatTheCaVouchesFor",
                  CertKind::CaSigned,
                  {"--cacert", "{ca}", "--pin", "sha256//" + std::string(64, 'A')},
                  "127.0.0.1",
                  60,
                  "it is not the pinned certificate"},
        TrustCase{"CaFileByAddress", CertKind::CaSigned, {"--cacert", "{ca}"}, "127.0.0.1", 0, ""},
        TrustCase{"CaFileByName", CertKind::CaSigned, {"--cacert", "{ca}"}, "localhost", 0, ""},
        TrustCase{"CaFolder", CertKind::CaSigned, {"--capath", "{cadir}"}, "localhost", 0, ""},
        TrustCase{"CaFileWrongName",
                  CertKind::CaSigned,
                  {"--cacert", "{ca}", "--sni", "wrong.example"},
                  "localhost",
                  60,
                  "hostname mismatch (verify result 62): no terminal to ask"},
        TrustCase{"CaFileExpired",
                  CertKind::Expired,
                  {"--cacert", "{ca}"},
                  "localhost",
                  60,
                  "certificate has expired (verify result 10): no terminal to ask"},
        TrustCase{"CaFileNotYetValid",
                  CertKind::NotYetValid,
                  {"--cacert", "{ca}"},
                  "localhost",
                  60,
                  "certificate is not yet valid (verify result 9): no terminal to ask"},
        TrustCase{"WithoutTheCa",
                  CertKind::CaSigned,
                  {"--no-system-ca"},
                  "localhost",
                  60,
                  "unable to get local issuer certificate (verify result 20): no terminal to ask"},
        TrustCase{"SelfSignedAgainstTheSystemStore",
                  CertKind::RsaFullSubject,
                  {},
                  "localhost",
                  60,
                  "self-signed certificate (verify result 18): no terminal to ask"}),
    [](const testing::TestParamInfo<TrustCase>& info) { return info.param.name; });

// The subject of the certificate a server with a second name handed out, from the JSON event.
std::string SubjectHandedOut(const ProbeResult& result)
{
    for (const std::string& line : Lines(result.err)) {
        const std::optional<Json> event = ParseJson(line);
        if (event && event->Text("event") == "certificate")
            return event->Text("subject");
    }
    return "";
}

// s_server hands out its second certificate only to a client that sent its second name.
TEST(ProbeServerName, TheNameArrivesOnlyWhenItShould)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TempDir dir("probe-sni");
    const std::string cert = dir.File("sni.crt");
    const std::string key = dir.File("sni.key");
    ASSERT_EQ(RunProgram({FindProgram("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                          "-days", "30", "-subj", "/CN=sni.test", "-addext",
                          "subjectAltName=DNS:sni.test", "-keyout", key, "-out", cert}),
              0);
    struct Row {
        std::vector<std::string> args;
        bool secondName;
    };
    const Row rows[] = {
        {{"sni.test"}, true},                        // a host name goes out as SNI
        {{"--no-sni", "sni.test"}, false},           // unless told not to
        {{"--sni", "sni.test", "127.0.0.1"}, true},  // a name given for an address
        {{"127.0.0.1"}, false},                      // an address is never sent
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        TlsServer server;  // s_server serves one client: one each
        ASSERT_TRUE(
            server.Start({.extraArgs = {"-servername", "sni.test", "-cert2", cert, "-key2", key}}))
            << server.Error();
        ProbeRequest request;
        request.hooked = true;  // sni.test is 127.0.0.1 for its resolver alone
        request.env = {"TAVREL_TEST_NAMES=sni.test"};
        request.args = {"--json", "--tls"};
        request.args.insert(request.args.end(), row.args.begin(), row.args.end());
        request.args.push_back(std::to_string(server.Port()));
        const ProbeResult result = RunProbe(request);
        EXPECT_EQ(result.status, 60) << result.Describe();
        const std::string subject = SubjectHandedOut(result);
        if (row.secondName)
            EXPECT_EQ(subject, "CN=sni.test") << result.Describe();
        else
            EXPECT_NE(subject.find("CN=localhost"), std::string::npos) << result.Describe();
    }
}

}  // namespace
}  // namespace tavrel::test
