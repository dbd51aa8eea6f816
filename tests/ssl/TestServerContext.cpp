/*
 * Makes one self-signed TLS server identity in memory and lends the same context to every caller,
 * beside two helpers that create recognisable bytes and reduce them to a digest.
 */
#include "tests/ssl/TestServerContext.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tavrel::test {

namespace {

SSL_CTX* MakeContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both, so these are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

}  // namespace

SSL_CTX* TestServerContext()
{
    // Initialisation of a local static is thread-safe, so server threads may make the first call
    // at the same time.
    static SSL_CTX* const ctx = MakeContext();
    return ctx;
}

std::string Sha256(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string PatternBytes(std::size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    // The i / 251 term breaks the 256-byte period of i * 131: with seed 0, byte 0 is 0 and byte
    // 256 is 1.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251 + seed * 17) & 0xFF);
    return bytes;
}

}  // namespace tavrel::test
