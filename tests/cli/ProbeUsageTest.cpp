// The program's face: usage errors as one line and a hint, --help and --version, and the help,
// the man page and the exit statuses telling the same story.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cli/ExitStatus.h"
#include "tavrel/Version.h"
#include "tests/cli/ProbeRun.h"

namespace tavrel::test {
namespace {

// Compared as the exact tail of the error output, newline included, so text after the hint fails
// the test as well.
constexpr const char* kHint = "Try 'tavrel-probe --help' for more information.\n";

// Only args is set; the other fields of the request keep their defaults.
ProbeResult Probe(std::vector<std::string> args)
{
    ProbeRequest request;
    request.args = std::move(args);
    return RunProbe(request);
}

// One command line the probe must refuse. The name becomes part of the test's name, so it has to
// be unique and made of letters and digits.
struct UsageRun {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // after "tavrel-probe: "
};

class ProbeUsage : public testing::TestWithParam<UsageRun> {};

// The error output is compared whole, not searched: a second message, a missing newline or a
// leaked argument fails. Standard output must stay empty, so a script reading it gets nothing from
// a refused run.
TEST_P(ProbeUsage, ExitsWithTwoOneLineAndTheHint)
{
    const ProbeResult result = Probe(GetParam().args);
    EXPECT_EQ(result.status, probe::kExitUsage);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tavrel-probe: " + GetParam().line + "\n" + kHint);
}

// Each row breaks one rule. MissingValue puts the option last, so that nothing follows it to be
// taken as its value. EchoedTextIsEscaped passes the raw bytes 0x1b and 0x07 and expects them back
// as the visible characters \x1b and \x07. BadUrlWithoutThePassword expects a message that names
// the bad port but repeats no part of the URL.
INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeUsage,
    testing::Values(UsageRun{"NoArguments", {}, "no host and port given"},
                    UsageRun{"UnknownOption",
                             {"--proxy-type", "socks5", "h", "1"},
                             "unknown option '--proxy-type'"},
                    UsageRun{"MissingValue",
                             {"h", "1", "--connect-timeout"},
                             "option '--connect-timeout' needs a value"},
                    UsageRun{"EchoedTextIsEscaped",
                             {"--\x1b]0;owned\x07", "h", "1"},
                             "unknown option '--\\x1b]0;owned\\x07'"},
                    UsageRun{"BadUrlWithoutThePassword",
                             {"-x", "socks5://u:hunter2@p:0", "h", "1"},
                             "invalid proxy URL: invalid proxy port (1 to 65535)"},
                    UsageRun{"Conflict",
                             {"-i", "--first-block", "h", "1"},
                             "--interactive and --first-block cannot be used together"}),
    [](const testing::TestParamInfo<UsageRun>& info) { return info.param.name; });

// A file that cannot be opened gives an empty string and no error, so it shows up only in the
// caller's checks.
std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The long options a text names ("--tls", "--max-time"), without the "--" that ends options.
std::set<std::string> LongOptions(const std::string& text)
{
    std::set<std::string> names;
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        // A name counts only at the start of the text or after one of these characters, so the
        // dashes in "a--b" are passed over, and so is an option right after a quote mark.
        if (at > 0 && std::string(" \n\t,([").find(text[at - 1]) == std::string::npos)
            continue;
        std::size_t end = at + 2;
        // The name runs over lower-case letters and hyphens: "--max-time, " gives "max-time", and
        // a "=" or a digit would end it.
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '-'))
            ++end;
        std::string name = text.substr(at + 2, end - at - 2);
        // Hyphens at the end are not part of a name. A bare "--" leaves nothing and adds nothing.
        while (!name.empty() && name.back() == '-')
            name.pop_back();
        if (!name.empty())
            names.insert(name);
    }
    return names;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement is never replaced again:
    // "\-\-tls" with "\-" to "-" becomes "--tls" in two steps. The text to replace must not be
    // empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A line of the help's exit statuses: the number, then two spaces.
bool ListsStatus(const std::string& section, int status)
{
    // The two spaces close the number, so status 3 is not found in a line that starts with "35  ".
    const std::string prefix = std::to_string(status) + "  ";
    for (const std::string& line : Lines(section)) {
        const std::size_t start = line.find_first_not_of(' ');
        // The line must be indented; a number at the left margin is not an entry of the list.
        if (start != std::string::npos && start > 0 &&
            line.compare(start, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

TEST(ProbeHelp, NamesEveryOptionAndEveryExitStatusAsTheManPageDoes)
{
    const ProbeResult help = Probe({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" check.
    EXPECT_EQ(help.out.rfind("Usage: tavrel-probe [options] HOST PORT\n", 0), 0u);
    for (const std::string& line : Lines(help.out))
        EXPECT_LE(line.size(), 80u) << line;

    // The man page's source writes "\-\-name": as the reader sees it.
    const std::string man =
        Replaced(FileText(TAVREL_SOURCE_DIR "/docs/tavrel-probe.1"), "\\-", "-");
    const std::set<std::string> inHelp = LongOptions(help.out);
    // The first comparison finds an option that only one of the two texts names. The fixed list
    // below finds one that was added to or dropped from both, so a new option has to be entered
    // there too.
    EXPECT_EQ(inHelp, LongOptions(man));
    const std::set<std::string> expected = {
        "proxy",           "proxy-user", "tls",      "cacert", "capath",
        "no-system-ca",    "pin",        "insecure", "sni",    "no-sni",
        "connect-timeout", "max-time",   "verbose",  "json",   "interactive",
        "first-block",     "help",       "version"};
    EXPECT_EQ(inHelp, expected);

    // Both texts are cut at their heading, so that a number further up cannot pass for an exit
    // status.
    const std::string exitHelp = help.out.substr(help.out.find("Exit status:"));
    const std::string exitMan = man.substr(man.find(".SH EXIT STATUS"));
    // The statuses are listed by hand: a new one is checked only after it is added here.
    for (int status : {probe::kExitOk, probe::kExitUsage, probe::kExitProxyNotResolved,
                       probe::kExitHostNotResolved, probe::kExitConnectFailed,
                       probe::kExitWriteError, probe::kExitReadError, probe::kExitTimedOut,
                       probe::kExitTlsFailed, probe::kExitEmptyReply, probe::kExitReceiveFailed,
                       probe::kExitCertificate, probe::kExitProxyFailed}) {
        const std::string number = std::to_string(status);
        EXPECT_TRUE(ListsStatus(exitHelp, status)) << "help lacks exit status " << number;
        // The newline after the number keeps ".B 3" from matching ".B 35".
        EXPECT_NE(exitMan.find(".B " + number + "\n"), std::string::npos)
            << "the man page lacks exit status " << number;
    }
}

TEST(ProbeHelp, Version)
{
    const ProbeResult version = Probe({"--version"});
    EXPECT_EQ(version.status, 0);
    // The number comes from the build's own macro, so this fixes the wording around it and needs
    // no change for a release.
    EXPECT_EQ(version.out, std::string("tavrel-probe ") + TAVREL_VERSION_STRING + " (Tavrel " +
                               TAVREL_VERSION_STRING + ")\n");
}

TEST(ProbeHelp, TheReadmeShowsTheProbe)
{
    const std::string readme = FileText(TAVREL_SOURCE_DIR "/README.md");
    EXPECT_EQ(readme.find("./dev.sh run"), readme.find("./dev.sh")) << "the first command stays";
    const std::size_t section = readme.find("## The command-line client");
    ASSERT_NE(section, std::string::npos);
    // The section ends before the next second-level heading; "\n### " does not match, so
    // subsections stay in. If it is the last section, the huge length is cut at the end of the
    // text.
    const std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
    // Command lines in its examples: lines that start with the program, after any indent.
    std::size_t examples = 0;
    for (const std::string& line : Lines(text)) {
        const std::size_t start = line.find_first_not_of(' ');
        // 13 is the length of "tavrel-probe " with its space, so a longer program name with the
        // same beginning does not count.
        if (start != std::string::npos && line.compare(start, 13, "tavrel-probe ") == 0)
            ++examples;
    }
    EXPECT_GE(examples, 3u) << text;
}

}  // namespace
}  // namespace tavrel::test
