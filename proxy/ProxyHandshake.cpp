// The handshake frame shared by every proxy protocol: its start, the step setter, sending a
// request, the reply-step loop, and the single completion and failure exits.
#include <cstdio>
#include <string_view>

#include "proxy/ProxyLayer.h"
#include "proxy/ProxyWire.h"
#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"

namespace tavrel {

using win::WSAGetLastError;

namespace {

CProxyLayer::StepTrace g_stepTrace = nullptr;

constexpr const char* kSocks4StepNames[] = {"Socks4.Idle", "Socks4.Reply", "Socks4.BindReply"};
constexpr const char* kSocks5StepNames[] = {"Socks5.Idle", "Socks5.Method", "Socks5.Auth",
                                            "Socks5.Request", "Socks5.BindReply"};
constexpr const char* kHttpStepNames[] = {"Http.Idle", "Http.Header"};

template <std::size_t N>
const char* NameAt(const char* const (&names)[N], int step)
{
    return step >= 0 && static_cast<std::size_t>(step) < N ? names[step] : "?";
}

}  // namespace

void CProxyLayer::SetStepTrace(StepTrace trace)
{
    g_stepTrace = trace;
}

const char* CProxyLayer::StepName(int type, int step)
{
    switch (type) {
        case PROXY_SOCKS4:
        case PROXY_SOCKS4A:
            return NameAt(kSocks4StepNames, step);
        case PROXY_SOCKS5:
            return NameAt(kSocks5StepNames, step);
        case PROXY_HTTP11:
            return NameAt(kHttpStepNames, step);
        default:
            return "?";
    }
}

void CProxyLayer::SetStepValue(int step, unsigned line)
{
#ifndef NDEBUG
    if (g_stepTrace && step != m_step)
        g_stepTrace(*this, StepName(m_type, m_step), StepName(m_type, step), line);
#else
    (void)line;
#endif
    m_step = step;
}

// --- Start ---------------------------------------------------------------------------------------

BOOL CProxyLayer::RefuseWithoutProxyHost()
{
    // After Close (or with only a type configured) there is no proxy host: refuse instead of
    // handing a missing name to the resolver.
    if (m_proxyHost)
        return FALSE;
    ReportStatus(PROXY_ERR_NO_CONNECTION);
    win::WSASetLastError(win::WSAEINVAL);
    return TRUE;
}

BOOL CProxyLayer::ConnectToProxy()
{
    if (RefuseWithoutProxyHost())
        return FALSE;
    const BOOL result =
        ForwardConnect(m_proxyHost->c_str(), static_cast<unsigned int>(m_proxyPort));
    if (!result && WSAGetLastError() != win::WSAEWOULDBLOCK) {
        ReportStatus(PROXY_ERR_NO_CONNECTION);  // NotifyOwner keeps the forwarded error
        return FALSE;
    }
    return result;
}

namespace {

constexpr char kBadHostName[] = "Destination host name holds a control character or a space";
constexpr char kBadUserName[] = "Proxy user name holds CR, LF or NUL";
constexpr char kBadPassword[] = "Proxy password holds CR, LF or NUL";
constexpr char kSocks4NoIPv6[] = "SOCKS4 cannot carry an IPv6 destination";

// Names go into request lines: a control character or a space would end or split them.
bool SafeHostName(std::string_view name)
{
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F)
            return false;
    }
    return true;
}

bool SafeCredential(const std::optional<std::string>& text)
{
    return !text || text->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

BOOL CProxyLayer::RefuseUnsendable(const std::optional<std::string>& name, bool nameSent)
{
    // Credentials go to SOCKS5 and HTTP proxies only.
    const bool credentials = m_useCredentials && (m_type == PROXY_SOCKS5 || m_type == PROXY_HTTP11);
    const char* reason = nullptr;
    if (name && !SafeHostName(*name)) {
        reason = kBadHostName;
    } else if (credentials && !SafeCredential(m_user)) {
        reason = kBadUserName;
    } else if (credentials && !SafeCredential(m_password)) {
        reason = kBadPassword;
    }
    // SOCKS5 carries names, user names and passwords behind one length byte: refuse what does
    // not fit, rather than cut it.
    auto tooLong = [](const std::optional<std::string>& s) {
        return s && s->size() > proxywire::SOCKS5_FIELD_MAX;
    };
    const bool unfit =
        m_type == PROXY_SOCKS5 &&
        ((nameSent && tooLong(name)) || (credentials && (tooLong(m_user) || tooLong(m_password))));
    if (!reason && !unfit)
        return FALSE;
    Refuse(win::WSAEINVAL, reason);
    return TRUE;
}

BOOL CProxyLayer::RefuseIPv6(bool ipv6)
{
    if (!ipv6 || (m_type != PROXY_SOCKS4 && m_type != PROXY_SOCKS4A))
        return FALSE;
    Refuse(win::WSAEAFNOSUPPORT, kSocks4NoIPv6);
    return TRUE;
}

void CProxyLayer::Refuse(int error, const char* reason)
{
    ReportStatus(PROXY_ERR_REQUEST_FAILED, reinterpret_cast<std::intptr_t>(reason));
    win::WSASetLastError(error);
}

BOOL CProxyLayer::BeginHandshake(int kind, std::uint32_t address, std::uint32_t port,
                                 std::optional<std::string> host,
                                 std::optional<win::IN6_ADDR> address6)
{
    CancelLookup();  // a handshake started anew supersedes a look-up still running
    if (RefuseIPv6(address6.has_value()))
        return FALSE;
    // SOCKS sends the name only when the address is not known; HTTP always, without a limit.
    if (RefuseUnsendable(host, address == 0 && !address6))
        return FALSE;
    m_destAddress = address;
    m_destAddress6 = address6;
    m_destPort = port;
    m_destHost = std::move(host);
    m_tunnelOpened = false;
    m_refusalCode = 0;
    m_handshake = kind;
    HoldConnectClock();  // the owner's connect timeout covers the handshake
    const BOOL result = ConnectToProxy();
    if (!result && WSAGetLastError() != win::WSAEWOULDBLOCK) {
        LastErrorKeeper keep;  // the forwarded connect's error is the caller's answer
        EndHandshake();
    }
    return result;
}

bool CProxyLayer::SendFirstRequest()
{
    switch (m_type) {
        case PROXY_SOCKS4:
        case PROXY_SOCKS4A: {
            SecretBytes message = BuildSocks4Request();
            return SendRequest(message, Socks4Step::Reply);
        }
        case PROXY_SOCKS5: {
            SecretBytes message = BuildSocks5MethodRequest();
            return SendRequest(message, Socks5Step::Method);
        }
        case PROXY_HTTP11: {
            SecretText text;
            if (!BuildHttpRequest(text))
                break;
            SecretBytes message(text.begin(), text.end());
            return SendRequest(message, HttpStep::Header);
        }
        default:
            break;
    }
    FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
    return false;
}

bool CProxyLayer::SendRequestThen(SecretBytes& message, int nextStep, unsigned line)
{
    const int length = static_cast<int>(message.size());
    const int sent = ForwardSend(message.data(), length, 0);
    int error = WSAGetLastError();
    WipeBytes(message.data(), message.size());  // may carry the credentials
    if (sent == length) {
        DiscardReply();
        SetStepValue(nextStep, line);
        return true;
    }
    // Partial sends are never continued. A would-block here is a failure of the handshake,
    // and the final event must not carry it: callers take WSAEWOULDBLOCK for "under way".
    if (sent != win::SOCKET_ERROR || error == win::WSAEWOULDBLOCK)
        error = win::WSAECONNABORTED;
    FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, error);
    return false;
}

// --- Replies -------------------------------------------------------------------------------------

void CProxyLayer::RunReplyStep(int budget)
{
    m_readBudget = budget;
    while (m_handshake != HANDSHAKE_NONE && StepOnce()) {
        if (m_readBudget <= 0) {
            // Enough for one event: the rest is read behind the thread's other messages.
            if (PostLayerEvent(FD_FORCED_READ, 0, FALSE))
                m_readPosted = true;
            return;
        }
    }
}

bool CProxyLayer::StepOnce()
{
    switch (m_type) {
        case PROXY_SOCKS4:
        case PROXY_SOCKS4A:
            return Socks4StepOnce();
        case PROXY_SOCKS5:
            return Socks5StepOnce();
        case PROXY_HTTP11:
            return HttpStepOnce();
        default:
            return false;
    }
}

int CProxyLayer::ReceiveReply(void* buffer, int length)
{
    const int received = ForwardReceive(buffer, length, 0);
    if (received == win::SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error != win::WSAEWOULDBLOCK)
            FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, error);
        return 0;
    }
    if (received == 0) {
        // The proxy closed before its reply was complete; every later read would say the same.
        FailHandshake(PROXY_ERR_REQUEST_FAILED, 0, win::WSAECONNABORTED);
        return 0;
    }
    m_readBudget -= received;
    return received;
}

bool CProxyLayer::ReadReplyPart(int expected)
{
    if (m_reply.size() < static_cast<std::size_t>(expected))
        m_reply.resize(expected, 0);
    const int received = ReceiveReply(m_reply.data() + m_replyCount, expected - m_replyCount);
    m_replyCount += received;
    return received > 0 && m_replyCount >= expected;
}

// --- End -----------------------------------------------------------------------------------------

int CProxyLayer::FinalEvent() const
{
    // The HTTP reply step reports a bind's end with FD_CONNECT as well.
    const bool httpReply = m_type == PROXY_HTTP11 && CurrentStep<HttpStep>() == HttpStep::Header;
    if (m_handshake == HANDSHAKE_BIND && !httpReply)
        return win::FD_ACCEPT;
    return win::FD_CONNECT;
}

void CProxyLayer::PostUp(int event, int error)
{
    if (m_pOwner)
        PostLayerEvent(event, error, TRUE);
}

void CProxyLayer::ReportStatus(int code, std::intptr_t detail)
{
    if (m_pOwner)
        NotifyOwner(NOTIFY_LAYER_STATUS, code, detail);
}

void CProxyLayer::DiscardReply()
{
    m_reply.clear();
    m_reply.shrink_to_fit();
    m_httpHeader.reset();
    m_httpScan = {};
    m_replyLength = 0;
    m_replyCount = 0;
}

void CProxyLayer::EndHandshake()
{
    SetStepValue(0, __LINE__);
    m_handshake = HANDSHAKE_NONE;
    ReleaseConnectClock();
}

void CProxyLayer::CompleteHandshake()
{
    const int finalEvent = FinalEvent();
    EndHandshake();
    DiscardReply();
    m_tunnelOpened = true;
    PostUp(finalEvent, 0);
    PostUp(win::FD_READ, 0);
    PostUp(win::FD_WRITE, 0);
}

void CProxyLayer::FailHandshake(int code, std::intptr_t detail, int error)
{
    // Taken before the owner runs: it may close the layer from its notification handler.
    const int finalEvent = FinalEvent();
    ReportStatus(code, detail);
    PostUp(finalEvent, error);
    EndHandshake();
    DiscardReply();
}

}  // namespace tavrel
