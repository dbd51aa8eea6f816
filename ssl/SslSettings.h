// How a CSslLayer sets up its client session: the server name it asks for and checks, the CA
// certificates it trusts, and whether it resumes an earlier session with the same server. The
// defaults are the session the layer makes without settings: no server name, no CA certificates
// of its own (every certificate is put to the owner), so nothing is ever resumed.
#pragma once

#include <string>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

enum class SslTrust : int {
    None = 0,       // no CA certificates of the layer's own: every certificate is put to the owner
    System = 1,     // the system's CA store (OpenSSL's default file and folder)
    File = 2,       // the CA certificates in the PEM file `trustPath`
    Directory = 3,  // the CA certificates in the folder `trustPath` (hashed names: openssl rehash)
};

struct SslClientSettings {
    // The server's name. A host name is sent as SNI and checked against the certificate's DNS
    // names (its common name only when it has none); an address (IPv4, or IPv6 with or without
    // brackets) is checked against its IP addresses and never sent. A trailing dot is dropped.
    // Empty: no name is sent and none is checked.
    std::string serverName;
    bool sendServerName = true;   // SNI for a host name
    bool checkServerName = true;  // a certificate for another name fails verification
    SslTrust trust = SslTrust::None;
    std::string trustPath;  // the file or folder of SslTrust::File and SslTrust::Directory
    // A session whose certificate verified with no question to the owner is kept for the next
    // connection to the same destination with the same server name and trust settings, and
    // offered there; a resumed session asks no question either. Only with a destination.
    bool resumeSessions = true;
    std::string destinationHost;  // the host and port the connection goes to
    unsigned int destinationPort = 0;
};

// Why CSslLayer::SetClientSettings refused settings ("" when it takes them): a server name that
// is empty after its trailing dot, longer than 253 characters, with a character outside
// printable ASCII or a space, or with a ':' but no IPv6 address; a file or folder trust without
// its path.
std::string CheckSslClientSettings(const SslClientSettings& settings);

}  // namespace tavrel
#pragma GCC visibility pop
