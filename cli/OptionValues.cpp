/*
 * Turns the option texts collected from the command line into a checked set of probe options.
 * RawOptions::Set stores each option as it was typed and notes where a proxy password lies in
 * argv; HideSecrets then blanks those bytes, while the stored copies stay readable. BuildOptions
 * works on the copies: host and port first, then proxy, TLS and times, and last the chain as a
 * whole. Each step returns false with a one-line error, and the first failure ends the work, so
 * the output may be half filled by then and must not be used.
 */
#include "cli/OptionValues.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "tavrel/KnownCertificates.h"

namespace tavrel::probe {

namespace {

using namespace std::chrono;

// Seconds as "5", "0.25" or "1.5": no sign, no exponent, below a million seconds. Rounded up to
// whole milliseconds, so a tiny positive value never means "no limit".
std::optional<milliseconds> ParseSeconds(const std::string& text)
{
    // Without a dot, find gives npos and substr takes the whole text, so "5" has an empty
    // fraction. A second dot, as in "1.2.3", lands in the fraction and is refused there as a
    // non-digit.
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // One side of the dot may be empty (".5", "5."), but not both. The length limits also keep the
    // sums below far inside a long long.
    if ((whole.empty() && fraction.empty()) || whole.size() > 6 || fraction.size() > 9)
        return std::nullopt;
    long long ms = 0;
    for (char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    ms *= 1000;
    long long nanos = 0;
    // Pads the fraction with zeros to nine digits, which makes it a count of nanoseconds: "25"
    // becomes 250000000.
    for (std::size_t i = 0; i < 9; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (c < '0' || c > '9')
            return std::nullopt;
        nanos = nanos * 10 + (c - '0');
    }
    // Adding 999'999 before the division rounds up: 250000000 ns gives exactly 250 ms, while 100
    // ns ("0.0000001") gives 1 ms. A plain "0" stays 0.
    return milliseconds(ms + (nanos + 999'999) / 1'000'000);
}

// Position of a character in the standard base64 alphabet, 0 to 63, or -1 for any other, including
// '=' and the URL-safe '-' and '_'.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// 32 bytes as base64: 43 characters, and the one '=' of padding that may follow.
std::string PinFromBase64(std::string_view text)
{
    // The padding is dropped only at the full length of 44; a '=' anywhere else fails as a
    // character without a value.
    if (text.size() == 44 && text.back() == '=')
        text.remove_suffix(1);
    if (text.size() != 43)
        return "";
    std::array<unsigned char, 33> bytes{};
    unsigned bits = 0;
    int count = 0;
    std::size_t out = 0;
    // Each character adds six bits at the low end, and a byte is taken from the top as soon as
    // eight are waiting. Older bits shift out of the unsigned value, which does no harm because
    // they have been stored already. 43 characters make 258 bits: 32 bytes and two bits left in
    // count.
    for (char c : text) {
        const int value = Base64Value(c);
        if (value < 0)
            return "";
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes[out++] = static_cast<unsigned char>(bits >> count);
        }
    }
    // The last character carries two bits that are not part of the 32 bytes: they must be 0.
    if ((bits & ((1u << count) - 1)) != 0)
        return "";
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    // Same form as the hex route in ParsePin gives: upper case, with a colon before every byte but
    // the first.
    for (std::size_t i = 0; i < 32; ++i)
        hex += std::string(i ? ":" : "") + kHex[bytes[i] >> 4] + kHex[bytes[i] & 15];
    return hex;
}

// Changes the host in place: "[::1]" becomes "::1". The brackets go first, so "[]" is reported as
// empty.
bool CheckHost(std::string& host, std::string& error)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        error = "the host is empty";
        return false;
    }
    for (char c : host) {
        // Through unsigned char, bytes from 0x80 up stay above 0x20 and are let through; where
        // char is signed they would be negative and be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            error = "the host contains a space or a control character";
            return false;
        }
    }
    return true;
}

// Writes the port only on success. At most five digits are taken, so the value cannot overflow:
// "00080" gives 80, and "70000" is read in full and then refused by the range check.
bool CheckPort(const std::string& text, std::uint16_t& port, std::string& error)
{
    unsigned value = 0;
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) {
        digits = digits && c >= '0' && c <= '9';
        // Once a character is not a digit, digits stays false and the value stays 0 for the rest
        // of the text.
        value = digits ? value * 10 + static_cast<unsigned>(c - '0') : 0;
    }
    if (!digits || value == 0 || value > 65535) {
        error = "the port must be a number from 1 to 65535: '" + text + "'";
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Having neither proxy option is a success and leaves the proxy settings as they were. The URL is
// parsed first, so that a user and password from --proxy-user replace whatever it put there.
bool BuildProxy(const RawOptions& raw, ProbeOptions& out, std::string& error)
{
    ProxySettings& proxy = out.chain.proxy;
    if (!raw.proxyUrl) {
        if (raw.proxyUser)
            error = "--proxy-user needs --proxy";
        return !raw.proxyUser;
    }
    std::string why;
    if (!ParseProxyUrl(*raw.proxyUrl, proxy, &why)) {
        error = "invalid proxy URL: " + why;
        return false;
    }
    if (!raw.proxyUser)
        return true;
    if (proxy.kind == ProxyKind::Socks4 || proxy.kind == ProxyKind::Socks4a) {
        error = "SOCKS4 proxies take no user name or password (--proxy-user)";
        return false;
    }
    // Splits at the first colon, so a password may contain colons: "bob:a:b" is user "bob" with
    // password "a:b". "bob:" means an empty password, while "bob" alone sets askProxyPassword and
    // Main asks for it.
    const std::size_t colon = raw.proxyUser->find(':');
    proxy.user = raw.proxyUser->substr(0, colon);
    proxy.password = colon == std::string::npos ? "" : raw.proxyUser->substr(colon + 1);
    out.askProxyPassword = colon == std::string::npos;
    if (proxy.user.empty()) {
        error = "--proxy-user needs a user name (USER:PASSWORD)";
        return false;
    }
    return true;
}

// Checks the path while the option's name is still known, so that the message can say which option
// is at fault.
bool Readable(const std::string& path, std::string& error, const char* option)
{
    if (::access(path.c_str(), R_OK) == 0)
        return true;
    error = std::string(option) + ": cannot read '" + path + "': " + std::strerror(errno);
    return false;
}

// First refuses options that make no sense without --tls, then pairs that contradict each other,
// and only then fills in the settings. The order of the trust steps matters, since each later one
// overrides the one before: system or none, then a file or directory, then a pin.
bool BuildTls(const RawOptions& raw, ProbeOptions& out, std::string& error)
{
    TlsSettings& tls = out.chain.tls;
    const std::pair<bool, const char*> needsTls[] = {
        {raw.caCert.has_value(), "--cacert"},
        {raw.caPath.has_value(), "--capath"},
        {raw.noSystemCa, "--no-system-ca"},
        {raw.pin.has_value(), "--pin"},
        {raw.insecure, "--insecure"},
        {raw.sni.has_value(), "--sni"},
        {raw.noSni, "--no-sni"},
    };
    for (const auto& [given, name] : needsTls) {
        if (given && !raw.tls) {
            error = std::string(name) + " needs --tls";
            return false;
        }
    }
    const std::pair<bool, const char*> conflicts[] = {
        {raw.caCert && raw.caPath, "--cacert and --capath"},
        {raw.insecure && raw.pin, "--insecure and --pin"},
        {raw.sni && raw.noSni, "--sni and --no-sni"},
    };
    for (const auto& [clash, names] : conflicts) {
        if (clash) {
            error = std::string(names) + " cannot be used together";
            return false;
        }
    }
    tls.enabled = raw.tls;
    // With --cacert or --capath this choice is replaced just below, whether or not --no-system-ca
    // was given.
    tls.trust = raw.noSystemCa ? Trust::None : Trust::System;
    if (raw.caCert) {
        tls.trust = Trust::File;
        tls.trustPath = *raw.caCert;
        if (!Readable(tls.trustPath, error, "--cacert"))
            return false;
    } else if (raw.caPath) {
        tls.trust = Trust::Directory;
        tls.trustPath = *raw.caPath;
        if (!Readable(tls.trustPath, error, "--capath"))
            return false;
    }
    if (raw.sni) {
        tls.serverName = *raw.sni;
        if (!CheckHost(tls.serverName, error)) {
            error = "--sni: " + error;
            return false;
        }
    }
    tls.sendServerName = !raw.noSni;
    tls.acceptAnyCertificate = raw.insecure;
    // Comes after the CA options on purpose, so that it has the last word on trust. A --cacert
    // path given together with a pin must still be readable, though its trust setting is replaced
    // here.
    if (raw.pin) {
        out.pinSha256 = ParsePin(*raw.pin);
        if (out.pinSha256.empty()) {
            error = "--pin needs sha256// and the SHA-256 fingerprint in hex or base64";
            return false;
        }
        // The pin alone decides: a certificate some CA vouches for is still not this one.
        tls.trust = Trust::None;
        tls.pinnedSha256 = out.pinSha256;
    }
    return true;
}

bool BuildTimes(const RawOptions& raw, ProbeOptions& out, std::string& error)
{
    // The table holds pointers to the optionals, so *text is the optional and **text the string in
    // it. An option that was not given leaves its default in place.
    const std::pair<const std::optional<std::string>*, const char*> times[] = {
        {&raw.connectTimeout, "--connect-timeout"}, {&raw.maxTime, "--max-time"}};
    for (const auto& [text, name] : times) {
        if (!*text)
            continue;
        const std::optional<milliseconds> value = ParseSeconds(**text);
        if (!value) {
            error = std::string(name) + ": not a number of seconds: '" + **text + "'";
            return false;
        }
        (text == &raw.connectTimeout ? out.chain.connectTimeout : out.maxTime) = *value;
    }
    return true;
}

}  // namespace

// An id stands in just one of the two tables, and value is read only for ids outside kFlags, so
// null is fine for a flag. A flag can only be switched on. An id added to OptionId has to be
// entered in one table here as well, or giving the option has no effect.
void RawOptions::Set(OptionId id, char* value)
{
    using Text = std::optional<std::string> RawOptions::*;
    using Flag = bool RawOptions::*;
    static constexpr std::pair<OptionId, Text> kTexts[] = {
        {OptionId::Proxy, &RawOptions::proxyUrl},
        {OptionId::ProxyUser, &RawOptions::proxyUser},
        {OptionId::CaCert, &RawOptions::caCert},
        {OptionId::CaPath, &RawOptions::caPath},
        {OptionId::Pin, &RawOptions::pin},
        {OptionId::Sni, &RawOptions::sni},
        {OptionId::ConnectTimeout, &RawOptions::connectTimeout},
        {OptionId::MaxTime, &RawOptions::maxTime},
    };
    static constexpr std::pair<OptionId, Flag> kFlags[] = {
        {OptionId::Tls, &RawOptions::tls},
        {OptionId::NoSystemCa, &RawOptions::noSystemCa},
        {OptionId::Insecure, &RawOptions::insecure},
        {OptionId::NoSni, &RawOptions::noSni},
        {OptionId::Verbose, &RawOptions::verbose},
        {OptionId::Json, &RawOptions::json},
        {OptionId::Interactive, &RawOptions::interactive},
        {OptionId::FirstBlock, &RawOptions::firstBlock},
        {OptionId::Help, &RawOptions::help},
        {OptionId::Version, &RawOptions::version},
    };
    for (const auto& [option, flag] : kFlags) {
        if (option == id)
            this->*flag = true;
    }
    for (const auto& [option, text] : kTexts) {
        if (option == id)
            this->*text = std::string(value);
    }
    // Where the password sits in the argument, to be overwritten once it has been read.
    if (id == OptionId::Proxy) {
        char* scheme = std::strstr(value, "://");
        char* at = scheme ? std::strrchr(scheme, '@') : nullptr;
        char* colon = at ? std::strchr(scheme + 3, ':') : nullptr;
        if (colon && colon < at)
            m_secrets.emplace_back(colon + 1, at - colon - 1);
    } else if (id == OptionId::ProxyUser) {
        if (char* colon = std::strchr(value, ':'))
            m_secrets.emplace_back(colon + 1, std::strlen(colon + 1));
    }
}

// Needs the argv strings to be still in place, since m_secrets points into them. The length of
// each argument stays the same, and clearing the list makes a second call do nothing.
void RawOptions::HideSecrets()
{
    for (const auto& [bytes, length] : m_secrets)
        std::memset(bytes, '*', length);
    m_secrets.clear();
}

bool BuildOptions(const RawOptions& raw, ProbeOptions& out, std::string& error)
{
    // With three or more arguments the error names the third, the first one too many.
    if (raw.positional.size() != 2) {
        error = raw.positional.empty()       ? "no host and port given"
                : raw.positional.size() == 1 ? "no port given"
                                             : "unexpected argument '" + raw.positional[2] + "'";
        return false;
    }
    out.chain.host = raw.positional[0];
    if (!CheckHost(out.chain.host, error) || !CheckPort(raw.positional[1], out.chain.port, error))
        return false;
    if (!BuildProxy(raw, out, error) || !BuildTls(raw, out, error) || !BuildTimes(raw, out, error))
        return false;
    if (raw.interactive && raw.firstBlock) {
        error = "--interactive and --first-block cannot be used together";
        return false;
    }
    out.mode = raw.interactive  ? Mode::Interactive
               : raw.firstBlock ? Mode::FirstBlock
                                : Mode::Print;
    out.verbose = raw.verbose;
    out.json = raw.json;
    // Runs once everything is filled in, because it judges the chain as a whole; an empty text
    // means there is no objection.
    const std::string why = CheckChain(out.chain);
    if (!why.empty()) {
        error = why;
        return false;
    }
    return true;
}

// Tries the fingerprint parser first and base64 second. A text of 64 hex digits can never pass as
// base64, which must be 43 characters after the padding is dropped, so the order creates no
// ambiguity.
std::string ParsePin(const std::string& text)
{
    constexpr std::string_view kPrefix = "sha256//";
    // A text shorter than the prefix compares as unequal, so the substr below is only reached with
    // at least eight characters.
    if (text.compare(0, kPrefix.size(), kPrefix) != 0)
        return "";
    const std::string_view value = std::string_view(text).substr(kPrefix.size());
    if (const std::optional<std::string> hex = ParseSha256Fingerprint(value))
        return *hex;
    return PinFromBase64(value);
}

}  // namespace tavrel::probe
