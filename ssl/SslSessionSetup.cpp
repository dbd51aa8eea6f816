// CSslLayer: what a session is opened with, the server name and the trust setting's CA store.
#include "ssl/ServerName.h"
#include "ssl/SslEngine.h"
#include "ssl/SslLayer.h"
#include "ssl/TlsLibrary.h"
#include "ssl/TlsTrust.h"

namespace tavrel {

namespace {

void ForwardInfo(const SSL* ssl, int where, int ret)
{
    CSslLayer::OnSslInfo(ssl, where, ret);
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

int CSslLayer::SetUpSession()
{
    ServerName name;
    ReadServerName(m_settings.serverName, name, nullptr);  // checked when the settings were set
    TrustStore trust;
    if (!AcquireTrustStore(m_settings.trust, m_settings.trustPath, trust))
        return SSLFAIL_TRUST_UNAVAILABLE;
    SslSessionSetup setup;
    const bool named = !name.text.empty();
    if (named && !name.isAddress && m_settings.sendServerName)
        setup.sendName = name.text.c_str();
    if (named && m_settings.checkServerName)
        (name.isAddress ? setup.checkAddress : setup.checkHost) = name.text.c_str();
    setup.trustStore = trust.store;
    const bool opened = m_pEngine->Open(g_pSslContext, m_nPairSize, &ForwardInfo, setup);
    if (trust.store != nullptr)
        g_tls.X509_STORE_free(trust.store);  // the SSL object holds a reference of its own
    if (m_pEngine->IsOpen())
        RegisterSslSession(this, m_pEngine->Session());
    return opened ? 0 : SSLFAIL_LIBRARY_INIT;
}

}  // namespace tavrel
