// A connection described as data: the destination, an optional proxy, optional TLS with its
// trust settings, and a connect timeout. Plain values; nothing here touches the network.
//
//     tavrel::Chain chain;
//     chain.host = "example.test";
//     chain.port = 443;
//     std::string why;
//     if (!tavrel::ParseProxyUrl("socks5h://user:secret@127.0.0.1:1080", chain.proxy, &why))
//         ...                                   // why says what is wrong with the URL
//     chain.tls.enabled = true;
//     chain.connectTimeout = std::chrono::seconds(10);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

enum class ProxyKind { None, Socks4, Socks4a, Socks5, Http };

struct ProxySettings {
    ProxyKind kind = ProxyKind::None;
    std::string host;
    std::uint16_t port = 0;
    // Offered to SOCKS5 (RFC 1929) and HTTP (Basic) proxies when `user` is not empty.
    std::string user;
    std::string password;
    // Destination names go to the proxy as given, never looked up here (socks5h://). SOCKS4
    // cannot carry a name, so a name with this setting fails there.
    bool resolveThroughProxy = false;
};

// "socks4://", "socks4a://", "socks5://", "socks5h://" or "http://", then optional
// "user:password@" (percent-encoded), the host (an IPv6 literal in brackets) and an optional
// ":port" (default 1080 for SOCKS, 8080 for HTTP). A trailing "/" is allowed, nothing after it.
// False with the reason in *why (when given); `out` is then left as it was.
bool ParseProxyUrl(std::string_view url, ProxySettings& out, std::string* why = nullptr);

// The proxy as a URL for display: the password is never shown ("socks5://user:***@host:1080").
std::string ProxyUrlForDisplay(const ProxySettings& proxy);

// The protocol's name in messages: "SOCKS4", "SOCKS4A", "SOCKS5", "HTTP" ("no" for None).
const char* ProxyKindName(ProxyKind kind);

enum class Trust {
    None,       // no CA certificates: every certificate is put to the certificate question
    System,     // the system's CA store
    File,       // the CA certificates in `TlsSettings::trustPath` (a PEM file)
    Directory,  // the CA certificates in the folder `TlsSettings::trustPath` (hashed names)
};

using Sha1Digest = std::array<unsigned char, 20>;

struct TlsSettings {
    bool enabled = false;
    // Sent as SNI (when a host name, not an address) and checked against the certificate: its DNS
    // names (the common name only when it has none), or its IP addresses for an address. Empty:
    // the destination host. A certificate for another name is put to the certificate question.
    std::string serverName;
    bool sendServerName = true;
    Trust trust = Trust::System;
    std::string trustPath;
    bool checkHostName = true;
    // Accept exactly the certificate with this SHA-256 fingerprint (64 hex digits, colons allowed
    // between the pairs) and refuse any other without a question, whatever the settings below
    // and the CA certificates would accept.
    std::string pinnedSha256;
    // Accepted without a question: the SHA-1 digests a user chose to trust.
    std::vector<Sha1Digest> trustedSha1;
    // Accept every certificate without a question (testing only: anyone in the path can
    // read and change the traffic).
    bool acceptAnyCertificate = false;
    // A session whose certificate verified (no question asked, no pin) is resumed by the next
    // connection to the same host and port with the same TLS settings, which then skips most of
    // the handshake; a certificate that was put to the question is asked about every time.
    bool resumeSessions = true;
};

struct Chain {
    std::string host;  // name or dotted address of the destination
    std::uint16_t port = 0;
    ProxySettings proxy;
    TlsSettings tls;
    // Look-up, TCP connect, proxy and TLS handshakes up to "connected"; 0 waits for ever. A
    // certificate question stops the clock while it is open.
    std::chrono::milliseconds connectTimeout{0};
};

// Why a chain cannot be used ("" when it can): no host, port 0, a proxy without host or port,
// credentials for a proxy kind that carries none; with TLS, a server name (or else the host) that
// no TLS session can carry, a trust file or folder without its path, a pin that is no SHA-256
// fingerprint.
std::string CheckChain(const Chain& chain);

}  // namespace tavrel
#pragma GCC visibility pop
