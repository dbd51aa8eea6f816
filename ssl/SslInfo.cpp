// OpenSSL's info callback, the certificate decision, the owner's late answer, the certificate
// description and the session summary.
#include <cstdio>
#include <cstring>

#include "platform/user32.h"
#include "ssl/SslLayer.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

using win::FD_CLOSE;
using win::FD_READ;
using win::FD_WRITE;

namespace {

constexpr std::size_t TEXT_SIZE = 4096;

const char* InfoPrefix(int where)
{
    if (where & SSL_ST_CONNECT)
        return "SSL_connect";
    if (where & SSL_ST_ACCEPT)
        return "SSL_accept";
    return "undefined";
}

void FillNameFields(CertificateNameFields& fields, const X509_NAME* name)
{
    if (name == nullptr)
        return;
    const int count = g_tls.X509_NAME_entry_count(name);
    for (int index = 0; index < count; ++index) {
        const X509_NAME_ENTRY* entry = g_tls.X509_NAME_get_entry(name, index);
        if (entry == nullptr)
            continue;
        const ASN1_STRING* data = g_tls.X509_NAME_ENTRY_get_data(entry);
        const unsigned char* value = data != nullptr ? g_tls.ASN1_STRING_get0_data(data) : nullptr;
        const int length = data != nullptr ? g_tls.ASN1_STRING_length(data) : 0;
        const int nid = g_tls.OBJ_obj2nid(g_tls.X509_NAME_ENTRY_get_object(entry));
        FillNameEntry(fields, nid, g_tls.OBJ_nid2sn(nid), value, length);
    }
}

bool ReadTime(const ASN1_TIME* time, CertificateTime& out)
{
    if (time == nullptr)
        return false;
    const bool generalized = g_tls.ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME;
    return ParseCertificateTime(g_tls.ASN1_STRING_get0_data(time), g_tls.ASN1_STRING_length(time),
                                generalized, out);
}

}  // namespace

void CSslLayer::OnSslInfo(const SSL* ssl, int where, int ret)
{
    CSslLayer* layer = FindSslSession(ssl);
    if (layer == nullptr) {
        // Through the platform's replaceable handler: stderr by default, a real box in the
        // client, a recorder in tests.
        win::MessageBoxA(nullptr, "Can't lookup SSL session!", "Critical error", 0x30 | win::MB_OK);
        return;
    }
    const char* prefix = InfoPrefix(where);
    char text[TEXT_SIZE];
    if (where & SSL_CB_LOOP) {
        std::snprintf(text, sizeof text, "%s:%s", prefix, g_tls.SSL_state_string_long(ssl));
        layer->NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_TRACE_TEXT,
                           reinterpret_cast<std::intptr_t>(text));
    } else if (where & SSL_CB_ALERT) {
        std::snprintf(text, sizeof text, "SSL3 alert %s:%s:%s",
                      (where & SSL_CB_READ) ? "read" : "write",
                      g_tls.SSL_alert_type_string_long(ret), g_tls.SSL_alert_desc_string_long(ret));
        layer->NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_ALERT_TEXT,
                           reinterpret_cast<std::intptr_t>(text));
    } else if (where & SSL_CB_EXIT) {
        bool failed = false;
        if (ret == 0) {
            std::snprintf(text, sizeof text, "%s:failed in %s", prefix,
                          g_tls.SSL_state_string_long(ssl));
            failed = true;
        } else if (ret < 0) {
            const int error = g_tls.SSL_get_error(ssl, ret);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                std::snprintf(text, sizeof text, "%s: error in %s", prefix,
                              g_tls.SSL_state_string_long(ssl));
                failed = true;
            }
        }
        if (failed) {
            layer->NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_ALERT_TEXT,
                               reinterpret_cast<std::intptr_t>(text));
            layer->ReportTlsFailure();
        }
    }
    if (where & SSL_CB_HANDSHAKE_DONE)
        layer->MakeCertificateDecision();
}

void CSslLayer::MakeCertificateDecision()
{
    if (!HasSessionObjects())
        return;
    const long verifyResult = g_tls.SSL_get_verify_result(m_pSslObject);
    int answer = CERT_REPLY_ACCEPT;
    if (verifyResult != X509_V_OK) {
        answer = NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT,
                             static_cast<std::intptr_t>(verifyResult));
    }
    if (!HasSessionObjects())
        return;  // the owner closed the socket while deciding
    if (answer == CERT_REPLY_DEFER) {
        m_bAwaitingVerifyReply = TRUE;
        return;
    }
    if (answer == CERT_REPLY_REJECT) {
        m_nSessionError = win::WSAECONNABORTED;
        win::WSASetLastError(win::WSAECONNABORTED);
        ReportFailure(SSLFAIL_CERT_REFUSED);
        return;
    }
    m_bSessionReady = TRUE;
    ReportSessionSummary();
    NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_INFO, SSLINFO_SESSION_READY);
}

void CSslLayer::ReplyToNotification(int notificationId, int code, BOOL accepted)
{
    if (!m_bAwaitingVerifyReply || notificationId != m_nNotificationId ||
        code != SSL_NOTIFY_VERIFY_CERT || !HasSessionObjects()) {
        return;
    }
    m_bAwaitingVerifyReply = FALSE;
    if (accepted) {
        m_bSessionReady = TRUE;
        ReportSessionSummary();
        NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_INFO, SSLINFO_SESSION_READY);
        // Data that arrived meanwhile is read and announced (also when the server has closed
        // meanwhile), and waiting output leaves.
        PostReadAgain();
        PostLayerEvent(FD_WRITE, 0, FALSE);
        return;
    }
    m_nSessionError = win::WSAECONNABORTED;
    win::WSASetLastError(win::WSAECONNABORTED);
    ReportFailure(SSLFAIL_CERT_REFUSED);
    PostLayerEvent(FD_CLOSE, 0, FALSE);
}

bool CSslLayer::FillCertificateData(CertificateData& data)
{
    if (!m_bHoldsLibrary || m_pSslObject == nullptr)
        return false;
    X509* cert = g_tls.SSL_get1_peer_certificate(m_pSslObject);
    if (cert == nullptr)
        return false;
    std::memset(&data, 0, sizeof data);
    FillNameFields(data.subject, g_tls.X509_get_subject_name(cert));
    FillNameFields(data.issuer, g_tls.X509_get_issuer_name(cert));
    if (!ReadTime(g_tls.X509_get0_notBefore(cert), data.notBefore) ||
        !ReadTime(g_tls.X509_get0_notAfter(cert), data.notAfter)) {
        g_tls.X509_free(cert);
        return false;
    }
    unsigned int length = sizeof data.sha1Fingerprint;
    g_tls.X509_digest(cert, g_tls.EVP_sha1(), data.sha1Fingerprint, &length);
    data.notificationId = m_nNotificationId;
    g_tls.X509_free(cert);
    return true;
}

void CSslLayer::ReportSessionSummary()
{
    const SSL_CIPHER* cipher = g_tls.SSL_get_current_cipher(m_pSslObject);
    char keyText[TEXT_SIZE] = "";
    if (X509* cert = g_tls.SSL_get1_peer_certificate(m_pSslObject)) {
        if (EVP_PKEY* key = g_tls.X509_get_pubkey(cert)) {
            const int type = g_tls.EVP_PKEY_get_base_id(key);
            const int bits = g_tls.EVP_PKEY_get_bits(key);
            if (type == EVP_PKEY_RSA && bits > 0) {
                std::snprintf(keyText, sizeof keyText, "%d bit RSA", bits);
            } else if (type == EVP_PKEY_DSA && bits > 0) {
                std::snprintf(keyText, sizeof keyText, "%d bit DSA", bits);
            }
            g_tls.EVP_PKEY_free(key);
        }
        g_tls.X509_free(cert);
    }
    char text[TEXT_SIZE];
    std::snprintf(text, sizeof text, "Using %s, cipher %s: %s, %s",
                  g_tls.SSL_get_version(m_pSslObject),
                  cipher != nullptr ? g_tls.SSL_CIPHER_get_version(cipher) : "",
                  cipher != nullptr ? g_tls.SSL_CIPHER_get_name(cipher) : "", keyText);
    NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_TRACE_TEXT, reinterpret_cast<std::intptr_t>(text));
}

}  // namespace tavrel
