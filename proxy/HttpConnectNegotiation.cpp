// HTTP/1.1 CONNECT for CProxyLayer: the request, optionally with Basic credentials, and the one
// reply step that reads the response header without taking a byte of the tunnelled stream.
#include <cstring>

#include "proxy/Base64Encoder.h"
#include "proxy/ProxyLayer.h"
#include "proxy/ProxyReplies.h"
#include "proxy/ProxyWire.h"
#include "socket/LayeredSocket.h"

namespace tavrel {

namespace pr = proxyreply;
namespace pw = proxywire;

namespace {

constexpr char kNotHttp[] = "No valid HTTP reponse";

// The Basic token of "user:password" on one line: the encoder breaks its text every 72
// characters, and a break inside a header line would end the header early.
bool BasicToken(const SecretText& credentials, SecretText& token)
{
    CBase64Encoder encoder;
    const int length = static_cast<int>(credentials.size());
    SecretText encoded(CBase64Encoder::EncodedSize(length), '\0');
    if (!encoder.Encode(reinterpret_cast<const unsigned char*>(credentials.data()), length,
                        encoded.data())) {
        return false;
    }
    token.clear();
    token.reserve(encoded.size());
    for (const char c : encoded) {
        if (c == '\0')
            break;
        if (c != '\r' && c != '\n')
            token.push_back(c);
    }
    return true;
}

std::size_t TextSize(const std::optional<std::string>& text)
{
    return text ? text->size() : 0;
}

void AppendText(SecretText& out, const std::optional<std::string>& text)
{
    if (text)
        out.append(text->data(), text->size());
}

}  // namespace

// CONNECT host:port HTTP/1.1\r\n
// Host: host:port\r\n
// [Authorization: Basic token\r\nProxy-Authorization: Basic token\r\n]
// \r\n
// Built in strings sized to fit: long names or credentials are sent whole, never cut. Every
// buffer that held the credentials or the token is wiped when it is given back (Secret.h).
bool CProxyLayer::BuildHttpRequest(SecretText& request) const
{
    // The name as the caller gave it; else the address, an IPv6 one in brackets (RFC 9110's
    // authority form), so the colons inside it are not read as the port's.
    std::string host;
    if (m_destHost && !m_destHost->empty()) {
        host = *m_destHost;
    } else if (m_destAddress6) {
        host = "[" + DestinationAddressText() + "]";
    } else {
        host = DestinationAddressText();
    }
    const std::string target =
        host + ":" + std::to_string(win::ntohs(static_cast<std::uint16_t>(m_destPort)));
    static constexpr char kAuthorization[] = "Authorization: Basic ";
    static constexpr char kProxyAuthorization[] = "\r\nProxy-Authorization: Basic ";
    SecretText token;
    if (m_useCredentials) {
        SecretText credentials;
        credentials.reserve(TextSize(m_user) + 1 + TextSize(m_password));
        AppendText(credentials, m_user);
        credentials.push_back(':');
        AppendText(credentials, m_password);
        if (!BasicToken(credentials, token))
            return false;
    }
    request.clear();
    request.reserve(2 * target.size() + 2 * token.size() + 128);
    request.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ");
    request.append(target).append("\r\n");
    if (m_useCredentials) {
        request.append(kAuthorization).append(token);
        request.append(kProxyAuthorization).append(token).append("\r\n");
    }
    request.append("\r\n");
    return true;
}

// Reads 8 bytes first and then one at a time, so nothing behind the empty line that ends the
// header is taken from the socket. Returns true when the header needs more bytes.
bool CProxyLayer::HttpStepOnce()
{
    if (CurrentStep<HttpStep>() != HttpStep::Header)
        return false;
    char scratch[pw::HTTP_FIRST_READ];
    const int wanted = m_httpHeader ? 1 : pw::HTTP_FIRST_READ;
    const int received = ReceiveReply(scratch, wanted);
    if (received <= 0)
        return false;
    if (!m_httpHeader)
        m_httpHeader.emplace();
    std::string statusLine;
    switch (pr::FeedHttpHeader(*m_httpHeader, scratch, static_cast<std::size_t>(received),
                               m_httpScan, &statusLine)) {
        case pr::HttpHeaderState::NeedMore:
            return true;
        case pr::HttpHeaderState::Complete:
            CompleteHandshake();
            return false;
        case pr::HttpHeaderState::NotHttp:
            FailHandshake(PROXY_ERR_REQUEST_FAILED, reinterpret_cast<std::intptr_t>(kNotHttp),
                          win::WSAECONNABORTED);
            return false;
        case pr::HttpHeaderState::StatusRefused:
            FailHandshake(PROXY_ERR_REQUEST_FAILED,
                          reinterpret_cast<std::intptr_t>(statusLine.c_str()),
                          win::WSAECONNABORTED);
            return false;
        case pr::HttpHeaderState::TooLong:
            FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
            return false;
    }
    return false;
}

}  // namespace tavrel
