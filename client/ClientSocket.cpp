/*
 * Receives the events of one connection and writes them to the status box, with text from the
 * other side made visible first. Certificate questions arrive through OnLayerNotification and
 * OnSslStatus and end in DecideCertificate, whose reply travels back as the return value. If no
 * earlier decision applies, the record is posted to the main window and the handshake is deferred;
 * RememberAnswer later moves the digest from m_asked to m_answers. SetServer has to come before
 * the handshake for remembered certificates to be found.
 */
#include "client/ClientSocket.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/CertificateFacts.h"
#include "client/StatusText.h"
#include "client/afx/AfxApp.h"
#include "client/afx/AfxDialog.h"
#include "client/afx/AfxMessageBox.h"
#include "tavrel/StatusText.h"

using namespace tavrel;

namespace {

constexpr int kReceiveBufferSize = 4096;

// Reads 20 bytes whatever it is given, so the pointer must be non-null and lead to a full SHA-1
// digest.
CertificateDigest DigestOf(const unsigned char* bytes)
{
    CertificateDigest digest;
    std::memcpy(digest.data(), bytes, digest.size());
    return digest;
}

}  // namespace

CClientSocket::CClientSocket(CStatusBox* statusBox, CTrustedDigestList* trustedDigests)
    : m_pProxyLayer(nullptr),
      m_pSslLayer(nullptr),
      m_pTrustedDigests(trustedDigests),
      m_pStatusBox(statusBox)
{
    m_pProxyLayer = new CProxyLayer();
    m_pSslLayer = new CSslLayer();
}

CClientSocket::~CClientSocket()
{
    Close();
    delete m_pSslLayer;
    m_pSslLayer = nullptr;
    delete m_pProxyLayer;
    m_pProxyLayer = nullptr;
}

void CClientSocket::AddStatusLine(const afx::CString& line)
{
    if (m_pStatusBox)
        m_pStatusBox->AppendLine(line);
}

bool CClientSocket::IsTrusted(const unsigned char* digest) const
{
    // Without a list nothing is trusted. The digest itself is not tested for null here, so callers
    // do that first.
    if (!m_pTrustedDigests)
        return false;
    for (const CertificateDigest& trusted : *m_pTrustedDigests) {
        if (std::memcmp(trusted.data(), digest, trusted.size()) == 0)
            return true;
    }
    return false;
}

bool CClientSocket::AddTrustedDigest(const unsigned char* digest)
{
    // The null test has to stand before IsTrusted, which reads the digest.
    if (!digest || !m_pTrustedDigests || IsTrusted(digest))
        return false;
    m_pTrustedDigests->push_back(DigestOf(digest));
    return true;
}

void CClientSocket::RememberAnswer(const unsigned char* digest, bool accepted)
{
    if (!digest)
        return;
    const CertificateDigest key = DigestOf(digest);
    // The question is no longer open; left in m_asked, it would still be listed as waiting for an
    // answer.
    std::erase(m_asked, key);
    for (auto& [known, answer] : m_answers) {
        if (known == key) {
            // A later answer replaces the earlier one, so each digest has one entry and
            // DecideCertificate can stop at its first match.
            answer = accepted;
            return;
        }
    }
    m_answers.emplace_back(key, accepted);
}

void CClientSocket::SetServer(const afx::CString& host, std::uint16_t port,
                              const KnownCertificates* known)
{
    m_strServerHost = host;
    m_nServerPort = port;
    // Only the pointer is kept, so the store must outlive its use by this socket.
    m_pKnownCertificates = known;
}

bool CClientSocket::IsRemembered(const CertificateData& record) const
{
    // Only Known accepts without a question; every other verdict leaves the decision to the steps
    // that follow in DecideCertificate.
    return m_pKnownCertificates &&
           RememberedVerdict(*m_pKnownCertificates, m_strServerHost, m_nServerPort, record) ==
               KnownCertificates::Verdict::Known;
}

void CClientSocket::OnConnect(int errorCode)
{
    if (errorCode == 0) {
        AddStatusLine(QStringLiteral("Status: Connected to server."));
        return;
    }
    // The connect timeout ran out: said before the line of any failed connect.
    if (errorCode == win::WSAETIMEDOUT)
        AddStatusLine(QStringLiteral("Error: Connection timed out."));
    AddStatusLine(QStringLiteral("Error: Could not connect to server."));
    Close();
}

void CClientSocket::OnReceive(int errorCode)
{
    if (errorCode != 0) {
        afx::AfxMessageBox(QStringLiteral("Fatal error! Network subsystem failed!"),
                           win::MB_ICONERROR);
        Close();
        return;
    }
    // The extra byte leaves room for the terminator when a read fills all 4096.
    char buffer[kReceiveBufferSize + 1];
    const int received = Receive(buffer, kReceiveBufferSize, 0);
    // Nothing has arrived yet; the socket stays open and waits for the next receive event.
    if (received == win::SOCKET_ERROR && GetLastSocketError() == win::WSAEWOULDBLOCK)
        return;
    // Zero means the peer closed and a negative value is an error. The upper test keeps the
    // terminator's index at 4096 or less.
    if (received <= 0 || received > kReceiveBufferSize) {
        AddStatusLine(QStringLiteral("Error: Connection has been closed."));
        return;
    }
    buffer[received] = '\0';
    AddStatusLine(QStringLiteral("Server reply:"));
    // The reply keeps its line breaks; nothing else in it may move or reorder the box's lines.
    AddStatusLine(VisiblePeerText(TextFromBytes(buffer, static_cast<std::size_t>(received)), true));
    // The first successful read ends the connection, so at most 4096 bytes of a reply are shown.
    Close();
}

int CClientSocket::OnLayerNotification(CSocketLayer* layer, int kind, int code,
                                       std::intptr_t detail)
{
    // State changes are reported for any layer, even a null one; status codes are read only for
    // the two layers owned here, since their meaning depends on the sender.
    if (kind == NOTIFY_STATE_CHANGE)
        return OnStateChange(layer, code, static_cast<int>(detail));
    if (kind != NOTIFY_LAYER_STATUS || !layer)
        return 1;
    if (layer == m_pProxyLayer) {
        OnProxyStatus(code, detail);
        return 1;
    }
    if (layer == m_pSslLayer)
        return OnSslStatus(code, detail);
    return 1;
}

int CClientSocket::OnStateChange(CSocketLayer* layer, int newState, int oldState)
{
    QString line;
    if (layer && layer == m_pProxyLayer) {
        line = QString::asprintf("Layer Status: m_pProxyLayer changed state from %d to %d",
                                 oldState, newState);
    } else if (layer && layer == m_pSslLayer) {
        line = QString::asprintf("Layer Status: m_pSslLayer changed state from %d to %d", oldState,
                                 newState);
    } else {
        // The whole address, as a signed decimal: 64-bit addresses do not fit the old 32 bits.
        line = QString::asprintf("Layer Status: Layer @ %lld changed state from %d to %d",
                                 static_cast<long long>(reinterpret_cast<std::intptr_t>(layer)),
                                 oldState, newState);
    }
    AddStatusLine(line);
    return 1;
}

void CClientSocket::OnProxyStatus(int code, std::intptr_t detail)
{
    AddStatusLine(QString::fromLatin1(tavrel::ProxyStatusLine(code)));
    // For this code detail is the address of a terminated string, or 0 when the proxy sent no
    // words.
    if (code == PROXY_ERR_REQUEST_FAILED && detail != 0) {
        // The proxy's own words: they must not read as more lines of ours.
        AddStatusLine(VisiblePeerText(TextFromBytes(reinterpret_cast<const char*>(detail))));
    }
}

int CClientSocket::OnSslStatus(int code, std::intptr_t detail)
{
    // What detail holds depends on the code: a number for information and failures, the address of
    // a string for alert and trace text.
    switch (code) {
        case SSL_NOTIFY_INFO:
            if (detail == SSLINFO_SESSION_READY)
                AddStatusLine(QStringLiteral("SSL connection established"));
            return 1;
        case SSL_NOTIFY_FAILURE:
            // A failure without a line of its own yields null and adds nothing.
            if (const char* text = tavrel::SslFailureLine(static_cast<int>(detail)))
                AddStatusLine(QString::fromLatin1(text));
            return 1;
        case SSL_NOTIFY_VERIFY_CERT:
            return DecideCertificate();
        case SSL_NOTIFY_ALERT_TEXT:
        case SSL_NOTIFY_TRACE_TEXT:
            if (detail != 0)
                AddStatusLine(
                    VisiblePeerText(TextFromBytes(reinterpret_cast<const char*>(detail))));
            return 1;
        default:
            return 1;
    }
}

int CClientSocket::DecideCertificate()
{
    // On the heap, because the main window takes the record over and uses it after this call has
    // returned.
    auto record = std::make_unique<CertificateData>();
    // Without a record there is nothing to compare or to show, so the certificate is refused.
    if (!m_pSslLayer->FillCertificateData(*record))
        return CERT_REPLY_REJECT;
    // The run's list is compared by SHA-1 and is tried first; the store is looked up by host, port
    // and SHA-256.
    if (IsTrusted(record->sha1Fingerprint) || IsRemembered(*record))
        return CERT_REPLY_ACCEPT;
    // A renegotiation with a certificate already put to the user in this connection.
    const CertificateDigest digest = DigestOf(record->sha1Fingerprint);
    // A refusal is reused as well, so the user is not asked twice about the same certificate.
    for (const auto& [known, accepted] : m_answers) {
        if (known == digest)
            return accepted ? CERT_REPLY_ACCEPT : CERT_REPLY_REJECT;
    }
    // Still on screen: the one answer to come serves this handshake too.
    if (std::find(m_asked.begin(), m_asked.end(), digest) != m_asked.end())
        return CERT_REPLY_DEFER;
    afx::CDialog* mainWindow = afx::AfxGetMainWnd();
    const win::HWND target = mainWindow ? mainWindow->GetSafeHwnd() : nullptr;
    // A record that cannot be posted is released here, and the certificate refused: nobody
    // would ever answer for it.
    if (!target || !win::PostMessageA(target, WM_VERIFY_CERTIFICATE,
                                      reinterpret_cast<win::WPARAM>(record.get()), 0)) {
        return CERT_REPLY_REJECT;
    }
    // Ownership is given up only once the post has succeeded; earlier, a failed post would leak
    // the record. The digest is noted after the post too, or a failed one would leave a question
    // that later handshakes wait on for ever.
    record.release();
    m_asked.push_back(digest);
    return CERT_REPLY_DEFER;
}
