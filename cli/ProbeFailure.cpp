// What failed, in words and numbers: the proxy's own reason for a refused handshake, the
// certificate's for a refused certificate, else the entry's message.
#include "cli/Probe.h"
#include "cli/TextEscape.h"
#include "tavrel/proxy/ProxyLayer.h"

namespace tavrel::probe {

namespace {

// The reply codes in the words of RFC 1928 and of the SOCKS4 protocol.
std::string SocksReplyWords(ProxyKind kind, int code)
{
    // Indexed by the reply code itself, so the order is fixed. Slot 0 only keeps the positions
    // aligned, since the test below lets in codes 1 to 8.
    static const char* const kSocks5[] = {
        "",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    const char* words = "unknown reply";
    if (kind == ProxyKind::Socks5 && code > 0 && code <= 8)
        words = kSocks5[code];
    else if (kind != ProxyKind::Socks5 && code == 91)
        words = "request rejected or failed";
    else if (kind != ProxyKind::Socks5 && code == 92)
        words = "the proxy could not reach the client's identd";
    else if (kind != ProxyKind::Socks5 && code == 93)
        words = "the client's identd reported another user";
    return std::string(words) + " (reply " + std::to_string(code) + ")";
}

}  // namespace

std::string Probe::ProxyRefusalText(const Error& error) const
{
    const ProxySettings& proxy = m_options.chain.proxy;
    // A colon marks an IPv6 literal, whose brackets keep the port apart: ::1 and 1080 become
    // "[::1]:1080".
    const bool v6 = proxy.host.find(':') != std::string::npos;
    const std::string text = std::string(ProxyKindName(proxy.kind)) + " proxy " +
                             (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" +
                             std::to_string(proxy.port) + " refused the connection: ";
    // The authentication statuses return first and so win over a reply text or code.
    switch (error.proxyStatus) {
        case PROXY_ERR_AUTH_REQUIRED:
            return text + "authentication required";
        case PROXY_ERR_AUTH_FAILED:
            return text + "authentication failed";
        case PROXY_ERR_AUTH_TYPE_UNKNOWN:
            return text + "no authentication method in common";
        default:
            break;
    }
    // The proxy's own words say more than a number, so they come before the code. They are added
    // unescaped: whoever shows the result must escape it, as Reporter::Failure does.
    if (!error.proxyReply.empty())
        return text + error.proxyReply;
    // Zero stands for no code here and falls through to the last sentence.
    if (error.proxyRefusalCode != 0)
        return text + SocksReplyWords(proxy.kind, error.proxyRefusalCode);
    return text + "closed the connection without a valid reply";
}

std::string Probe::FailureText(const Error& error) const
{
    if (error.failure == Failure::ProxyRefused)
        return ProxyRefusalText(error);
    // Without a stored certificate there is no reason or verify result to read, so the entry's
    // message is used instead.
    if (error.failure == Failure::CertificateRejected && m_certificate) {
        std::string text = "certificate of " +
                           HostAndPort(m_options.chain.host, m_options.chain.port) +
                           " not trusted: " + m_certificate->reason + " (verify result " +
                           std::to_string(m_certificate->verifyResult) + ")";
        return m_refusal.empty() ? text : text + ": " + m_refusal;
    }
    return error.message;
}

}  // namespace tavrel::probe
