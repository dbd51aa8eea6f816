// The store of certificates trusted for good: where it lives, what it keeps, how it is written
// (atomically, privately, beside other writers) and how a bad file is reported and left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tavrel/KnownCertificates.h"
#include "tests/peers/PeerProcess.h"

namespace tavrel::test {
namespace {

using Verdict = KnownCertificates::Verdict;

// A well-formed fingerprint worked out from the seed: seed 1 gives 37, 48, 59 and so on, hence
// "25:30:3B:...". As 37 is odd, seeds less than 256 apart differ already in the first pair, so
// different seeds in these tests stand for different certificates.
std::string Fingerprint(int seed)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        const int byte = (seed * 37 + i * 11) & 0xFF;
        text += std::string(i ? ":" : "") + kHex[byte >> 4] + kHex[byte & 15];
    }
    return text;
}

// Gives the bytes unchanged, line ends included, so tests can compare whole files. A file that
// cannot be opened gives "".
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600)
{
    // The temporary stream is closed at the end of this statement, so the text is written before
    // the mode changes. The chmod is needed because the umask trims the mode of a new file: with
    // umask 022 it would be 0644, and the 0666 case could not be set up.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Keeps the permission bits with set-uid, set-gid and sticky, and drops the file type, so the
    // result compares directly with 0700 or 0600.
    return info.st_mode & 07777;
}

// Each member is built from the one before it, so their order matters. The fixture makes neither
// folder nor file: tests that plant a file create both folder levels first, and the others leave
// that to Remember.
class Store : public testing::Test {
protected:
    TempDir dir{"known-certs"};
    std::string folder = dir.Path() + "/config/tavrel";
    std::string path = folder + "/known-certificates";
};

TEST_F(Store, DefaultPathFollowsXdgThenHome)
{
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied at once, because setenv and unsetenv may invalidate what getenv returned. The old
    // pointers serve afterwards only to tell whether the variables were set.
    const std::string xdg = savedXdg ? savedXdg : "";
    const std::string home = savedHome ? savedHome : "";
    ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
    ::setenv("HOME", "/home/someone", 1);
    // EXPECT rather than ASSERT: a failed check must not leave the test before the environment is
    // put back.
    EXPECT_EQ(KnownCertificates::DefaultPath(), "/x/conf/tavrel/known-certificates");
    ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored, as XDG says
    EXPECT_EQ(KnownCertificates::DefaultPath(), "/home/someone/.config/tavrel/known-certificates");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(KnownCertificates::DefaultPath(), "");
    // A variable that was unset is unset again rather than made empty, so later tests in this
    // process find the environment as it was.
    savedXdg ? ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

TEST_F(Store, MissingFileIsAnEmptyStore)
{
    KnownCertificates known(path);
    std::string why;
    EXPECT_TRUE(known.Load(&why)) << why;
    EXPECT_EQ(known.Check("localhost", 443, Fingerprint(1)), Verdict::Unknown);
    EXPECT_TRUE(known.Entries().empty());
}

// Two objects on one path stand in for two programs: the reader can learn of the entry only
// through the file.
TEST_F(Store, RememberMakesAPrivateFileThatAnotherProgramReads)
{
    KnownCertificates writer(path);
    std::string why;
    ASSERT_TRUE(writer.Remember("LocalHost", 4433, Fingerprint(1), &why)) << why;
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(path), 0600u);

    KnownCertificates reader(path);
    ASSERT_TRUE(reader.Load(&why)) << why;
    EXPECT_EQ(reader.Check("localhost", 4433, Fingerprint(1)), Verdict::Known);
    EXPECT_EQ(reader.Check("LOCALHOST", 4433, Fingerprint(1)), Verdict::Known)
        << "names ignore case";
    // Host and port select the entry, and only then is the fingerprint compared: another
    // fingerprint for the same place is Changed, while another port is Unknown even with the same
    // fingerprint.
    EXPECT_EQ(reader.Check("localhost", 4433, Fingerprint(2)), Verdict::Changed);
    EXPECT_EQ(reader.Check("localhost", 4434, Fingerprint(1)), Verdict::Unknown);
    // Hosts are compared as text and not resolved, so an address does not match the name
    // localhost.
    EXPECT_EQ(reader.Check("127.0.0.1", 4433, Fingerprint(1)), Verdict::Unknown);
    const std::string lower = [] {
        std::string f = Fingerprint(1);
        for (char& c : f)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return f;
    }();
    EXPECT_EQ(reader.Check("localhost", 4433, lower), Verdict::Known) << "hex in either case";
    const std::string text = ReadFile(path);
    // The newline in front ties the match to the start of a line, and the lower-case name shows
    // that "LocalHost" was normalised before it was written.
    EXPECT_NE(text.find("\nlocalhost 4433 " + Fingerprint(1) + "\n"), std::string::npos) << text;
    // rfind with position 0 can match only at the start, which makes it a test for a prefix.
    EXPECT_EQ(text.rfind("# ", 0), 0u) << "a new file explains itself";
}

TEST_F(Store, Ipv6AddressesWithAndWithoutBrackets)
{
    KnownCertificates known(path);
    // The brackets are dropped when the entry is stored, so both spellings lead to the one entry
    // "::1".
    ASSERT_TRUE(known.Remember("[::1]", 8443, Fingerprint(3)));
    EXPECT_EQ(known.Check("::1", 8443, Fingerprint(3)), Verdict::Known);
    EXPECT_EQ(known.Entries().at(0).host, "::1");
}

TEST_F(Store, RememberReplacesForgetRemovesAndCommentsStay)
{
    ::mkdir((dir.Path() + "/config").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // Mixes what a hand-edited file may hold: comments, an empty line and an entry ending in CR
    // LF.
    WriteFile(path, "# mine\n\nold.test 443 " + Fingerprint(1) + "\r\n# end\n");
    KnownCertificates known(path);
    std::string why;
    ASSERT_TRUE(known.Remember("old.test", 443, Fingerprint(2), &why)) << why;
    ASSERT_TRUE(known.Remember("new.test", 443, Fingerprint(3), &why)) << why;
    // The replaced entry keeps its place between the comments and loses its CR, as its line is
    // written anew; the new entry goes to the end, after "# end".
    EXPECT_EQ(ReadFile(path), "# mine\n\nold.test 443 " + Fingerprint(2) +
                                  "\n# end\nnew.test 443 " + Fingerprint(3) + "\n");
    ASSERT_TRUE(known.Forget("old.test", 443, &why)) << why;
    EXPECT_EQ(known.Check("old.test", 443, Fingerprint(2)), Verdict::Unknown);
    ASSERT_TRUE(known.Forget("never.test", 1, &why)) << why;
    ASSERT_TRUE(known.ForgetAll(&why)) << why;
    EXPECT_EQ(ReadFile(path), "# mine\n\n# end\n");
}

TEST_F(Store, WritingReplacesTheFileInOneStep)
{
    KnownCertificates known(path);
    ASSERT_TRUE(known.Remember("a.test", 1, Fingerprint(1)));
    // A reader that opened the old file keeps reading the old file: it was renamed over, not
    // rewritten in place.
    std::ifstream before(path);
    ASSERT_TRUE(known.Remember("b.test", 2, Fingerprint(2)));
    std::stringstream old;
    // Opened before the second Remember but read only now: a rewrite in place would show b.test
    // here.
    old << before.rdbuf();
    EXPECT_EQ(old.str().find("b.test"), std::string::npos);
    EXPECT_NE(ReadFile(path).find("b.test"), std::string::npos);
    // Lists everything in the folder, so the exact match also rules out a lock file left beside
    // the store.
    std::string listing;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        listing += entry.path().filename().string() + "\n";
    EXPECT_EQ(listing, "known-certificates\n") << "no temporary file is left behind";
}

TEST_F(Store, ALooseFolderIsMadePrivate)
{
    ::mkdir((dir.Path() + "/config").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    KnownCertificates known(path);
    // No Load comes first, so Remember itself has to tighten the folder.
    ASSERT_TRUE(known.Remember("a.test", 1, Fingerprint(1)));
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(dir.Path() + "/config"), 0755u) << "folders above it are the user's business";
}

// Four processes add fifteen entries each to one file. Every child's object knows only what it
// read itself, so all 60 entries survive only if Remember reads the file again under the lock
// before writing; otherwise the last writer would drop the lines of the others.
TEST_F(Store, WritersAtTheSameTimeKeepEachOthersEntries)
{
    constexpr int kWriters = 4;
    constexpr int kEach = 15;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        // The child reports through its exit status, as a failed EXPECT in it would not reach the
        // parent. It leaves by _exit so that it neither goes on with the parent's tests nor runs
        // the fixture's destructors.
        if (pid == 0) {
            KnownCertificates known(path);
            bool ok = true;
            // Remember stands before "&& ok", so the remaining entries are still tried after one
            // has failed.
            for (int i = 0; i < kEach; ++i)
                ok = known.Remember("w" + std::to_string(w) + "-" + std::to_string(i) + ".test",
                                    443, Fingerprint(w * kEach + i)) &&
                     ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All children must have ended before the file is read, or the count below could come too
    // early.
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    KnownCertificates known(path);
    ASSERT_TRUE(known.Load());
    // The exact count catches lost and doubled entries alike; the checks after it show that each
    // host kept its own fingerprint, for example seed 2 * 15 + 3 = 33 for w2-3.test.
    EXPECT_EQ(known.Entries().size(), static_cast<std::size_t>(kWriters * kEach));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(known.Check("w" + std::to_string(w) + "-" + std::to_string(i) + ".test", 443,
                                  Fingerprint(w * kEach + i)),
                      Verdict::Known);
        }
    }
}

TEST_F(Store, NothingIsWrittenForABadEntry)
{
    KnownCertificates known(path);
    std::string why;
    EXPECT_FALSE(known.Remember("a.test", 443, "not a fingerprint", &why));
    // A space in the host would split the line into four fields, and the file could not be read
    // back.
    EXPECT_FALSE(known.Remember("a b", 443, Fingerprint(1), &why));
    EXPECT_FALSE(known.Remember("a.test", 0, Fingerprint(1), &why));
    EXPECT_FALSE(why.empty());
    // The arguments have to be checked before anything is created on disk.
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << "not even the folder";
}

// One malformed file and the exact message it must give. The name becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct BadFile {
    const char* name;
    std::string text;
    std::string error;  // after "<path>:"
    mode_t mode = 0600;
};

class MalformedStore : public Store, public testing::WithParamInterface<BadFile> {};

TEST_P(MalformedStore, IsReportedAndLeftAlone)
{
    ::mkdir((dir.Path() + "/config").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    WriteFile(path, GetParam().text, GetParam().mode);
    KnownCertificates known(path);
    std::string why;
    // The whole message is compared, so a case fails also when the file is refused for another
    // reason or at another line.
    EXPECT_FALSE(known.Load(&why));
    EXPECT_EQ(why, path + GetParam().error);
    EXPECT_TRUE(known.Entries().empty()) << "nothing of a bad file is trusted";
    // Remember and ForgetAll read the file again by themselves, so each has to refuse it on its
    // own account.
    EXPECT_FALSE(known.Remember("a.test", 443, Fingerprint(1), &why));
    EXPECT_FALSE(known.ForgetAll(&why));
    EXPECT_EQ(ReadFile(path), GetParam().text) << "never overwritten";
}

const std::string kGood = "good.test 443 " + Fingerprint(1) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Store, MalformedStore,
    testing::Values(
        BadFile{"MissingField", kGood + "bad.test 443\n",
                ":2: expected HOST PORT SHA256-FINGERPRINT"},
        BadFile{"ExtraField", "a.test 443 " + Fingerprint(1) + " extra\n",
                ":1: expected HOST PORT SHA256-FINGERPRINT"},
        BadFile{"PortNotANumber", "a.test https " + Fingerprint(1) + "\n", ":1: invalid port"},
        BadFile{"PortZero", "a.test 0 " + Fingerprint(1) + "\n", ":1: invalid port"},
        BadFile{"PortTooBig", "a.test 65536 " + Fingerprint(1) + "\n", ":1: invalid port"},
        BadFile{"FingerprintTooShort", "a.test 443 AB:CD\n", ":1: invalid fingerprint"},
        BadFile{"FingerprintOfSha1",
                "a.test 443 04:46:F9:38:9B:BA:35:5F:62:A6:70:33:D8:EB:44:24:D0:D7:20:EC\n",
                ":1: invalid fingerprint"},
        BadFile{"FingerprintNotHex", "a.test 443 " + std::string(64, 'g') + "\n",
                ":1: invalid fingerprint"},
        BadFile{"ControlInHost", "a\x01.test 443 " + Fingerprint(1) + "\n", ":1: invalid host"},
        BadFile{"NulByte", kGood + std::string("x\0y 443 ", 8) + Fingerprint(2) + "\n",
                ":2: invalid host"},
        BadFile{"SecondEntryForTheSamePlace",
                kGood + "# again\nGOOD.test 443 " + Fingerprint(2) + "\n",
                ":3: a second entry for good.test port 443"},
        BadFile{"LineTooLong", "# " + std::string(2000, 'x') + "\n", ":1: line too long"},
        BadFile{"Garbage", "\x89PNG\r\n\x1a\n", ":1: expected HOST PORT SHA256-FINGERPRINT"},
        BadFile{"WritableByOthers", kGood, " can be changed by other users (it must be mode 0600)",
                0666}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

TEST_F(Store, FilesThatAreNotTheUsersOwnAreNotUsed)
{
    ::mkdir((dir.Path() + "/config").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    KnownCertificates known(path);
    std::string why;
    ::mkdir(path.c_str(), 0700);
    EXPECT_FALSE(known.Load(&why));
    EXPECT_EQ(why, path + " is not a regular file");
    ::rmdir(path.c_str());
    // One byte over the limit, 1,048,577 in all. The single line is also too long, so the message
    // expected shows that the size is tested before the lines are.
    WriteFile(path, std::string((1 << 20) + 1, '#'));
    EXPECT_FALSE(known.Load(&why));
    EXPECT_EQ(why, path + " is larger than 1 MiB");
    // Only root can give a file away, so this part is skipped for other users. Root can read the
    // file whoever owns it, so the refusal must come from the check of the owner.
    if (::geteuid() == 0) {
        WriteFile(path, kGood);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(known.Load(&why));
        EXPECT_EQ(why, path + " belongs to another user");
    }
}

TEST_F(Store, RandomBytesNeverCrashAndNeverPass)
{
    ::mkdir((dir.Path() + "/config").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // A fixed seed gives the same 300 texts on each run, so a failure can be repeated.
    std::mt19937 random(14);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 299; at 0 the file is just the valid line. About a quarter of the
        // bytes are made spaces, so that more lines fall into several fields and get past the
        // first check.
        std::string text(random() % 300, '\0');
        for (char& c : text)
            c = static_cast<char>(random() % 4 == 0 ? ' ' : random());
        text += kGood;
        WriteFile(path, text);
        KnownCertificates known(path);
        std::string why;
        if (known.Load(&why)) {
            EXPECT_GE(known.Entries().size(), 1u);
        } else {
            // The colon after the path marks a fault in a line; messages about the file itself go
            // on with a space instead.
            EXPECT_EQ(why.rfind(path + ":", 0), 0u) << why;
        }
    }
}

}  // namespace
}  // namespace tavrel::test
