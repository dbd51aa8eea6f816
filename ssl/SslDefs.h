// Codes the SSL layer reports to its owner (OnLayerNotification with kind NOTIFY_LAYER_STATUS)
// and the owner's answers to a certificate decision.
#pragma once

namespace tavrel {

// Notification codes; the detail qualifies each one.
inline constexpr int SSL_NOTIFY_INFO = 0;     // detail: an SSLINFO_ value
inline constexpr int SSL_NOTIFY_FAILURE = 1;  // detail: one SSLFAIL_ value, never combined
inline constexpr int SSL_NOTIFY_VERIFY_CERT =
    2;                                           // detail: OpenSSL's verification result (non-zero)
inline constexpr int SSL_NOTIFY_ALERT_TEXT = 3;  // detail: const char*, valid during the call
inline constexpr int SSL_NOTIFY_TRACE_TEXT = 4;  // detail: const char*, valid during the call

// Details of SSL_NOTIFY_INFO.
inline constexpr int SSLINFO_SESSION_READY = 0;  // handshake finished and certificate accepted
inline constexpr int SSLINFO_SHUTDOWN_FLUSHED =
    1;  // after ShutDown: no ciphertext left in the layer

// Details of SSL_NOTIFY_FAILURE.
inline constexpr int SSLFAIL_OTHER = 0;      // TLS processing failed after establishment
inline constexpr int SSLFAIL_HANDSHAKE = 1;  // TLS processing failed before establishment
inline constexpr int SSLFAIL_LIBRARY_MISSING =
    2;                                          // a TLS library or one of its entry points missing
inline constexpr int SSLFAIL_LIBRARY_INIT = 4;  // library, SSL object or BIO could not be set up
inline constexpr int SSLFAIL_CERT_REFUSED = 8;  // the owner refused the server certificate
// The CA certificates of the layer's trust setting could not be loaded (SslClientSettings).
inline constexpr int SSLFAIL_TRUST_UNAVAILABLE = 16;

// The owner's answers to SSL_NOTIFY_VERIFY_CERT (its OnLayerNotification result). Any value
// other than 0 and 2 counts as acceptance.
inline constexpr int CERT_REPLY_REJECT = 0;
inline constexpr int CERT_REPLY_ACCEPT = 1;
inline constexpr int CERT_REPLY_DEFER = 2;  // the answer follows through ReplyToNotification

// Each side of the BIO pair holds one full TLS record with its overhead (16384 + 1024). A
// 256-byte pair cuts every flight into many small pieces and costs most of the throughput.
inline constexpr int SSL_BIO_PAIR_SIZE = 17408;

}  // namespace tavrel
