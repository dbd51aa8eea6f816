#include "support/TlsPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <vector>

namespace tavrel::bench {

namespace {

SSL_CTX* IgnoringSigpipe(SSL_CTX* ctx)
{
    // OpenSSL writes to the socket with write(): a client that goes in the middle of a stream
    // must end the server's SSL_write with EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    return ctx;
}

}  // namespace

ssl_ctx_st* MakeSelfSignedServerContext(std::string* certificatePem)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    if (certificatePem != nullptr) {
        BIO* pem = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(pem, cert);
        char* text = nullptr;
        const long length = BIO_get_mem_data(pem, &text);
        certificatePem->assign(text, static_cast<std::size_t>(length));
        BIO_free(pem);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

TlsPeer::TlsPeer(Mode mode)
    : m_mode(mode),
      m_ctx(IgnoringSigpipe(MakeSelfSignedServerContext(&m_certificatePem))),
      m_server([this](int fd) { Serve(fd); })
{
}

void TlsPeer::ContextFree::operator()(ssl_ctx_st* ctx) const
{
    SSL_CTX_free(ctx);
}

void TlsPeer::Serve(int fd)
{
    // The handshake's last flight, the session tickets and the greeting are small writes in a
    // row: without this each would wait for the client's delayed acknowledgement of the one before.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(m_ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        if (m_mode == Mode::Greet) {
            char rest;
            if (SSL_write(ssl, kGreeting, kGreetingLength) == kGreetingLength)
                SSL_read(ssl, &rest, 1);  // until the client closes
        } else {
            std::vector<char> record(kTlsRecord, 'd');
            while (SSL_write(ssl, record.data(), kTlsRecord) == kTlsRecord) {
            }
        }
    }
    SSL_free(ssl);
}

}  // namespace tavrel::bench
