// The certificates a user chose to trust for good ("always"), shared by the programs on the
// library: per host and port, the certificate's SHA-256 fingerprint, in one small text file in
// the user's configuration folder.
//
//     tavrel::KnownCertificates known;          // ~/.config/tavrel/known-certificates
//     std::string why;
//     if (!known.Load(&why))
//         ...                                   // malformed or unreadable: say so, trust nothing
//     switch (known.Check("example.test", 443, info.sha256)) { ... }
//     if (!known.Remember("example.test", 443, info.sha256, &why))
//         ...
//
// The file holds one entry a line, "HOST PORT FINGERPRINT" (the fingerprint as upper-case hex
// pairs joined by colons), and comment lines starting with '#', which are kept when the file is
// written again. It is written atomically (a temporary file in the same folder, flushed to disk
// and renamed over the old one), under a lock on its folder, so programs writing at the same
// time keep each other's entries. The folder is made readable by the user alone (0700), the file
// too (0600). A file that is malformed, not the user's own or writable by others is reported and
// never used or overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

// "AB:CD:..." (32 pairs) from 64 hex digits, in either case, with or without a colon between
// every two; nullopt for anything else.
std::optional<std::string> ParseSha256Fingerprint(std::string_view text);

class KnownCertificates {
public:
    struct Entry {
        std::string host;  // lower case; an IPv6 address without brackets
        std::uint16_t port = 0;
        std::string sha256;  // "AB:CD:..."
    };

    enum class Verdict {
        Unknown,  // nothing remembered for this host and port
        Known,    // this certificate was remembered for them
        Changed,  // another certificate was remembered for them
    };

    // $XDG_CONFIG_HOME/tavrel/known-certificates when XDG_CONFIG_HOME is an absolute path, else
    // $HOME/.config/tavrel/known-certificates; "" when neither is set.
    static std::string DefaultPath();

    explicit KnownCertificates(std::string path = DefaultPath());

    // Reads the file; a missing file is an empty store. False with *why (the file, the line and
    // what is wrong) when it cannot be read, is malformed, is not the user's own or others can
    // write it: the store is then empty, and Remember and Forget leave the file alone.
    bool Load(std::string* why = nullptr);

    Verdict Check(std::string_view host, std::uint16_t port, std::string_view sha256) const;
    // The remembered entry for the host and port, or null.
    const Entry* Find(std::string_view host, std::uint16_t port) const;
    std::vector<Entry> Entries() const;

    // Remembers the fingerprint for the host and port, in place of another one. The file is
    // read again first, under the lock; false with *why when it cannot be written or the file
    // read then is malformed (nothing is changed).
    bool Remember(std::string_view host, std::uint16_t port, std::string_view sha256,
                  std::string* why = nullptr);
    // Forgets the host and port (true also when nothing was remembered for them).
    bool Forget(std::string_view host, std::uint16_t port, std::string* why = nullptr);
    // Forgets every entry; comment lines stay.
    bool ForgetAll(std::string* why = nullptr);

    const std::string& Path() const { return m_path; }

private:
    struct Item {
        bool isEntry = false;
        std::string comment;  // the line as it was, for a comment or an empty line
        Entry entry;
    };

    template <typename Change>
    bool Update(Change change, std::string* why);

    std::string m_path;
    std::vector<Item> m_items;
};

}  // namespace tavrel
#pragma GCC visibility pop
