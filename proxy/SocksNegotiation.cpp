// SOCKS4, SOCKS4A and SOCKS5 (RFC 1928, with RFC 1929 user name/password) for CProxyLayer:
// the requests and the reply steps. Every reply is read in exact byte counts.
#include <cstring>

#include "proxy/ProxyLayer.h"
#include "proxy/ProxyReplies.h"
#include "socket/LayeredSocket.h"

namespace tavrel {

namespace pr = proxyreply;

namespace {

void AppendBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t length)
{
    // Byte by byte: GCC 12 at -O3 misreads a range insert after push_back as out of bounds, and
    // these requests are a few hundred bytes at most.
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(p[i]);
}

void AppendText(std::vector<std::uint8_t>& out, const std::optional<std::string>& text)
{
    if (text)
        AppendBytes(out, text->data(), text->size());
}

std::uint8_t TextLength(const std::optional<std::string>& text)
{
    // Connect and Listen refuse longer texts before anything is sent.
    return static_cast<std::uint8_t>(text ? text->size() : 0);
}

}  // namespace

// +----+----+----+----+----+----+----+----+----+----+....+----+
// | VN | CD | DSTPORT |      DSTIP        | USERID       |NULL|   then, for SOCKS4A (DSTIP
// +----+----+----+----+----+----+----+----+----+----+....+----+   0.0.0.1), the host name and NULL
//    1    1      2              4           (always empty)   1
std::vector<std::uint8_t> CProxyLayer::BuildSocks4Request() const
{
    std::vector<std::uint8_t> out;
    out.push_back(4);
    out.push_back(m_handshake == HANDSHAKE_BIND ? 2 : 1);
    const auto port = static_cast<std::uint16_t>(m_destPort);
    AppendBytes(out, &port, 2);
    if (m_destAddress != 0) {
        AppendBytes(out, &m_destAddress, 4);
        out.push_back(0);
    } else {
        const std::uint8_t marker[4] = {0, 0, 0, 1};
        AppendBytes(out, marker, 4);
        out.push_back(0);
        AppendText(out, m_destHost);
        out.push_back(0);
    }
    return out;
}

std::vector<std::uint8_t> CProxyLayer::BuildSocks5MethodRequest() const
{
    // User name/password is offered first when credentials are configured.
    if (m_useCredentials)
        return {5, 2, 2, 0};
    return {5, 1, 0};
}

// +----+------+----------+------+----------+
// |VER | ULEN |  UNAME   | PLEN |  PASSWD  |
// +----+------+----------+------+----------+
// | 1  |  1   | 1 to 255 |  1   | 1 to 255 |
std::vector<std::uint8_t> CProxyLayer::BuildSocks5AuthRequest() const
{
    std::vector<std::uint8_t> out;
    out.push_back(1);
    out.push_back(TextLength(m_user));
    AppendText(out, m_user);
    out.push_back(TextLength(m_password));
    AppendText(out, m_password);
    return out;
}

// +----+-----+-------+------+----------+----------+
// |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
// +----+-----+-------+------+----------+----------+
// | 1  |  1  | X'00' |  1   | Variable |    2     |
std::vector<std::uint8_t> CProxyLayer::BuildSocks5Request() const
{
    std::vector<std::uint8_t> out;
    out.push_back(5);
    out.push_back(m_handshake == HANDSHAKE_BIND ? 2 : 1);
    out.push_back(0);
    if (m_destAddress != 0) {  // the address is preferred whenever it is known
        out.push_back(1);
        AppendBytes(out, &m_destAddress, 4);
    } else {
        out.push_back(3);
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

// Reply steps: each loops while a complete part came in and the handshake goes on, so a reply
// that arrives together with the next one is not left waiting for another read event.

void CProxyLayer::Socks4ReplyStep()
{
    while (m_handshake != HANDSHAKE_NONE) {
        const auto step = static_cast<Socks4Step>(m_step);
        const bool bindReply = step == Socks4Step::BindReply && m_handshake == HANDSHAKE_BIND;
        if (step != Socks4Step::Reply && !bindReply)
            return;  // nothing is read in other steps
        if (!ReadReplyPart(pr::SOCKS4_REPLY_LENGTH))
            return;
        if (!pr::Socks4Granted(m_reply.data())) {
            FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
            return;
        }
        if (bindReply || m_handshake == HANDSHAKE_CONNECT) {
            CompleteHandshake();
            return;
        }
        // First bind reply: where the peer has to connect. Address 0 means the proxy's own.
        SetStep(static_cast<int>(Socks4Step::BindReply));
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        std::memcpy(&port, m_reply.data() + 2, 2);
        std::memcpy(&address, m_reply.data() + 4, 4);
        if (address == 0) {
            win::SOCKADDR_IN proxy{};
            int length = sizeof proxy;
            if (!ForwardGetPeerName(reinterpret_cast<win::SOCKADDR*>(&proxy), &length)) {
                FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
                return;
            }
            address = proxy.sin_addr.s_addr;
        }
        ReportBindAddress(address, port);
        DiscardReply();
    }
}

void CProxyLayer::Socks5ReplyStep()
{
    while (m_handshake != HANDSHAKE_NONE && Socks5StepOnce()) {
    }
}

bool CProxyLayer::Socks5StepOnce()
{
    switch (static_cast<Socks5Step>(m_step)) {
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
    if (!ReadReplyPart(pr::SOCKS5_SHORT_REPLY_LENGTH))
        return false;
    int status = 0;
    switch (pr::CheckSocks5Method(m_reply.data(), m_useCredentials != FALSE, &status)) {
        case pr::Socks5Method::NoAuth: {
            auto request = BuildSocks5Request();
            return SendLaterRequest(request, static_cast<int>(Socks5Step::Request));
        }
        case pr::Socks5Method::UserPassword: {
            auto request = BuildSocks5AuthRequest();
            return SendLaterRequest(request, static_cast<int>(Socks5Step::Auth));
        }
        case pr::Socks5Method::Refused:
            break;
    }
    FailHandshake(status, 0, win::WSAECONNABORTED);
    return false;
}

bool CProxyLayer::Socks5AuthStep()
{
    if (!ReadReplyPart(pr::SOCKS5_SHORT_REPLY_LENGTH))
        return false;
    if (m_reply[1] != 0) {  // the version byte is not looked at
        FailHandshake(PROXY_ERR_AUTH_FAILED, 0, win::WSAECONNABORTED);
        return false;
    }
    auto request = BuildSocks5Request();
    return SendLaterRequest(request, static_cast<int>(Socks5Step::Request));
}

// Collects a SOCKS5 request or bind reply in two parts: the first five bytes give the length of
// the rest. The head is checked as soon as it is in, so a refusal leaves the rest unread.
CProxyLayer::ReplyPart CProxyLayer::ReadSocks5Reply(bool checkVersion)
{
    if (m_reply.empty()) {
        m_reply.assign(10, 0);
        m_replyLength = pr::SOCKS5_REPLY_HEAD;
    }
    if (!ReadReplyPart(m_replyLength))
        return ReplyPart::Waiting;
    if ((checkVersion && m_reply[0] != 5) || m_reply[1] != 0) {
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
        return ReplyPart::Waiting;
    }
    if (m_replyLength == pr::SOCKS5_REPLY_HEAD) {
        m_replyLength = pr::Socks5ReplyLength(m_reply.data());
        m_reply.resize(m_replyLength, 0);  // keeps the five bytes read
        return ReplyPart::Head;
    }
    return ReplyPart::Whole;
}

bool CProxyLayer::Socks5RequestStep()
{
    const ReplyPart part = ReadSocks5Reply(true);
    if (part != ReplyPart::Whole)
        return part == ReplyPart::Head;
    if (m_handshake == HANDSHAKE_CONNECT) {
        CompleteHandshake();
        return false;
    }
    SetStep(static_cast<int>(Socks5Step::BindReply));
    std::uint32_t address = 0;
    std::uint32_t port = 0;
    pr::Socks5BoundAddress(m_reply.data(), m_replyLength, &address, &port);
    ReportBindAddress(address, port);  // a zero address is reported as it is
    DiscardReply();
    return true;
}

bool CProxyLayer::Socks5BindReplyStep()
{
    // Framed like the first reply: a peer address of another type than IPv4 would otherwise
    // leave reply bytes in front of the tunnelled stream.
    const ReplyPart part = ReadSocks5Reply(false);
    if (part != ReplyPart::Whole)
        return part == ReplyPart::Head;
    CompleteHandshake();
    return false;
}

}  // namespace tavrel
