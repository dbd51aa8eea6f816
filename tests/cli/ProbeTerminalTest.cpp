// The questions on the controlling terminal, answered through a pseudo-terminal: the certificate
// (yes, no, always and then never asked again, a changed certificate, nonsense, end of input)
// and the proxy password (not echoed). Standard input and output never see them.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "tests/cli/JsonLine.h"
#include "tests/cli/ProbeRun.h"
#include "tests/cli/SocatTls.h"
#include "tests/peers/ProxyPeers.h"

namespace tavrel::test {
namespace {

// Runs the probe with a scripted typist: a request carries the arguments, the environment and a
// callback that is handed the terminal text so far and returns the keys to press. RunProbe hands
// back exit status, output, errors and terminal text separately, so a test can prove on which
// channel something appeared. The fixture's tests share one TLS server and one configuration
// folder per test, which is how a second run can find what the first one stored. The server must
// be started before the arguments are built, because its port goes into them.
constexpr const char* kTlsGreeting = "hello over tls\r\n";
// Both an expected text and the cue for typing: if the probe's wording differs from this, Answers
// never types anything.
constexpr const char* kQuestion = "Do you want to trust this certificate?";

// Types the answers one after another, each once the question (again) stands at the end.
std::function<std::string(const std::string&)> Answers(std::vector<std::string> answers)
{
    // The counter is shared because a std::function may be copied: every copy has to advance the
    // same position in the answers. Each call of Answers starts again at zero, so each run needs a
    // callback of its own.
    auto asked = std::make_shared<std::size_t>(0);
    return [answers = std::move(answers), asked](const std::string& shown) -> std::string {
        std::size_t count = 0;
        for (std::size_t at = shown.find(kQuestion); at != std::string::npos;
             at = shown.find(kQuestion, at + 1))
            ++count;
        // The text shown only grows, so a new question is recognised by the count going up. With
        // "maybe" and "  YES " the first question makes the count 1 > 0 and "maybe" is typed;
        // until a second question appears 1 > 1 is false and nothing is sent; then 2 > 1 releases
        // "  YES ". Once the answers run out, further questions get no reply.
        if (count <= *asked || *asked >= answers.size())
            return "";
        return answers[(*asked)++];
    };
}

// Googletest builds a new object for each test, so each starts with an empty store and a server of
// its own. A fatal failure in SetUp keeps the test body from running.
class TerminalQuestion : public testing::Test {
protected:
    void SetUp() override
    {
        // The server keeps the session open: --first-block ends the run.
        ASSERT_TRUE(tls.Start("printf 'hello over tls\\r\\n'; sleep 5")) << tls.Error();
    }

    // May be called several times in one test: the server, its port and the configuration folder
    // stay the same, while the count of questions starts afresh.
    ProbeResult Ask(std::vector<std::string> answers, bool terminal = true)
    {
        ProbeRequest request;
        request.args = {"--tls", "--first-block", "127.0.0.1", std::to_string(tls.Port())};
        // Points the probe at the temporary folder, so that a run neither reads nor changes the
        // known certificates of whoever runs the tests.
        request.env = {"XDG_CONFIG_HOME=" + config.Path()};
        request.terminal = terminal;
        request.onTerminal = Answers(std::move(answers));
        return RunProbe(request);
    }

    // The library gives no SHA-256 fingerprint yet: "always" and the store cannot be offered.
    bool NoSha256(const ProbeResult& result) const
    {
        // Judged by the label in the terminal text, so it tells something only about a run in
        // which the certificate was shown.
        return result.terminal.find("SHA-1:") != std::string::npos;
    }

    // Follows from the XDG_CONFIG_HOME that Ask sets. The file need not exist.
    std::string StorePath() const { return config.Path() + "/tavrel/known-certificates"; }

    SocatTls tls;
    TempDir config{"probe-config"};
};

TEST_F(TerminalQuestion, YesAcceptsForThisRun)
{
    const ProbeResult result = Ask({"yes\n"});
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, kTlsGreeting);
    // The question belongs on the terminal alone, so a successful run leaves standard error empty.
    EXPECT_EQ(result.err, "");
    const std::string& shown = result.terminal;
    EXPECT_NE(shown.find("The certificate of 127.0.0.1 port " + std::to_string(tls.Port()) +
                         " could not be verified: self-signed certificate (verify result 18)."),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("  Subject:  CN=localhost"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  Valid:    from "), std::string::npos) << shown;
    EXPECT_NE(shown.find("The certificate seems to be valid."), std::string::npos) << shown;
    EXPECT_NE(shown.find(kQuestion), std::string::npos);
    EXPECT_EQ(::access(StorePath().c_str(), F_OK), -1) << "yes remembers nothing";
}

TEST_F(TerminalQuestion, NoRefusesWithSixty)
{
    const ProbeResult result = Ask({"n\n"});
    EXPECT_EQ(result.status, 60) << result.Describe();
    EXPECT_EQ(result.out, "");
    // The closing words tell a refusal by the user from a run that had no terminal to ask on.
    EXPECT_EQ(result.err, "tavrel-probe: certificate of 127.0.0.1 port " +
                              std::to_string(tls.Port()) +
                              " not trusted: self-signed certificate (verify result 18): refused "
                              "at the terminal\n");
}

// With -i standard input carries data: the answer comes from the terminal, the data goes to the
// server untouched.
TEST(TerminalQuestionWithData, TheAnswerIsNotTakenFromStandardInput)
{
    SocatTls tls;
    TempDir dir("probe-tty-data");
    const std::string received = dir.File("line");
    // The server replies only after it has read four bytes, exactly the length of "yes\n". An "ok"
    // therefore shows that the whole input reached it and that the question consumed none of it.
    ASSERT_TRUE(tls.Start("head -c 4 > '" + received + "'\nprintf 'ok\\r\\n'")) << tls.Error();
    ProbeRequest request;
    request.args = {"-i", "--tls", "127.0.0.1", std::to_string(tls.Port())};
    request.input = "yes\n";  // would pass for an answer if read from here
    request.terminal = true;
    request.onTerminal = Answers({"no\n"});
    // The two sources disagree on purpose: input says yes, the terminal says no, and status 60
    // shows which one counted.
    EXPECT_EQ(RunProbe(request).status, 60) << "refused, as the terminal said";
    request.onTerminal = Answers({"yes\n"});
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, "ok\r\n");
    std::ifstream in(received);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "yes\n");
}

TEST_F(TerminalQuestion, NonsenseIsAskedAgain)
{
    // The second answer also shows that surrounding blanks and upper case do not matter.
    const ProbeResult result = Ask({"maybe\n", "  YES \n"});
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_NE(result.terminal.find("Please answer yes"), std::string::npos);
}

TEST_F(TerminalQuestion, ThreeWrongAnswersOrTheEndOfInputMeanNo)
{
    // Blanks inside the word are not forgiven: "y e s" counts as one of the three wrong answers.
    EXPECT_EQ(Ask({"x\n", "y e s\n", "sure\n"}).status, 60);
    // On an empty line the terminal turns this byte into an end of input, so the probe reads
    // nothing rather than a character.
    EXPECT_EQ(Ask({"\x04"}).status, 60) << "Ctrl-D";
}

TEST_F(TerminalQuestion, AlwaysIsRememberedAndNeverAskedAgain)
{
    // Where "always" is not offered the answers after it end the run.
    const ProbeResult first = Ask({"always\n", "no\n", "no\n"});
    if (NoSha256(first))
        GTEST_SKIP() << "the TLS layer gives no SHA-256 fingerprint: nothing to remember";
    ASSERT_EQ(first.status, 0) << first.Describe();
    struct stat info {};
    ASSERT_EQ(::stat(StorePath().c_str(), &info), 0);
    // The mask drops the file type and leaves the permission bits: only the owner may read or
    // write the store.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(StorePath());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An entry is host, port and fingerprint separated by single blanks, so the trust is tied to
    // this port too.
    EXPECT_NE(text.find("127.0.0.1 " + std::to_string(tls.Port()) + " " + tls.Sha256()),
              std::string::npos)
        << text;

    // No answers are supplied: the run can succeed only by finding the stored entry.
    const ProbeResult again = Ask({}, true);
    EXPECT_EQ(again.status, 0) << again.Describe();
    EXPECT_EQ(again.terminal.find(kQuestion), std::string::npos) << "asked again";
    const ProbeResult scripted = Ask({}, false);
    EXPECT_EQ(scripted.status, 0) << "known without a terminal too: " << scripted.Describe();
}

TEST_F(TerminalQuestion, AChangedCertificateIsAskedAboutWithAWarning)
{
    const std::string other(95, 'A');
    std::string remembered;
    // Builds 32 pairs joined by 31 colons, 95 characters in all: the shape of a SHA-256
    // fingerprint, so the entry is well formed and differs only in its value.
    for (int i = 0; i < 32; ++i)
        remembered += std::string(i ? ":" : "") + "AB";
    ::mkdir((config.Path() + "/tavrel").c_str(), 0700);
    // The entry has to name the running server's port, otherwise the certificate would count as
    // unknown rather than changed.
    config.Write("tavrel/known-certificates",
                 "127.0.0.1 " + std::to_string(tls.Port()) + " " + remembered + "\n", 0600);
    const ProbeResult result = Ask({"no\n"});
    if (NoSha256(result))
        GTEST_SKIP() << "the TLS layer gives no SHA-256 fingerprint to compare";
    EXPECT_EQ(result.status, 60) << result.Describe();
    EXPECT_NE(result.terminal.find("WARNING: the certificate of 127.0.0.1 port " +
                                   std::to_string(tls.Port()) + " has changed"),
              std::string::npos)
        << result.terminal;
    // The remembered fingerprint is shown as well, so the user can compare it with the new one.
    EXPECT_NE(result.terminal.find(remembered), std::string::npos);
}

TEST_F(TerminalQuestion, AMalformedStoreIsReportedAndNotOffered)
{
    ::mkdir((config.Path() + "/tavrel").c_str(), 0700);
    config.Write("tavrel/known-certificates", "this is not a store\n", 0600);
    const ProbeResult result = Ask({"yes\n"});
    EXPECT_EQ(result.status, 0) << result.Describe();
    // The report names the file and the line, here 1. It does not end the run: the question is
    // still asked and "yes" is still accepted.
    EXPECT_EQ(result.err, "tavrel-probe: known certificates not used: " + StorePath() +
                              ":1: expected HOST PORT SHA256-FINGERPRINT\n");
    EXPECT_NE(result.terminal.find("[yes/no] "), std::string::npos) << "no always";
    std::ifstream in(StorePath());
    // The unreadable store is left exactly as it was, not overwritten.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "this is not a store\n");
}

// Names that would clear the screen, forge a line and turn the text around, if shown raw.
const std::string kHostileSubject =
    "/CN=evil\x1b[2J\r\nforged: line/O=\xe2\x80\xae"
    "dlrow";

TEST(HostileCertificate, NamesAreEscapedOnTheTerminal)
{
    SocatTls tls;
    ASSERT_TRUE(tls.StartWithSubject("printf 'hi\\r\\n'; sleep 5", kHostileSubject)) << tls.Error();
    ProbeRequest request;
    request.args = {"--tls", "--first-block", "127.0.0.1", std::to_string(tls.Port())};
    request.terminal = true;
    request.onTerminal = Answers({"no\n"});
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 60) << result.Describe();
    // The doubled backslashes expect visible text: the escape byte appears as the four characters
    // \x1b, and carriage return and line feed as \x0d and \x0a, so the name cannot start a line of
    // its own.
    EXPECT_NE(result.terminal.find("CN=evil\\x1b[2J\\x0d\\x0aforged: line"), std::string::npos)
        << result.terminal;
    // The three bytes e2 80 ae are the UTF-8 form of U+202E, the right-to-left override, and are
    // shown as one code point rather than three bytes.
    EXPECT_NE(result.terminal.find("O=\\u202edlrow"), std::string::npos) << result.terminal;
    EXPECT_EQ(result.terminal.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.terminal.find("\xe2\x80\xae"), std::string::npos);
}

// JSON has its own escaping, so the event must carry the name unaltered: once parsed, the control
// characters are back. It also has to stay on one line, since each line of standard error is
// parsed by itself.
TEST(HostileCertificate, NamesArriveWholeInTheJsonEvent)
{
    SocatTls tls;
    ASSERT_TRUE(tls.StartWithSubject("printf 'hi\\r\\n'", kHostileSubject)) << tls.Error();
    ProbeRequest request;
    request.args = {"--json", "--tls", "127.0.0.1", std::to_string(tls.Port())};
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 60) << result.Describe();
    bool seen = false;
    for (const std::string& line : Lines(result.err)) {
        const std::optional<Json> event = ParseJson(line);
        ASSERT_TRUE(event) << line;
        if (event->Text("event") != "certificate")
            continue;
        seen = true;
        EXPECT_NE(event->Text("subject").find("CN=evil\x1b[2J\r\nforged: line"), std::string::npos);
        // The literal is split because "d" is a hexadecimal digit and would otherwise be read as
        // part of the \xae escape.
        EXPECT_NE(event->Text("subject").find("O=\xe2\x80\xae"
                                              "dlrow"),
                  std::string::npos);
    }
    // Without this the test would pass when no certificate event was written at all.
    EXPECT_TRUE(seen) << result.err;
}

// The name becomes the last part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct SummaryCase {
    const char* name;
    CertKind kind;
    std::string summary;
};

class CertificateSummary : public testing::TestWithParam<SummaryCase> {};

// The desktop client's summary line under the certificate's fields, from its validity.
TEST_P(CertificateSummary, IsShownWithTheQuestion)
{
    SocatTls tls;
    ASSERT_TRUE(tls.Start("printf 'hello over tls\\r\\n'; sleep 5", GetParam().kind))
        << tls.Error();
    ProbeRequest request;
    request.args = {"--tls", "--first-block", "127.0.0.1", std::to_string(tls.Port())};
    request.terminal = true;
    request.onTerminal = Answers({"no\n"});
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 60) << result.Describe();
    // The line breaks on both sides pin the summary as a complete line directly above the
    // question. The terminal turns each "\n" written into "\r\n", hence the carriage return.
    EXPECT_NE(result.terminal.find("\n" + GetParam().summary + "\r\n" + kQuestion),
              std::string::npos)
        << result.terminal;
}

INSTANTIATE_TEST_SUITE_P(
    Probe, CertificateSummary,
    testing::Values(SummaryCase{"Valid", CertKind::CaSigned, "The certificate seems to be valid."},
                    SummaryCase{"Expired", CertKind::Expired,
                                "Warning! The certificate has expired."},
                    SummaryCase{"NotYetValid", CertKind::NotYetValid,
                                "Warning! The certificate is not yet valid."}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return info.param.name; });

TEST(TerminalPassword, AskedWithoutEchoAndNeverShown)
{
    LabTargets targets;
    MicrosocksPeer socks;
    TAVREL_ASSERT_PEER_STARTED(socks.Start(MicrosocksPeer::Auth::UserPassword));
    const Credentials account = ConfigCredentials();
    ProbeRequest request;
    // -U gets a user without a password, which is what makes the probe ask.
    request.args = {"-x",        "socks5://127.0.0.1:" + std::to_string(socks.Port()),
                    "-U",        account.user,
                    "127.0.0.1", std::to_string(targets.GreetPort())};
    request.terminal = true;
    auto typed = std::make_shared<bool>(false);
    request.onTerminal = [&, typed](const std::string& shown) -> std::string {
        // The prompt stays in the text shown, so the flag is needed to type the password only
        // once.
        if (*typed || shown.find("password") == std::string::npos)
            return "";
        *typed = true;
        return account.password + "\n";
    };
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe();
    // The greeting comes from behind the proxy, so the typed password was accepted.
    EXPECT_EQ(result.out, kGreeting);
    EXPECT_NE(result.terminal.find("Enter the proxy password for user '" + account.user + "': "),
              std::string::npos);
    // A terminal with echo on would repeat the typed keys into this text.
    EXPECT_EQ(result.terminal.find(account.password), std::string::npos) << "echoed";
}

TEST(TerminalPassword, InterruptedWhileAskingTheEchoComesBack)
{
    ProbeRequest request;
    // Nothing needs to listen on these ports: the password is asked for before any connection
    // matters.
    request.args = {"-x", "socks5://127.0.0.1:1", "-U", "alice", "127.0.0.1", "1"};
    request.terminal = true;
    auto typed = std::make_shared<bool>(false);
    request.onTerminal = [typed](const std::string& shown) -> std::string {
        if (*typed || shown.find("password") == std::string::npos)
            return "";
        *typed = true;
        // No newline follows, so the interrupt arrives in the middle of the entry, while echo is
        // off.
        return "half\x03";  // Ctrl-C
    };
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, -1) << "ended by the signal: " << result.Describe();
    // Echo is a setting of the terminal, not of the process, and would stay off after the probe's
    // death if it were not restored first.
    EXPECT_TRUE(result.terminalEchoes);
}

TEST(TerminalPassword, WithoutATerminalItIsAUsageError)
{
    ProbeRequest request;
    request.args = {"-x", "socks5://127.0.0.1:1", "-U", "alice", "127.0.0.1", "1"};
    // The request leaves the terminal setting at its default, and the missing password then ends
    // the run with status 2 instead of 60.
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "tavrel-probe: no terminal to ask for the proxy password (give -U USER:PASSWORD)\n");
}

}  // namespace
}  // namespace tavrel::test
