// CSslEngine: the session objects, the one engine step and the ciphertext in and out of the BIO
// pair. The certificate and session descriptions are in SslEngineFacts.cpp.
#include "ssl/SslEngine.h"

#include "ssl/TlsLibrary.h"

namespace tavrel {

CSslEngine::~CSslEngine()
{
    Release();
}

bool CSslEngine::Open(SSL_CTX* context, int pairSize, SslInfoCallback callback,
                      const SslSessionSetup& setup)
{
    m_pSslObject = g_tls.SSL_new(context);
    if (m_pSslObject == nullptr)
        return false;
    g_tls.SSL_set_info_callback(m_pSslObject, callback);
    m_pFilterBio = g_tls.BIO_new(g_tls.BIO_f_ssl());
    const auto size = static_cast<std::size_t>(pairSize);
    if (g_tls.BIO_new_bio_pair(&m_pInternalBio, size, &m_pNetworkBio, size) != 1) {
        m_pInternalBio = nullptr;
        m_pNetworkBio = nullptr;
    }
    if (m_pFilterBio == nullptr || m_pNetworkBio == nullptr || m_pInternalBio == nullptr)
        return false;
    g_tls.SSL_set_session(m_pSslObject, setup.resume);
    g_tls.SSL_set_connect_state(m_pSslObject);
    g_tls.SSL_set_bio(m_pSslObject, m_pInternalBio, m_pInternalBio);
    m_bInternalBioAttached = true;
    g_tls.BIO_ctrl(m_pFilterBio, BIO_C_SET_SSL, BIO_NOCLOSE, m_pSslObject);
    return ApplySetup(setup);
}

// The name and trust live on the SSL object: its own verify parameters and store, so that one
// session's settings never reach another through the shared context.
bool CSslEngine::ApplySetup(const SslSessionSetup& setup)
{
    if (setup.sendName != nullptr &&
        g_tls.SSL_ctrl(m_pSslObject, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(setup.sendName)) != 1) {
        return false;
    }
    X509_VERIFY_PARAM* param = g_tls.SSL_get0_param(m_pSslObject);
    if (setup.checkHost != nullptr &&
        (param == nullptr || g_tls.X509_VERIFY_PARAM_set1_host(param, setup.checkHost, 0) != 1)) {
        return false;
    }
    if (setup.checkAddress != nullptr &&
        (param == nullptr || g_tls.X509_VERIFY_PARAM_set1_ip_asc(param, setup.checkAddress) != 1)) {
        return false;
    }
    // set1: the session takes a reference of its own.
    return setup.trustStore == nullptr ||
           g_tls.SSL_ctrl(m_pSslObject, SSL_CTRL_SET_VERIFY_CERT_STORE, 1, setup.trustStore) == 1;
}

void CSslEngine::Release()
{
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
    if (m_pSslObject != nullptr)
        g_tls.SSL_free(m_pSslObject);  // also frees the internal half
    m_pSslObject = nullptr;
    m_pNetworkBio = nullptr;
    m_pInternalBio = nullptr;
    m_pFilterBio = nullptr;
    m_bInternalBioAttached = false;
}

SslStep CSslEngine::Perform(SslOperation operation, void* data, int length, int* done)
{
    if (done != nullptr)
        *done = 0;
    if (m_pSslObject == nullptr)
        return SslStep::SessionGone;
    // SSL_get_error reads the thread's error queue: an error left there by anything earlier
    // would turn this operation's retry into a failure. (Clearing walks the whole queue; the
    // look first is what keeps a step as cheap as the call it makes.)
    if (g_tls.ERR_peek_error() != 0)
        g_tls.ERR_clear_error();
    int result = 0;
    switch (operation) {
        case SslOperation::Advance: {
            // A peek of one byte runs the handshake and decrypts the next record, and leaves the
            // plaintext where Read finds it.
            char byte = 0;
            std::size_t peeked = 0;
            result = g_tls.SSL_peek_ex(m_pSslObject, &byte, 1, &peeked);
            break;
        }
        case SslOperation::Read:
            result = g_tls.BIO_read(m_pFilterBio, data, length);
            break;
        case SslOperation::Write:
            result = g_tls.BIO_write(m_pFilterBio, data, length);
            break;
        case SslOperation::Shutdown:
            result = g_tls.SSL_shutdown(m_pSslObject);
            break;
    }
    // The verdict first: the info callback may have let the session go meanwhile, but only the
    // caller's guard frees it, after this returns.
    const SslStep step = Verdict(operation, result);
    m_lastStep = step;
    if (operation == SslOperation::Write)
        g_tls.BIO_ctrl(m_pFilterBio, BIO_CTRL_FLUSH, 0, nullptr);
    if (done != nullptr && step == SslStep::Done &&
        (operation == SslOperation::Read || operation == SslOperation::Write)) {
        *done = result;
    }
    return step;
}

SslStep CSslEngine::Verdict(SslOperation operation, int result) const
{
    // SSL_shutdown answers 0 once the close_notify is queued and 1 once the peer's has come
    // too; both leave the caller nothing to wait for.
    if (operation == SslOperation::Shutdown && result >= 0)
        return SslStep::Done;
    if (result > 0)
        return SslStep::Done;
    switch (g_tls.SSL_get_error(m_pSslObject, result)) {
        case SSL_ERROR_NONE:
            return SslStep::Done;
        case SSL_ERROR_WANT_READ:
            return SslStep::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return SslStep::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return SslStep::Closed;
        default:
            return SslStep::Failed;  // SSL_ERROR_SSL, SSL_ERROR_SYSCALL and the rest
    }
}

int CSslEngine::InputSpace(char** space)
{
    *space = nullptr;
    if (m_pNetworkBio == nullptr)
        return 0;
    const int room = g_tls.BIO_nwrite0(m_pNetworkBio, space);
    return room > 0 ? room : 0;
}

void CSslEngine::PutInput(int length)
{
    char* space = nullptr;
    g_tls.BIO_nwrite(m_pNetworkBio, &space, length);
    g_tls.BIO_ctrl(m_pNetworkBio, BIO_CTRL_FLUSH, 0, nullptr);
}

void CSslEngine::PutEndOfInput()
{
    if (m_pNetworkBio != nullptr)
        g_tls.BIO_ctrl(m_pNetworkBio, BIO_C_SHUTDOWN_WR, 0, nullptr);
}

int CSslEngine::OutputChunk(char** data)
{
    *data = nullptr;
    if (m_pNetworkBio == nullptr)
        return 0;
    const int ready = g_tls.BIO_nread0(m_pNetworkBio, data);
    return ready > 0 ? ready : 0;
}

void CSslEngine::TakeOutput(int length)
{
    char* data = nullptr;
    g_tls.BIO_nread(m_pNetworkBio, &data, length);
}

int CSslEngine::OutputPending() const
{
    if (m_pNetworkBio == nullptr)
        return 0;
    return static_cast<int>(g_tls.BIO_ctrl_pending(m_pNetworkBio));
}

// The filter counts decrypted bytes; when there are none, the ciphertext still waiting in the
// pair for OpenSSL to read.
int CSslEngine::ReaderPending() const
{
    if (m_pFilterBio == nullptr)
        return 0;
    return static_cast<int>(g_tls.BIO_ctrl(m_pFilterBio, BIO_CTRL_PENDING, 0, nullptr));
}

int CSslEngine::PlaintextPending() const
{
    return m_pSslObject != nullptr ? g_tls.SSL_pending(m_pSslObject) : 0;
}

int CSslEngine::CiphertextPending() const
{
    if (m_pInternalBio == nullptr)
        return 0;
    return static_cast<int>(g_tls.BIO_ctrl_pending(m_pInternalBio));
}

bool CSslEngine::ExitAsksToRetry(int ret) const
{
    const int error = g_tls.SSL_get_error(m_pSslObject, ret);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

const char* CSslEngine::StateText() const
{
    return g_tls.SSL_state_string_long(m_pSslObject);
}

const char* CSslEngine::AlertTypeText(int value)
{
    return g_tls.SSL_alert_type_string_long(value);
}

const char* CSslEngine::AlertDescriptionText(int value)
{
    return g_tls.SSL_alert_desc_string_long(value);
}

}  // namespace tavrel
