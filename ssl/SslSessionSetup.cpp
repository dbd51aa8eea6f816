// CSslLayer: what a session is opened with (the server name, the trust setting's CA store, a
// session kept for resumption) and which sessions are kept for the next connection.
#include <cctype>

#include "ssl/ServerName.h"
#include "ssl/SslEngine.h"
#include "ssl/SslLayer.h"
#include "ssl/TlsLibrary.h"
#include "ssl/TlsSessionCache.h"
#include "ssl/TlsTrust.h"

namespace tavrel {

namespace {

void ForwardInfo(const SSL* ssl, int where, int ret)
{
    CSslLayer::OnSslInfo(ssl, where, ret);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Everything that decides what a resumed session would skip: where it goes, the name it asks
// for and checks, and the CA certificates its certificate verified against.
std::string ResumptionKey(const SslClientSettings& settings, const ServerName& name,
                          unsigned long trustGeneration)
{
    return Lower(settings.destinationHost) + '\n' + std::to_string(settings.destinationPort) +
           '\n' + Lower(name.text) + '\n' + (settings.sendServerName ? 's' : '-') +
           (settings.checkServerName ? 'c' : '-') +
           std::to_string(static_cast<int>(settings.trust)) + '\n' + settings.trustPath + '\n' +
           std::to_string(trustGeneration);
}

}  // namespace

bool CSslLayer::SetClientSettings(const SslClientSettings& settings)
{
    if (m_bSessionActive || !CheckSslClientSettings(settings).empty()) {
        win::WSASetLastError(win::WSAEINVAL);
        return false;
    }
    m_settings = settings;
    return true;
}

bool CSslLayer::IsSessionResumed() const
{
    return IsSessionUsable() && m_pEngine->IsResumed();
}

int CSslLayer::SetUpSession()
{
    ServerName name;
    ReadServerName(m_settings.serverName, name, nullptr);  // checked when the settings were set
    TrustStore trust;
    if (!AcquireTrustStore(m_settings.trust, m_settings.trustPath, trust))
        return SSLFAIL_TRUST_UNAVAILABLE;
    m_strResumeKey.clear();
    if (m_settings.resumeSessions && !m_settings.destinationHost.empty())
        m_strResumeKey = ResumptionKey(m_settings, name, trust.generation);
    SslSessionSetup setup;
    const bool named = !name.text.empty();
    if (named && !name.isAddress && m_settings.sendServerName)
        setup.sendName = name.text.c_str();
    if (named && m_settings.checkServerName)
        (name.isAddress ? setup.checkAddress : setup.checkHost) = name.text.c_str();
    setup.trustStore = trust.store;
    setup.resume = m_strResumeKey.empty() ? nullptr : TakeKeptSession(m_strResumeKey);
    const bool opened = m_pEngine->Open(g_pSslContext, m_nPairSize, &ForwardInfo, setup);
    // The SSL object holds references of its own on both.
    if (setup.resume != nullptr)
        g_tls.SSL_SESSION_free(setup.resume);
    if (trust.store != nullptr)
        g_tls.X509_STORE_free(trust.store);
    if (m_pEngine->IsOpen())
        RegisterSslSession(this, m_pEngine->Session());
    return opened ? 0 : SSLFAIL_LIBRARY_INIT;
}

int CSslLayer::OnSslNewSession(const void* ssl, void* session)
{
    if (CSslLayer* layer = FindSslSession(ssl))
        layer->KeepForResumption(session);
    return 0;
}

// Only a session whose certificate verified is kept: a resumed session's certificate is not
// verified again, and its owner is never asked, so a certificate the owner had to decide about
// is decided about on every connection.
void CSslLayer::KeepForResumption(void* session)
{
    auto* offered = static_cast<SSL_SESSION*>(session);
    if (m_strResumeKey.empty() || !IsSessionUsable() || m_nSessionError != 0 ||
        m_bAwaitingVerifyReply || m_pEngine->VerifyResult() != X509_V_OK ||
        g_tls.SSL_SESSION_is_resumable(offered) != 1) {
        return;
    }
    // A copy of its own: OpenSSL marks the session it holds as spoilt when the connection ends
    // without a close alert, as the layer's Close does.
    KeepSession(m_strResumeKey, g_tls.SSL_SESSION_dup(offered));
}

void CSslLayer::ForgetResumption()
{
    if (!m_strResumeKey.empty())
        ForgetKeptSession(m_strResumeKey);
}

}  // namespace tavrel
