// OpenSSL's info callback, the certificate decision, the owner's late answer, the certificate
// description and the session summary. The facts come from the engine.
#include <cstdio>

#include "platform/user32.h"
#include "ssl/SslEngine.h"
#include "ssl/SslLayer.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

using win::FD_CLOSE;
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

}  // namespace

void CSslLayer::OnSslInfo(const void* ssl, int where, int ret)
{
    CSslLayer* layer = FindSslSession(ssl);
    if (layer == nullptr) {
        // Through the platform's replaceable handler: stderr by default, a real box in the
        // client, a recorder in tests.
        win::MessageBoxA(nullptr, "Can't lookup SSL session!", "Critical error",
                         win::MB_ICONEXCLAMATION | win::MB_OK);
        return;
    }
    if (!layer->IsSessionUsable())
        return;  // its owner let the session go inside this very call: nothing more to tell
    const CSslEngine& engine = *layer->m_pEngine;
    const char* prefix = InfoPrefix(where);
    char text[TEXT_SIZE];
    if (where & SSL_CB_LOOP) {
        std::snprintf(text, sizeof text, "%s:%s", prefix, engine.StateText());
        layer->NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_TRACE_TEXT,
                           reinterpret_cast<std::intptr_t>(text));
    } else if (where & SSL_CB_ALERT) {
        std::snprintf(text, sizeof text, "SSL3 alert %s:%s:%s",
                      (where & SSL_CB_READ) ? "read" : "write", CSslEngine::AlertTypeText(ret),
                      CSslEngine::AlertDescriptionText(ret));
        layer->NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_ALERT_TEXT,
                           reinterpret_cast<std::intptr_t>(text));
    } else if (where & SSL_CB_EXIT) {
        bool failed = false;
        if (ret == 0) {
            std::snprintf(text, sizeof text, "%s:failed in %s", prefix, engine.StateText());
            failed = true;
        } else if (ret < 0 && !engine.ExitAsksToRetry(ret)) {
            std::snprintf(text, sizeof text, "%s: error in %s", prefix, engine.StateText());
            failed = true;
        }
        if (failed) {
            layer->NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_ALERT_TEXT,
                               reinterpret_cast<std::intptr_t>(text));
            layer->ReportTlsFailure();
        }
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) && layer->IsSessionUsable())
        layer->MakeCertificateDecision();
}

void CSslLayer::MakeCertificateDecision()
{
    const long verifyResult = m_pEngine->VerifyResult();
    int answer = CERT_REPLY_ACCEPT;
    if (verifyResult != X509_V_OK) {
        // The owner's connect clock stands still while it decides, here or later.
        PauseConnectClock(true);
        answer = NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT,
                             static_cast<std::intptr_t>(verifyResult));
    }
    if (!IsSessionUsable())
        return;  // the owner closed the socket while deciding
    if (answer == CERT_REPLY_DEFER) {
        m_bAwaitingVerifyReply = TRUE;
        return;
    }
    PauseConnectClock(false);
    if (answer == CERT_REPLY_REJECT) {
        // Nothing of a refused certificate's session is ever read, also not after a
        // renegotiation of a session accepted before.
        m_bSessionReady = FALSE;
        m_nSessionError = win::WSAECONNABORTED;
        win::WSASetLastError(win::WSAECONNABORTED);
        ReportFailure(SSLFAIL_CERT_REFUSED);
        return;
    }
    m_bSessionReady = TRUE;
    ReleaseConnectClock();
    ReportSessionSummary();
    NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_INFO, SSLINFO_SESSION_READY);
}

void CSslLayer::ReplyToNotification(int notificationId, int code, BOOL accepted)
{
    if (!m_bAwaitingVerifyReply || notificationId != m_nNotificationId ||
        code != SSL_NOTIFY_VERIFY_CERT || !IsSessionUsable()) {
        return;
    }
    m_bAwaitingVerifyReply = FALSE;
    PauseConnectClock(false);
    const bool ended = m_endStage == EndStage::Held;
    if (accepted) {
        m_bSessionReady = TRUE;
        ReleaseConnectClock();
        ReportSessionSummary();
        NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_INFO, SSLINFO_SESSION_READY);
        if (!IsSessionUsable())
            return;
        if (ended) {
            ResumeHeldEnd();
            return;
        }
        // Data that arrived meanwhile is read and announced, and waiting output leaves.
        AnnounceRestAgain(false);
        PostLayerEvent(FD_WRITE, 0, FALSE);
        return;
    }
    m_bSessionReady = FALSE;
    m_nSessionError = win::WSAECONNABORTED;
    win::WSASetLastError(win::WSAECONNABORTED);
    ReportFailure(SSLFAIL_CERT_REFUSED);
    // The owner ends the session itself: the layer closes, and no OnClose follows.
    m_endStage = EndStage::Told;
    PostLayerEvent(FD_CLOSE, 0, FALSE);
}

bool CSslLayer::FillCertificateData(CertificateData& data)
{
    if (!m_bHoldsLibrary || !IsSessionUsable())
        return false;
    if (!m_pEngine->DescribePeerCertificate(data))
        return false;
    data.notificationId = m_nNotificationId;
    return true;
}

void CSslLayer::ReportSessionSummary()
{
    char text[TEXT_SIZE];
    m_pEngine->DescribeSession(text, sizeof text);
    NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_TRACE_TEXT, reinterpret_cast<std::intptr_t>(text));
}

}  // namespace tavrel
