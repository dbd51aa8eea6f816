/*
 * Keeps a text file of certificate fingerprints by host and port, and tells whether a presented
 * certificate is the remembered one. Load parses the file into items, comments and blank lines
 * included, and the lookups work on that copy in memory. Each change goes through Update, which
 * locks the folder, reads the file again, edits a copy of the items, replaces the file as a whole
 * and loads the result. Hosts and fingerprints are brought to one form on the way in, so plain
 * comparison is enough. A file with any bad line is refused entirely.
 */
#include "tavrel/KnownCertificates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrel {

namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;
// Counted without the line ending; a line of exactly 1024 characters still passes.
constexpr std::size_t kMaxLineLength = 1024;
constexpr const char* kHeader =
    "# Certificates trusted for good, by host and port and the certificate's SHA-256\n"
    "# fingerprint (tavrel-probe, tavrel-demo). Delete a line to forget its certificate.\n";

// Returns false in every case, so a caller can report and leave in one statement. A null why means
// the caller does not want the reason.
bool Fail(std::string* why, std::string reason)
{
    if (why)
        *why = std::move(reason);
    return false;
}

// Reads errno, so it must be called right after the failed system call, before another one can
// overwrite the value.
std::string SystemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Host names compare without regard to case; an IPv6 address is kept without its brackets.
std::optional<std::string> NormalizeHost(std::string_view host)
{
    // "[::1]" and "::1" both become "::1" and so name the same entry.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > 255)
        return std::nullopt;
    std::string out;
    for (char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // These characters would break the file format: blanks separate fields, a newline ends the
        // entry, and a leading '#' turns the line into a comment.
        if (byte <= 0x20 || byte == 0x7F || c == '#')
            return std::nullopt;
        // Only ASCII letters are lowered, independent of the locale; bytes above 0x7F are kept as
        // they are.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::optional<std::uint16_t> ParsePort(std::string_view text)
{
    // Five digits at most, so the sum below cannot overflow (99999 at worst). Refusing a leading
    // zero rules out port 0 as well as second spellings such as "0443".
    if (text.empty() || text.size() > 5 || text.front() == '0')
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Splits at runs of spaces and tabs, so "a.example  443 AB" gives three fields and blanks at
// either end give none. The fields are views into the line and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        // The last field has no blank after it; the search then gives npos, which min turns into
        // the end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// Reads the file whole: false with *why, true with *exists false when there is none.
bool ReadStore(const std::string& path, std::string& text, bool& exists, std::string* why)
{
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A store that does not exist yet is no error: it simply holds no entries.
    if (fd < 0)
        return errno == ENOENT ? true : Fail(why, SystemError("cannot open", path));
    struct stat info {};
    std::string problem;
    // The checks look at the open descriptor, not the path, so they apply to the very file that is
    // read below. The first problem found is the one reported, and it also keeps the read loop
    // from starting.
    if (::fstat(fd, &info) != 0)
        problem = SystemError("cannot read", path);
    else if (!S_ISREG(info.st_mode))
        problem = path + " is not a regular file";
    else if (info.st_uid != ::geteuid())
        problem = path + " belongs to another user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        problem = path + " can be changed by other users (it must be mode 0600)";
    else if (static_cast<std::size_t>(info.st_size) > kMaxFileSize)
        problem = path + " is larger than 1 MiB";
    text.clear();
    char buffer[8192];
    // The size is checked again while reading, because the file may grow after fstat.
    while (problem.empty()) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            problem = SystemError("cannot read", path);
        else if (got == 0)
            break;
        else if (text.size() + static_cast<std::size_t>(got) > kMaxFileSize)
            problem = path + " is larger than 1 MiB";
        else
            text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    exists = problem.empty();
    return problem.empty() ? true : Fail(why, problem);
}

// Turns one line into an entry. Both entry and seen change only when the line is good; otherwise
// problem says why, and Load adds the path and line number.
bool ParseLine(std::string_view line, std::vector<KnownCertificates::Entry>& seen,
               KnownCertificates::Entry& entry, std::string& problem)
{
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 3) {
        problem = "expected HOST PORT SHA256-FINGERPRINT";
        return false;
    }
    const std::optional<std::string> host = NormalizeHost(fields[0]);
    const std::optional<std::uint16_t> port = ParsePort(fields[1]);
    const std::optional<std::string> sha256 = ParseSha256Fingerprint(fields[2]);
    // Only the first bad field is named, in the order host, port, fingerprint.
    problem = !host     ? "invalid host"
              : !port   ? "invalid port"
              : !sha256 ? "invalid fingerprint"
                        : "";
    if (!problem.empty())
        return false;
    // One host and port may have only one fingerprint. With two lines, the order in the file would
    // decide which one Find returns. The hosts are already normalized, so "A.example" and
    // "a.example" count as the same.
    for (const KnownCertificates::Entry& other : seen) {
        if (other.host == *host && other.port == *port) {
            problem = "a second entry for " + *host + " port " + std::to_string(*port);
            return false;
        }
    }
    entry = {*host, *port, *sha256};
    seen.push_back(entry);
    return true;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // For a file directly under the root, the part before the slash would be empty, hence "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder and the missing ones above it; the store's own folder is the user's alone.
bool EnsureFolder(const std::string& folder, std::string* why)
{
    // The search starts at 1 to skip the root's slash. For "/a/b" it makes "/a", then "/a/b",
    // where npos makes substr take the whole path and ends the loop.
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        // EEXIST also comes back when the name belongs to something other than a folder, so the
        // type is checked below.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return Fail(why, SystemError("cannot make the folder", part));
        if (at == std::string::npos)
            break;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return Fail(why, SystemError("cannot use the folder", folder));
    if (!S_ISDIR(info.st_mode))
        return Fail(why, folder + " is not a folder");
    if (info.st_uid != ::geteuid())
        return Fail(why, folder + " belongs to another user");
    // A folder that was already there may be open to others: 0755 leaves 055 under this mask and
    // is changed to 0700.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return Fail(why, SystemError("cannot make private the folder", folder));
    return true;
}

// An exclusive lock on the store's folder, held until destruction.
class FolderLock {
public:
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);  // also releases the lock
    }
    bool Take(const std::string& folder, std::string* why)
    {
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            return Fail(why, SystemError("cannot open the folder", folder));
        // Waits until another holder lets go. A signal may interrupt the wait, which then starts
        // again.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                return Fail(why, SystemError("cannot lock the folder", folder));
        }
        return true;
    }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

bool WriteAll(int fd, std::string_view text)
{
    // One write may take only part of the text, so what was taken is cut off and the rest is tried
    // again. A result of zero counts as failure, or the loop might never end.
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// A temporary file beside the store, on disk before it takes the store's name: a crash leaves
// the old file or the new one, never a part of either.
bool ReplaceFile(const FolderLock& lock, const std::string& path, const std::string& text,
                 std::string* why)
{
    std::string temp = path + ".XXXXXX";
    // The call replaces the X characters in temp itself, so from here on temp is the real file
    // name. It lies in the store's folder because rename cannot cross file systems.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return Fail(why, SystemError("cannot write", temp));
    std::string problem;
    if (!WriteAll(fd, text) || ::fsync(fd) != 0)
        problem = SystemError("cannot write", temp);
    // The file is closed whether or not writing worked; a close error is reported only when
    // nothing failed earlier.
    if (::close(fd) != 0 && problem.empty())
        problem = SystemError("cannot write", temp);
    if (problem.empty() && ::rename(temp.c_str(), path.c_str()) != 0)
        problem = SystemError("cannot replace", path);
    if (!problem.empty()) {
        ::unlink(temp.c_str());
        return Fail(why, problem);
    }
    ::fsync(lock.Fd());  // the rename itself
    return true;
}

}  // namespace

std::optional<std::string> ParseSha256Fingerprint(std::string_view text)
{
    // 32 bytes make 64 hex digits, or 95 characters with the 31 colons between the pairs. In the
    // long form a colon must stand at positions 2, 5, 8 and so on.
    const bool colons = text.size() == 95;
    if (!colons && text.size() != 64)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (colons && i % 3 == 2) {
            if (c != ':')
                return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // Before a new pair, out holds 2, 5, 8 ... characters, so size plus one is divisible by
        // three: "ab12" grows to "AB", then "AB:1", then "AB:12". Both input forms thus end in the
        // same colon-separated upper-case text.
        if (!out.empty() && (out.size() + 1) % 3 == 0)
            out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string KnownCertificates::DefaultPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME. With neither usable the path is
    // empty: Load then gives an empty store and Update refuses to write.
    if (config && config[0] == '/')
        return std::string(config) + "/tavrel/known-certificates";
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0')
        return std::string(home) + "/.config/tavrel/known-certificates";
    return "";
}

KnownCertificates::KnownCertificates(std::string path) : m_path(std::move(path))
{
}

bool KnownCertificates::Load(std::string* why)
{
    // Cleared first, so a failed Load leaves no entries rather than outdated ones. The new items
    // are collected separately and moved in only after the last line has parsed. No lock is needed
    // to read, since the file is replaced whole.
    m_items.clear();
    if (m_path.empty())
        return true;
    std::string text;
    bool exists = false;
    if (!ReadStore(m_path, text, exists, why))
        return false;
    std::vector<Item> items;
    std::vector<Entry> seen;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size(); ++number) {
        // A last line without a newline runs to the end of the text; at then lies past the end and
        // the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        Item item;
        std::string problem;
        if (line.size() > kMaxLineLength) {
            problem = "line too long";
        } else if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#') {
            // Comments and blank lines are kept in their place, so that Update can write them
            // back.
            item.comment = std::string(line);
        } else if (ParseLine(line, seen, item.entry, problem)) {
            item.isEntry = true;
        }
        if (!problem.empty())
            return Fail(why, m_path + ":" + std::to_string(number + 1) + ": " + problem);
        items.push_back(std::move(item));
    }
    m_items = std::move(items);
    return true;
}

KnownCertificates::Verdict KnownCertificates::Check(std::string_view host, std::uint16_t port,
                                                    std::string_view sha256) const
{
    const Entry* entry = Find(host, port);
    if (!entry)
        return Verdict::Unknown;
    const std::optional<std::string> given = ParseSha256Fingerprint(sha256);
    // Both sides are in the normalized form. A fingerprint that cannot be parsed counts as Changed
    // for a remembered host, never as Known.
    return given && *given == entry->sha256 ? Verdict::Known : Verdict::Changed;
}

// The pointer leads into m_items and is valid only until the next Load or change. A host that
// cannot be normalized matches nothing.
const KnownCertificates::Entry* KnownCertificates::Find(std::string_view host,
                                                        std::uint16_t port) const
{
    const std::optional<std::string> normalized = NormalizeHost(host);
    for (const Item& item : m_items) {
        if (item.isEntry && normalized && item.entry.host == *normalized && item.entry.port == port)
            return &item.entry;
    }
    return nullptr;
}

std::vector<KnownCertificates::Entry> KnownCertificates::Entries() const
{
    std::vector<Entry> entries;
    for (const Item& item : m_items) {
        if (item.isEntry)
            entries.push_back(item.entry);
    }
    return entries;
}

template <typename Change>
bool KnownCertificates::Update(Change change, std::string* why)
{
    if (m_path.empty())
        return Fail(why, "no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
    // The lock is held until this method returns, so the read, the replacement and the final Load
    // see no other lock holder's change in between.
    const std::string folder = FolderOf(m_path);
    FolderLock lock;
    if (!EnsureFolder(folder, why) || !lock.Take(folder, why))
        return false;
    // Read again under the lock: what another program wrote meanwhile is kept.
    if (!Load(why))
        return false;
    // The change is made on a copy: if the write fails, m_items still shows what was read from the
    // file.
    std::vector<Item> items = m_items;
    // The header goes only into a new or empty store. Once written, its lines are read back as
    // comments, so it is not added twice.
    std::string text = items.empty() ? kHeader : "";
    change(items);
    for (const Item& item : items) {
        if (item.isEntry)
            text +=
                item.entry.host + " " + std::to_string(item.entry.port) + " " + item.entry.sha256;
        else
            text += item.comment;
        text += '\n';
    }
    if (!ReplaceFile(lock, m_path, text, why))
        return false;
    return Load(why);
}

bool KnownCertificates::Remember(std::string_view host, std::uint16_t port, std::string_view sha256,
                                 std::string* why)
{
    const std::optional<std::string> name = NormalizeHost(host);
    const std::optional<std::string> fingerprint = ParseSha256Fingerprint(sha256);
    // ParsePort refuses port 0, so writing it would make the whole store unreadable at the next
    // Load.
    if (!name || port == 0 || !fingerprint)
        return Fail(why,
                    "cannot remember a certificate without a valid host, port and fingerprint");
    return Update(
        [&](std::vector<Item>& items) {
            for (Item& item : items) {
                if (item.isEntry && item.entry.host == *name && item.entry.port == port) {
                    // A changed certificate replaces the old fingerprint on its own line. Load
                    // allows one entry per host and port, so the first match is the only one.
                    item.entry.sha256 = *fingerprint;
                    return;
                }
            }
            Item item;
            item.isEntry = true;
            item.entry = {*name, port, *fingerprint};
            items.push_back(std::move(item));
        },
        why);
}

bool KnownCertificates::Forget(std::string_view host, std::uint16_t port, std::string* why)
{
    const std::optional<std::string> name = NormalizeHost(host);
    return Update(
        [&](std::vector<Item>& items) {
            // Forgetting an entry that is not there, or a host that cannot be normalized, removes
            // nothing and still succeeds if the file can be rewritten.
            std::erase_if(items, [&](const Item& item) {
                return item.isEntry && name && item.entry.host == *name && item.entry.port == port;
            });
        },
        why);
}

bool KnownCertificates::ForgetAll(std::string* why)
{
    return Update(
        [](std::vector<Item>& items) {
            // Comments and blank lines stay in the file.
            std::erase_if(items, [](const Item& item) { return item.isEntry; });
        },
        why);
}

}  // namespace tavrel
