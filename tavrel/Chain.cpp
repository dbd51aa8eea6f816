#include "tavrel/Chain.h"

#include <cctype>
#include <optional>

#include "ssl/SslSettings.h"
#include "tavrel/ChainSocket.h"

namespace tavrel {

namespace {

struct Scheme {
    std::string_view prefix;
    ProxyKind kind;
    bool resolveThroughProxy;
    std::uint16_t defaultPort;
};

constexpr Scheme kSchemes[] = {
    {"socks4://", ProxyKind::Socks4, false, 1080}, {"socks4a://", ProxyKind::Socks4a, false, 1080},
    {"socks5://", ProxyKind::Socks5, false, 1080}, {"socks5h://", ProxyKind::Socks5, true, 1080},
    {"http://", ProxyKind::Http, false, 8080},
};

bool Fail(std::string* why, std::string reason)
{
    if (why)
        *why = std::move(reason);
    return false;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

// Percent-decoding; a NUL would cut the text short where the layers take C strings.
std::optional<std::string> PercentDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool IsHostChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsAddress6Char(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

std::optional<std::uint16_t> ParsePort(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool ParseHostPort(std::string_view text, ProxySettings& out, std::string* why)
{
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return Fail(why, "unterminated '[' in the proxy address");
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        for (char c : host) {
            if (!IsAddress6Char(c))
                return Fail(why, "invalid IPv6 address in the proxy URL");
        }
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        for (char c : host) {
            if (!IsHostChar(c))
                return Fail(why, "invalid character in the proxy host name");
        }
    }
    if (host.empty())
        return Fail(why, "the proxy URL has no host");
    if (!rest.empty()) {
        if (rest.front() != ':')
            return Fail(why, "unexpected text after the proxy host");
        const std::optional<std::uint16_t> port = ParsePort(rest.substr(1));
        if (!port)
            return Fail(why, "invalid proxy port (1 to 65535)");
        out.port = *port;
    }
    out.host = std::string(host);
    return true;
}

bool ParseCredentials(std::string_view text, ProxySettings& out, std::string* why)
{
    const std::size_t colon = text.find(':');
    const std::optional<std::string> user = PercentDecode(text.substr(0, colon));
    const std::optional<std::string> password = PercentDecode(
        colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1));
    if (!user || !password)
        return Fail(why, "invalid percent-encoding in the proxy credentials");
    if (user->empty())
        return Fail(why, "the proxy URL has credentials without a user name");
    out.user = *user;
    out.password = *password;
    return true;
}

}  // namespace

bool ParseProxyUrl(std::string_view url, ProxySettings& out, std::string* why)
{
    const Scheme* scheme = nullptr;
    for (const Scheme& candidate : kSchemes) {
        if (url.substr(0, candidate.prefix.size()) == candidate.prefix)
            scheme = &candidate;
    }
    if (!scheme)
        return Fail(why, "unknown proxy scheme (socks4, socks4a, socks5, socks5h or http)");
    ProxySettings parsed;
    parsed.kind = scheme->kind;
    parsed.resolveThroughProxy = scheme->resolveThroughProxy;
    parsed.port = scheme->defaultPort;
    std::string_view rest = url.substr(scheme->prefix.size());
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos)
        return Fail(why, "a proxy URL has no path, query or fragment");
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        if (scheme->kind == ProxyKind::Socks4 || scheme->kind == ProxyKind::Socks4a)
            return Fail(why, "SOCKS4 proxies take no user name or password");
        if (!ParseCredentials(rest.substr(0, at), parsed, why))
            return false;
        rest = rest.substr(at + 1);
    }
    if (!ParseHostPort(rest, parsed, why))
        return false;
    out = std::move(parsed);
    return true;
}

const char* ProxyKindName(ProxyKind kind)
{
    switch (kind) {
        case ProxyKind::Socks4:
            return "SOCKS4";
        case ProxyKind::Socks4a:
            return "SOCKS4A";
        case ProxyKind::Socks5:
            return "SOCKS5";
        case ProxyKind::Http:
            return "HTTP";
        case ProxyKind::None:
            break;
    }
    return "no";
}

std::string ProxyUrlForDisplay(const ProxySettings& proxy)
{
    std::string scheme;
    switch (proxy.kind) {
        case ProxyKind::None:
            return "";
        case ProxyKind::Socks4:
            scheme = "socks4://";
            break;
        case ProxyKind::Socks4a:
            scheme = "socks4a://";
            break;
        case ProxyKind::Socks5:
            scheme = proxy.resolveThroughProxy ? "socks5h://" : "socks5://";
            break;
        case ProxyKind::Http:
            scheme = "http://";
            break;
    }
    std::string text = scheme;
    if (!proxy.user.empty())
        text += proxy.user + ":***@";
    return text + detail::HostBesidePort(proxy.host) + ":" + std::to_string(proxy.port);
}

namespace detail {

std::string HostBesidePort(const std::string& host)
{
    if (host.find(':') == std::string::npos || host.front() == '[')
        return host;
    return "[" + host + "]";
}

bool ReadSha256Fingerprint(const std::string& text, Sha256Digest& out)
{
    // "AB12..." (64 digits) or "AB:12:..." (95 characters, a colon after every pair but the last).
    const bool colons = text.find(':') != std::string::npos;
    const std::size_t step = colons ? 3 : 2;
    Sha256Digest digest{};
    if (text.size() != digest.size() * step - (colons ? 1 : 0))
        return false;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const std::size_t at = i * step;
        const int high = HexValue(text[at]);
        const int low = HexValue(text[at + 1]);
        if (high < 0 || low < 0 || (colons && i + 1 < digest.size() && text[at + 2] != ':'))
            return false;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    out = digest;
    return true;
}

SslClientSettings LayerSettings(const Chain& chain)
{
    const TlsSettings& tls = chain.tls;
    SslClientSettings settings;
    settings.serverName = tls.serverName.empty() ? chain.host : tls.serverName;
    settings.sendServerName = tls.sendServerName;
    settings.checkServerName = tls.checkHostName;
    settings.resumeSessions = tls.resumeSessions;
    settings.destinationHost = chain.host;
    settings.destinationPort = chain.port;
    // A pinned certificate is the one trusted: every certificate is put to the pin, also one
    // that a CA would vouch for.
    switch (tls.pinnedSha256.empty() ? tls.trust : Trust::None) {
        case Trust::None:
            settings.trust = SslTrust::None;
            break;
        case Trust::System:
            settings.trust = SslTrust::System;
            break;
        case Trust::File:
            settings.trust = SslTrust::File;
            settings.trustPath = tls.trustPath;
            break;
        case Trust::Directory:
            settings.trust = SslTrust::Directory;
            settings.trustPath = tls.trustPath;
            break;
    }
    return settings;
}

}  // namespace detail

namespace {

std::string CheckTls(const Chain& chain)
{
    if (!chain.tls.enabled)
        return "";
    if (const std::string why = CheckSslClientSettings(detail::LayerSettings(chain)); !why.empty())
        return "TLS: " + why;
    detail::Sha256Digest pin;
    if (!chain.tls.pinnedSha256.empty() &&
        !detail::ReadSha256Fingerprint(chain.tls.pinnedSha256, pin)) {
        return "TLS: the pinned SHA-256 fingerprint is not 32 bytes in hex";
    }
    return "";
}

}  // namespace

std::string CheckChain(const Chain& chain)
{
    if (chain.host.empty())
        return "no destination host";
    if (chain.host.find('\0') != std::string::npos)
        return "the destination host contains a NUL byte";
    if (chain.port == 0)
        return "no destination port";
    if (chain.connectTimeout.count() < 0)
        return "negative connect timeout";
    if (const std::string why = CheckTls(chain); !why.empty())
        return why;
    const ProxySettings& proxy = chain.proxy;
    if (proxy.kind == ProxyKind::None)
        return "";
    if (proxy.host.empty() || proxy.port == 0)
        return "the proxy needs a host and a port";
    const bool socks4 = proxy.kind == ProxyKind::Socks4 || proxy.kind == ProxyKind::Socks4a;
    if (socks4 && (!proxy.user.empty() || !proxy.password.empty()))
        return "SOCKS4 proxies take no user name or password";
    if (proxy.user.find('\0') != std::string::npos ||
        proxy.password.find('\0') != std::string::npos)
        return "the proxy credentials contain a NUL byte";
    return "";
}

}  // namespace tavrel
