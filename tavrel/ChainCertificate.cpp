// The certificate question: settings first, then the owner, now or later.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tavrel/ChainSocket.h"
#include "tavrel/EntryWindow.h"

namespace tavrel {

namespace {

// "C=NO, O=Lab Peers AS, CN=localhost, ..." from the record's fields (empty ones left out).
std::string NameLine(const CertificateNameFields& name)
{
    const std::pair<const char*, const char*> fields[] = {
        {"CN", name.commonName},
        {"OU", name.organizationalUnitName},
        {"O", name.organizationName},
        {"L", name.localityName},
        {"ST", name.stateOrProvinceName},
        {"C", name.countryName},
        {"emailAddress", name.emailAddress},
    };
    std::string line;
    for (const auto& [key, value] : fields) {
        if (value[0] == '\0')
            continue;
        if (!line.empty())
            line += ", ";
        line += std::string(key) + "=" + std::string(value, strnlen(value, 255));
    }
    std::string others(name.otherAttributes, strnlen(name.otherAttributes, 1023));
    while (!others.empty() && others.back() == ';')
        others.pop_back();
    std::replace(others.begin(), others.end(), ';', ',');
    if (!others.empty())
        line += (line.empty() ? "" : ", ") + others;
    return line;
}

std::string TimeText(const CertificateTime& t)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d GMT", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

std::string HexDigest(const unsigned char* digest, std::size_t length)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0)
            text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

CertificateAnswer::CertificateAnswer(std::shared_ptr<detail::AnswerTicket> ticket)
    : m_ticket(std::move(ticket))
{
}

void CertificateAnswer::Accept() const
{
    if (m_ticket)
        m_ticket->Answer(true);
}

void CertificateAnswer::Reject() const
{
    if (m_ticket)
        m_ticket->Answer(false);
}

bool CertificateAnswer::Answered() const
{
    return m_ticket && m_ticket->Current() != detail::AnswerTicket::Open;
}

namespace detail {

AnswerTicket::~AnswerTicket()
{
    Answer(false);
}

void AnswerTicket::Answer(bool accept)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_state != Open)
            return;
        m_state = accept ? Accepted : Rejected;
        if (!m_deferred)
            return;  // the socket reads the state when the owner's callback returns
    }
    // Always through the queue: the answer may come from another thread, or from inside a
    // handler of the same chain.
    PostTask(window, [socket = socket, attempt = attempt, id = notificationId, accept] {
        if (const std::shared_ptr<ChainSocket> alive = socket.lock())
            alive->ReplyToCertificate(attempt, id, accept);
    });
}

AnswerTicket::State AnswerTicket::Defer()
{
    const std::lock_guard lock(m_mutex);
    if (m_state == Open)
        m_deferred = true;
    return m_state;
}

AnswerTicket::State AnswerTicket::Current() const
{
    const std::lock_guard lock(m_mutex);
    return m_state;
}

ChainSocket::Verdict ChainSocket::DecideBySettings(const CertificateData& record) const
{
    const TlsSettings& tls = m_chain.tls;
    // The pinned certificate and no other, whatever else the settings would accept.
    Sha256Digest pin{};
    if (ReadSha256Fingerprint(tls.pinnedSha256, pin)) {
        return std::memcmp(pin.data(), record.sha256Fingerprint, pin.size()) == 0
                   ? Verdict::Accept
                   : Verdict::RefusePin;
    }
    return AcceptedBySettings(record) ? Verdict::Accept : Verdict::Ask;
}

bool ChainSocket::AcceptedBySettings(const CertificateData& record) const
{
    const TlsSettings& tls = m_chain.tls;
    if (tls.acceptAnyCertificate)
        return true;
    return std::any_of(tls.trustedSha1.begin(), tls.trustedSha1.end(), [&](const Sha1Digest& d) {
        return std::memcmp(d.data(), record.sha1Fingerprint, d.size()) == 0;
    });
}

int ChainSocket::DecideCertificate(int verifyResult)
{
    m_verifyResult = verifyResult;
    CertificateInfo info;
    if (!m_ssl->FillCertificateData(info.record))
        return CERT_REPLY_REJECT;
    switch (DecideBySettings(info.record)) {
        case Verdict::Accept:
            return CERT_REPLY_ACCEPT;
        case Verdict::RefusePin:
            m_pinMismatch = true;
            return CERT_REPLY_REJECT;
        case Verdict::Ask:
            break;
    }
    if (m_detached || !handlers.certificate)
        return CERT_REPLY_REJECT;
    info.host = m_chain.host;
    info.subject = NameLine(info.record.subject);
    info.issuer = NameLine(info.record.issuer);
    info.notBefore = TimeText(info.record.notBefore);
    info.notAfter = TimeText(info.record.notAfter);
    info.sha1 = HexDigest(info.record.sha1Fingerprint, sizeof(info.record.sha1Fingerprint));
    info.sha256 = HexDigest(info.record.sha256Fingerprint, sizeof(info.record.sha256Fingerprint));
    info.verifyResult = verifyResult;
    info.reason =
        std::string(info.record.verifyResultText,
                    strnlen(info.record.verifyResultText, sizeof(info.record.verifyResultText)));

    auto ticket = std::make_shared<AnswerTicket>();
    ticket->socket = weak_from_this();
    ticket->window = m_window;
    ticket->notificationId = info.record.notificationId;
    ticket->attempt = m_attempt;
    handlers.certificate(info, CertificateAnswer(ticket));
    if (ticket.use_count() == 1)
        ticket->Answer(false);  // nobody kept the question
    const AnswerTicket::State state = ticket->Defer();
    if (state == AnswerTicket::Open)
        return CERT_REPLY_DEFER;
    return state == AnswerTicket::Accepted ? CERT_REPLY_ACCEPT : CERT_REPLY_REJECT;
}

void ChainSocket::ReplyToCertificate(int attempt, int notificationId, bool accept)
{
    if (attempt != m_attempt || m_finished || !m_ssl)
        return;
    HandlerScope scope(*this);
    m_ssl->ReplyToNotification(notificationId, SSL_NOTIFY_VERIFY_CERT, accept ? TRUE : FALSE);
}

}  // namespace detail

}  // namespace tavrel
