// The one place that reads OpenSSL's results for the layer: retry flags and pending counts of
// the filter BIO and the network half of the pair, the session objects' set-up and tear-down,
// and the guard around OpenSSL calls that may call back into the owner.
#include <cstring>

#include "ssl/SslCall.h"
#include "ssl/SslLayer.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

SslCall::SslCall(CSslLayer& layer) : m_layer(layer)
{
    ++m_layer.m_nOpenSslDepth;
}

SslCall::~SslCall()
{
    // An owner that closed the socket from inside a notification asked for the session to go
    // while OpenSSL was still on the stack; it goes now that OpenSSL has returned.
    if (--m_layer.m_nOpenSslDepth == 0 && m_layer.m_bDiscardDeferred)
        m_layer.FreeSessionObjects();
}

bool CSslLayer::FilterShouldRetry() const
{
    return g_tls.BIO_test_flags(m_pFilterBio, BIO_FLAGS_SHOULD_RETRY) != 0;
}

bool CSslLayer::FilterWantsWrite() const
{
    const int wanted = BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY;
    return g_tls.BIO_test_flags(m_pFilterBio, wanted) == wanted;
}

// Decrypted bytes ready; when there are none, the filter BIO counts the ciphertext still waiting
// in the pair for OpenSSL to read.
int CSslLayer::FilterPending() const
{
    return static_cast<int>(g_tls.BIO_ctrl(m_pFilterBio, BIO_CTRL_PENDING, 0, nullptr));
}

int CSslLayer::NetworkPending() const
{
    return static_cast<int>(g_tls.BIO_ctrl_pending(m_pNetworkBio));
}

bool CSslLayer::SetUpSessionObjects()
{
    m_pSslObject = g_tls.SSL_new(g_pSslContext);
    if (m_pSslObject == nullptr)
        return false;
    RegisterSslSession(this);
    g_tls.SSL_set_info_callback(m_pSslObject, &CSslLayer::OnSslInfo);
    m_pFilterBio = g_tls.BIO_new(g_tls.BIO_f_ssl());
    const auto pairSize = static_cast<std::size_t>(m_nPairSize);
    if (g_tls.BIO_new_bio_pair(&m_pInternalBio, pairSize, &m_pNetworkBio, pairSize) != 1) {
        m_pInternalBio = nullptr;
        m_pNetworkBio = nullptr;
    }
    if (m_pFilterBio == nullptr || m_pNetworkBio == nullptr || m_pInternalBio == nullptr) {
        return false;
    }
    g_tls.SSL_set_session(m_pSslObject, nullptr);
    g_tls.SSL_set_connect_state(m_pSslObject);
    g_tls.SSL_set_bio(m_pSslObject, m_pInternalBio, m_pInternalBio);
    m_bInternalBioAttached = true;
    g_tls.BIO_ctrl(m_pFilterBio, BIO_C_SET_SSL, BIO_NOCLOSE, m_pSslObject);
    return true;
}

void CSslLayer::FreeSessionObjects()
{
    m_bDiscardDeferred = false;
    if (!m_bHoldsLibrary)
        return;  // nothing was ever made without the library
    if (m_pSslObject != nullptr)
        g_tls.SSL_set_session(m_pSslObject, nullptr);
    if (m_pNetworkBio != nullptr)
        g_tls.BIO_free(m_pNetworkBio);
    if (m_pFilterBio != nullptr) {
        g_tls.BIO_free(m_pFilterBio);
        // Binding the SSL object gave the filter a reference on the internal half as its next
        // BIO; freeing the filter alone keeps that reference.
        if (m_bInternalBioAttached)
            g_tls.BIO_free(m_pInternalBio);
    }
    if (!m_bInternalBioAttached && m_pInternalBio != nullptr)
        g_tls.BIO_free(m_pInternalBio);
    delete[] m_pPendingOut;
    m_pPendingOut = nullptr;
    m_nPendingOut = 0;
    m_nPendingStart = 0;
    m_pNetworkBio = nullptr;
    m_pInternalBio = nullptr;
    m_pFilterBio = nullptr;
    m_bInternalBioAttached = false;
    if (m_pSslObject != nullptr)
        g_tls.SSL_free(m_pSslObject);  // also frees the internal half
    UnregisterSslSession(this);
}

}  // namespace tavrel
