/* A stand-in for libssl with the entry point names the TLS binding resolves and nothing behind
 * them. Built twice by extra.cmake: once without SSL_CTX_get_cert_store (an entry point the layer
 * resolves but never calls), once complete with an OPENSSL_init_ssl that fails. Nothing here is
 * ever called except OPENSSL_init_ssl. */

#define FAKE(name) \
    void name(void); \
    void name(void) {}

FAKE(SSL_state_string_long)
FAKE(SSL_get_state)
FAKE(SSL_set_info_callback)
FAKE(SSL_set_bio)
FAKE(SSL_set_connect_state)
FAKE(SSL_set_session)
FAKE(BIO_f_ssl)
FAKE(SSL_new)
FAKE(SSL_CTX_new)
FAKE(TLS_method)
FAKE(SSL_CTX_free)
FAKE(SSL_free)
FAKE(SSL_get_error)
FAKE(SSL_shutdown)
FAKE(SSL_alert_type_string_long)
FAKE(SSL_alert_desc_string_long)
FAKE(SSL_CTX_set_verify)
#ifndef FAKE_LACKS_CERT_STORE
FAKE(SSL_CTX_get_cert_store)
#endif
FAKE(SSL_get_verify_result)
FAKE(SSL_get1_peer_certificate)
FAKE(SSL_get_version)
FAKE(SSL_get_current_cipher)
FAKE(SSL_CIPHER_get_name)
FAKE(SSL_CIPHER_get_version)
FAKE(SSL_peek_ex)
FAKE(SSL_ctrl)
FAKE(SSL_CTX_ctrl)
FAKE(SSL_get0_param)
FAKE(SSL_CTX_sess_set_new_cb)
FAKE(SSL_session_reused)
FAKE(SSL_SESSION_dup)
FAKE(SSL_SESSION_free)
FAKE(SSL_SESSION_is_resumable)
FAKE(SSL_SESSION_get_protocol_version)
FAKE(SSL_pending)

int fake_init_calls = 0;

int OPENSSL_init_ssl(unsigned long long options, const void* settings);
int OPENSSL_init_ssl(unsigned long long options, const void* settings)
{
    (void)options;
    (void)settings;
    ++fake_init_calls;
    return 0; /* initialisation fails */
}
