// SOCKS4, SOCKS4A and SOCKS5 (RFC 1928, with RFC 1929 user name/password) for CProxyLayer:
// the requests and the reply steps. Every reply is read in exact byte counts; the layouts are
// drawn in ProxyWire.h.
#include <cstring>

#include "proxy/ProxyLayer.h"
#include "proxy/ProxyReplies.h"
#include "proxy/ProxyWire.h"
#include "socket/LayeredSocket.h"

namespace tavrel {

namespace pr = proxyreply;
namespace pw = proxywire;

namespace {

void AppendBytes(SecretBytes& out, const void* data, std::size_t length)
{
    // Byte by byte: GCC 12 at -O3 misreads a range insert after push_back as out of bounds, and
    // these requests are a few hundred bytes at most.
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(p[i]);
}

void AppendText(SecretBytes& out, const std::optional<std::string>& text)
{
    if (text)
        AppendBytes(out, text->data(), text->size());
}

std::size_t TextSize(const std::optional<std::string>& text)
{
    return text ? text->size() : 0;
}

std::uint8_t TextLength(const std::optional<std::string>& text)
{
    // Connect and Listen refuse longer texts before anything is sent.
    return static_cast<std::uint8_t>(TextSize(text));
}

}  // namespace

SecretBytes CProxyLayer::BuildSocks4Request() const
{
    SecretBytes out;
    out.reserve(9 + TextSize(m_destHost) + 1);
    out.push_back(pw::SOCKS4_VERSION);
    out.push_back(m_handshake == HANDSHAKE_BIND ? pw::SOCKS4_CMD_BIND : pw::SOCKS4_CMD_CONNECT);
    const auto port = static_cast<std::uint16_t>(m_destPort);
    AppendBytes(out, &port, 2);
    if (m_destAddress != 0) {
        AppendBytes(out, &m_destAddress, 4);
        out.push_back(0);  // empty user id: the configured user is never sent to SOCKS4
    } else {
        AppendBytes(out, pw::SOCKS4A_NAME_MARKER, 4);
        out.push_back(0);
        AppendText(out, m_destHost);
        out.push_back(0);
    }
    return out;
}

SecretBytes CProxyLayer::BuildSocks5MethodRequest() const
{
    // User name/password is offered first when credentials are configured.
    if (m_useCredentials) {
        return {pw::SOCKS5_VERSION, 2, pw::SOCKS5_METHOD_USER_PASSWORD, pw::SOCKS5_METHOD_NONE};
    }
    return {pw::SOCKS5_VERSION, 1, pw::SOCKS5_METHOD_NONE};
}

SecretBytes CProxyLayer::BuildSocks5AuthRequest() const
{
    SecretBytes out;
    // Sized once: a reallocation would leave a copy of the password behind.
    out.reserve(3 + TextSize(m_user) + TextSize(m_password));
    out.push_back(pw::SOCKS5_AUTH_VERSION);
    out.push_back(TextLength(m_user));
    AppendText(out, m_user);
    out.push_back(TextLength(m_password));
    AppendText(out, m_password);
    return out;
}

SecretBytes CProxyLayer::BuildSocks5Request() const
{
    SecretBytes out;
    out.reserve(7 + (m_destAddress6 ? 16 : m_destAddress != 0 ? 4 : TextSize(m_destHost)));
    out.push_back(pw::SOCKS5_VERSION);
    out.push_back(m_handshake == HANDSHAKE_BIND ? pw::SOCKS5_CMD_BIND : pw::SOCKS5_CMD_CONNECT);
    out.push_back(pw::SOCKS5_RESERVED);
    // The address is preferred whenever it is known.
    if (m_destAddress != 0) {
        out.push_back(pw::SOCKS5_ATYP_IPV4);
        AppendBytes(out, &m_destAddress, 4);
    } else if (m_destAddress6) {
        out.push_back(pw::SOCKS5_ATYP_IPV6);
        AppendBytes(out, m_destAddress6->u.Byte, sizeof m_destAddress6->u.Byte);
    } else {
        out.push_back(pw::SOCKS5_ATYP_DOMAIN);
        out.push_back(TextLength(m_destHost));
        AppendText(out, m_destHost);
    }
    const auto port = static_cast<std::uint16_t>(m_destPort);
    AppendBytes(out, &port, 2);
    return out;
}

void CProxyLayer::ReportBindAddress(std::uint32_t address, std::uint32_t port)
{
    ProxyBindAddress bound{address, port};
    ReportStatus(PROXY_STATUS_BIND_ADDRESS, reinterpret_cast<std::intptr_t>(&bound));
}

// --- SOCKS4 and SOCKS4A --------------------------------------------------------------------------
// Each step returns true when it finished a part and the handshake goes on, so a reply that
// arrives together with the next one is not left waiting for another read event.

bool CProxyLayer::Socks4StepOnce()
{
    switch (CurrentStep<Socks4Step>()) {
        case Socks4Step::Reply:
            return Socks4ReplyStep();
        case Socks4Step::BindReply:
            return m_handshake == HANDSHAKE_BIND && Socks4BindReplyStep();
        default:
            return false;  // nothing is read in other steps
    }
}

bool CProxyLayer::Socks4ReplyStep()
{
    if (!ReadReplyPart(pw::SOCKS4_REPLY_LENGTH))
        return false;
    if (!pr::Socks4Granted(m_reply.data())) {
        m_refusalCode = m_reply[0] == pw::SOCKS4_REPLY_VERSION ? m_reply[1] : 0;
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
        return false;
    }
    if (m_handshake == HANDSHAKE_CONNECT) {
        CompleteHandshake();
        return false;
    }
    // First bind reply: where the peer has to connect. Address 0 means the proxy's own.
    SetStep(Socks4Step::BindReply);
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::memcpy(&port, m_reply.data() + pw::SOCKS4_REPLY_PORT, 2);
    std::memcpy(&address, m_reply.data() + pw::SOCKS4_REPLY_ADDRESS, 4);
    if (address == 0) {
        win::SOCKADDR_IN proxy{};
        int length = sizeof proxy;
        if (!ForwardGetPeerName(reinterpret_cast<win::SOCKADDR*>(&proxy), &length)) {
            FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
            return false;
        }
        address = proxy.sin_addr.s_addr;
    }
    ReportBindAddress(address, port);
    DiscardReply();
    return true;
}

bool CProxyLayer::Socks4BindReplyStep()
{
    if (!ReadReplyPart(pw::SOCKS4_REPLY_LENGTH))
        return false;
    if (!pr::Socks4Granted(m_reply.data())) {
        m_refusalCode = m_reply[0] == pw::SOCKS4_REPLY_VERSION ? m_reply[1] : 0;
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
        return false;
    }
    CompleteHandshake();
    return false;
}

// --- SOCKS5 --------------------------------------------------------------------------------------

bool CProxyLayer::Socks5StepOnce()
{
    switch (CurrentStep<Socks5Step>()) {
        case Socks5Step::Method:
            return Socks5MethodStep();
        case Socks5Step::Auth:
            return Socks5AuthStep();
        case Socks5Step::Request:
            return Socks5RequestStep();
        case Socks5Step::BindReply:
            return m_handshake == HANDSHAKE_BIND && Socks5BindReplyStep();
        default:
            return false;  // nothing is read in other steps
    }
}

bool CProxyLayer::Socks5MethodStep()
{
    if (!ReadReplyPart(pw::SOCKS5_SHORT_REPLY_LENGTH))
        return false;
    int status = 0;
    switch (pr::CheckSocks5Method(m_reply.data(), m_useCredentials != FALSE, &status)) {
        case pr::Socks5Method::NoAuth: {
            SecretBytes request = BuildSocks5Request();
            return SendRequest(request, Socks5Step::Request);
        }
        case pr::Socks5Method::UserPassword: {
            SecretBytes request = BuildSocks5AuthRequest();
            return SendRequest(request, Socks5Step::Auth);
        }
        case pr::Socks5Method::Refused:
            break;
    }
    FailHandshake(status, 0, win::WSAECONNABORTED);
    return false;
}

bool CProxyLayer::Socks5AuthStep()
{
    if (!ReadReplyPart(pw::SOCKS5_AUTH_REPLY_LENGTH))
        return false;
    if (m_reply[0] != pw::SOCKS5_AUTH_VERSION) {  // not an RFC 1929 reply at all
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
        return false;
    }
    if (m_reply[1] != pw::SOCKS5_AUTH_SUCCESS) {
        FailHandshake(PROXY_ERR_AUTH_FAILED, 0, win::WSAECONNABORTED);
        return false;
    }
    SecretBytes request = BuildSocks5Request();
    return SendRequest(request, Socks5Step::Request);
}

// Collects a SOCKS5 request or bind reply in two parts: the first five bytes give the length of
// the rest. The head is checked as soon as it is in, so a refusal leaves the rest unread; so
// does an address type whose length cannot be known, which would otherwise frame the reply
// wrongly and eat tunnelled bytes or wait for ones that never come.
CProxyLayer::ReplyPart CProxyLayer::ReadSocks5Reply()
{
    if (m_reply.empty()) {
        m_reply.assign(pw::SOCKS5_IPV4_REPLY_LENGTH, 0);
        m_replyLength = pw::SOCKS5_REPLY_HEAD;
    }
    if (!ReadReplyPart(m_replyLength))
        return ReplyPart::Waiting;
    if (m_replyLength != pw::SOCKS5_REPLY_HEAD)
        return ReplyPart::Whole;
    const int length = pr::Socks5ReplyLength(m_reply.data());
    if (!pr::Socks5HeadGranted(m_reply.data()) || length == 0) {
        if (m_reply[pw::SOCKS5_REPLY_VERSION] == pw::SOCKS5_VERSION)
            m_refusalCode = m_reply[pw::SOCKS5_REPLY_CODE];
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
        return ReplyPart::Waiting;
    }
    m_replyLength = length;
    m_reply.resize(m_replyLength, 0);  // keeps the five bytes read
    return ReplyPart::Head;
}

bool CProxyLayer::Socks5RequestStep()
{
    const ReplyPart part = ReadSocks5Reply();
    if (part != ReplyPart::Whole)
        return part == ReplyPart::Head;
    if (m_handshake == HANDSHAKE_CONNECT) {
        CompleteHandshake();
        return false;
    }
    SetStep(Socks5Step::BindReply);
    std::uint32_t address = 0;
    std::uint32_t port = 0;
    pr::Socks5BoundAddress(m_reply.data(), m_replyLength, &address, &port);
    ReportBindAddress(address, port);  // a zero address is reported as it is
    DiscardReply();
    return true;
}

bool CProxyLayer::Socks5BindReplyStep()
{
    // Framed and checked like the first reply: a peer address of another type than IPv4 would
    // otherwise leave reply bytes in front of the tunnelled stream.
    const ReplyPart part = ReadSocks5Reply();
    if (part != ReplyPart::Whole)
        return part == ReplyPart::Head;
    CompleteHandshake();
    return false;
}

}  // namespace tavrel
