// The process-wide TLS library binding: libssl and libcrypto opened by name at run time, one
// table of entry points typed from the OpenSSL headers (never linked), one client context, and
// the list of live sessions through which the info callback finds its layer. Everything here is
// guarded by g_sslLock; the table is written only while loading and read without the lock by
// layers that hold a reference.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/kernel32.h"

namespace tavrel {

class CSslLayer;

// Entry points from libssl. OpenSSL 3 successors stand for the 0.9 names it renamed or hid:
// TLS_method, OPENSSL_init_ssl (library init and error strings), SSL_get_state,
// SSL_get1_peer_certificate. SSL_peek_ex lets the engine advance a session without taking
// plaintext, with a result SSL_get_error reads reliably. SSL_ctrl and SSL_CTX_ctrl stand behind
// the macros for the server name, a session's own CA store and the client session cache; the
// SSL_SESSION calls keep sessions for resumption. SSL_pending tells decrypted plaintext from
// ciphertext still waiting in the pair.
#define TAVREL_SSL_ENTRY_POINTS(X)      \
    X(SSL_state_string_long)            \
    X(SSL_get_state)                    \
    X(SSL_set_info_callback)            \
    X(SSL_set_bio)                      \
    X(SSL_set_connect_state)            \
    X(SSL_set_session)                  \
    X(BIO_f_ssl)                        \
    X(SSL_new)                          \
    X(SSL_CTX_new)                      \
    X(TLS_method)                       \
    X(OPENSSL_init_ssl)                 \
    X(SSL_CTX_free)                     \
    X(SSL_free)                         \
    X(SSL_get_error)                    \
    X(SSL_shutdown)                     \
    X(SSL_alert_type_string_long)       \
    X(SSL_alert_desc_string_long)       \
    X(SSL_CTX_set_verify)               \
    X(SSL_CTX_get_cert_store)           \
    X(SSL_get_verify_result)            \
    X(SSL_get1_peer_certificate)        \
    X(SSL_get_version)                  \
    X(SSL_get_current_cipher)           \
    X(SSL_CIPHER_get_name)              \
    X(SSL_CIPHER_get_version)           \
    X(SSL_peek_ex)                      \
    X(SSL_ctrl)                         \
    X(SSL_CTX_ctrl)                     \
    X(SSL_get0_param)                   \
    X(SSL_CTX_sess_set_new_cb)          \
    X(SSL_session_reused)               \
    X(SSL_SESSION_dup)                  \
    X(SSL_SESSION_free)                 \
    X(SSL_SESSION_is_resumable)         \
    X(SSL_SESSION_get_protocol_version) \
    X(SSL_pending)

// Entry points from libcrypto. Accessors for what OpenSSL 3 keeps in opaque structures:
// BIO_test_flags (BIO_should_retry), X509_get0_notBefore/notAfter, ASN1_STRING_get0_data,
// ASN1_STRING_length, ASN1_STRING_type, EVP_PKEY_get_base_id, EVP_PKEY_get_bits. The BIO_n*
// calls let the pumps receive straight into the pair and send straight out of it.
// ERR_peek_error and ERR_clear_error empty the thread's error queue before each engine operation,
// without which SSL_get_error may read an error left by an earlier one. The X509_VERIFY_PARAM
// and X509_STORE calls set a session's expected name and its CA certificates; the rest describe
// a certificate (its SHA-256 digest, its subjectAltName entries, the verification result's words).
#define TAVREL_CRYPTO_ENTRY_POINTS(X)  \
    X(BIO_ctrl_pending)                \
    X(BIO_read)                        \
    X(BIO_ctrl)                        \
    X(BIO_write)                       \
    X(BIO_ctrl_get_write_guarantee)    \
    X(BIO_new_bio_pair)                \
    X(BIO_new)                         \
    X(BIO_free)                        \
    X(BIO_test_flags)                  \
    X(BIO_nread0)                      \
    X(BIO_nread)                       \
    X(BIO_nwrite0)                     \
    X(BIO_nwrite)                      \
    X(i2t_ASN1_OBJECT)                 \
    X(OBJ_obj2nid)                     \
    X(X509_NAME_ENTRY_get_object)      \
    X(X509_NAME_get_entry)             \
    X(X509_NAME_entry_count)           \
    X(X509_get_subject_name)           \
    X(X509_get_issuer_name)            \
    X(OBJ_nid2sn)                      \
    X(X509_NAME_ENTRY_get_data)        \
    X(X509_STORE_CTX_set_error)        \
    X(X509_digest)                     \
    X(EVP_sha1)                        \
    X(X509_STORE_CTX_get_current_cert) \
    X(X509_STORE_CTX_get_error)        \
    X(X509_free)                       \
    X(X509_get_pubkey)                 \
    X(BN_num_bits)                     \
    X(EVP_PKEY_free)                   \
    X(X509_get0_notBefore)             \
    X(X509_get0_notAfter)              \
    X(ASN1_STRING_get0_data)           \
    X(ASN1_STRING_length)              \
    X(ASN1_STRING_type)                \
    X(EVP_PKEY_get_base_id)            \
    X(EVP_PKEY_get_bits)               \
    X(ERR_peek_error)                  \
    X(ERR_clear_error)                 \
    X(X509_VERIFY_PARAM_set1_host)     \
    X(X509_VERIFY_PARAM_set1_ip_asc)   \
    X(X509_STORE_new)                  \
    X(X509_STORE_up_ref)               \
    X(X509_STORE_free)                 \
    X(X509_STORE_load_file)            \
    X(X509_STORE_load_path)            \
    X(X509_STORE_set_default_paths)    \
    X(X509_verify_cert_error_string)   \
    X(X509_get_ext_d2i)                \
    X(GENERAL_NAMES_free)              \
    X(OPENSSL_sk_num)                  \
    X(OPENSSL_sk_value)                \
    X(EVP_sha256)

struct TlsEntryPoints {
#define TAVREL_DECLARE_ENTRY(name) decltype(&::name) name;
    TAVREL_SSL_ENTRY_POINTS(TAVREL_DECLARE_ENTRY)
    TAVREL_CRYPTO_ENTRY_POINTS(TAVREL_DECLARE_ENTRY)
#undef TAVREL_DECLARE_ENTRY
};

// The session's SSL object is kept in the node, so a look-up from any thread reads only what
// the lock guards.
struct SessionListNode {
    CSslLayer* layer;  // not owned
    const void* ssl;   // the layer's SSL object
    SessionListNode* next;
};

extern win::CRITICAL_SECTION g_sslLock;
extern int g_nLibraryRefs;
extern win::HMODULE g_hSslModule;
extern win::HMODULE g_hCryptoModule;
extern SSL_CTX* g_pSslContext;
extern TlsEntryPoints g_tls;
extern SessionListNode* g_pSessionList;

inline constexpr const char* DEFAULT_SSL_LIBRARY = "libssl.so.3";
inline constexpr const char* DEFAULT_CRYPTO_LIBRARY = "libcrypto.so.3";

// The module names the next load uses (null restores a default). A setting, so a deployment can
// point at another build and tests at a missing or incomplete library. New names unload an idle
// binding at once, and a busy one when its last reference goes.
void SetTlsLibraryNames(const char* sslLibrary, const char* cryptoLibrary);

// Takes one reference on the binding, loading it when it is not loaded; Missing or InitFailed
// leave nothing loaded. Called without the lock held, never with the owner's code on the stack.
enum class TlsLoadResult { Loaded, Missing, InitFailed };
TlsLoadResult AcquireTlsLibrary();
// Gives one reference back. The binding stays loaded after the last one, with its context, its
// trust stores and the sessions kept for resumption: OpenSSL 3 stays mapped in the process
// anyway, and the next session starts without loading and initialising everything again. Only
// new library names unload it then.
void ReleaseTlsLibraryReference();
// Unloads the binding when nobody holds a reference: the kept sessions, the trust stores, the
// context and the libraries go, and the next session start loads everything anew. False (nothing
// done) while a reference is held.
bool UnloadIdleTlsLibrary();

// Session list, each operation entirely under g_sslLock.
void RegisterSslSession(CSslLayer* layer, const void* ssl);
void UnregisterSslSession(CSslLayer* layer);
CSslLayer* FindSslSession(const void* ssl);

// A fresh notification id, unique in the process: a late certificate answer can only ever match
// the session that asked for it.
int NextNotificationId();

}  // namespace tavrel
