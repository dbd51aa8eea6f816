// CSslEngine: one TLS client session with no I/O of its own. It owns the SSL object, the BIO
// pair whose internal half the SSL object reads and writes, and the filter BIO the plaintext
// goes through; whoever drives it moves ciphertext between the pair's network half and the
// peer. Perform is the one place that runs an OpenSSL operation on the session and reads
// OpenSSL's verdict on it (ExitAsksToRetry reads the one the info callback is given); the other
// OpenSSL calls of the TLS layer describe the session, or make and free what it is opened with
// (the binding, the trust stores, the kept sessions).
//
// A private header: OpenSSL's types appear only as the incomplete structs below.
#pragma once

#include <cstddef>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_store_st;
struct ssl_session_st;

namespace tavrel {

struct CertificateData;

// What one engine step came to; each value says what the caller does next.
enum class SslStep {
    Done,         // the operation is complete (Perform's `done` holds the byte count)
    WantRead,     // OpenSSL needs more ciphertext from the peer: put input, then step again
    WantWrite,    // the pair's outgoing side is full: take the output away, then step again
    Closed,       // the peer's close_notify has been read: no plaintext follows it
    Failed,       // TLS failed: an alert, a bad record, or input that ended too early
    SessionGone,  // the session was let go while the step ran: touch nothing of it
};

enum class SslOperation {
    Advance,   // consumes what was put in and writes what OpenSSL owes, handshake included
    Read,      // plaintext out, through the filter BIO
    Write,     // plaintext in, through the filter BIO
    Shutdown,  // queues the close_notify
};

// OpenSSL's info callback, as SSL_set_info_callback takes it.
using SslInfoCallback = void (*)(const ssl_st* ssl, int where, int ret);

// What a session is opened with beyond the context. Every pointer may be null.
struct SslSessionSetup {
    const char* sendName = nullptr;       // the host name sent as SNI
    const char* checkHost = nullptr;      // a DNS name the certificate must carry
    const char* checkAddress = nullptr;   // an address (text) the certificate must carry
    x509_store_st* trustStore = nullptr;  // the CA store verification uses; null: the context's
    ssl_session_st* resume = nullptr;     // offered for resumption; null: a full handshake
};

class CSslEngine {
public:
    CSslEngine() = default;
    ~CSslEngine();
    CSslEngine(const CSslEngine&) = delete;
    CSslEngine& operator=(const CSslEngine&) = delete;

    // Makes a client session for the context: the SSL object with the callback, a BIO pair of
    // pairSize bytes a side with its internal half attached, the filter BIO bound to the SSL
    // object, and the setup's name, trust and session. False when OpenSSL did not make one of
    // them or refused the setup; what was made goes with Release.
    bool Open(ssl_ctx_st* context, int pairSize, SslInfoCallback callback,
              const SslSessionSetup& setup = {});
    // Frees everything the session holds. Never called while Perform runs.
    void Release();
    bool IsOpen() const { return m_pSslObject != nullptr; }
    // The SSL object, for the info callback's look-up; null once released.
    const ssl_st* Session() const { return m_pSslObject; }

    // The one engine step: runs one operation and translates OpenSSL's answer. `data` and
    // `length` are the plaintext of Read and Write; `done` receives the bytes read or written.
    SslStep Perform(SslOperation operation, void* data = nullptr, int length = 0,
                    int* done = nullptr);

    // Ciphertext from the peer, written in place: the contiguous room (0 when the pair is full),
    // then how many bytes of it were filled.
    int InputSpace(char** space);
    void PutInput(int length);
    // The peer's stream has ended: OpenSSL reads end of file after what was put in.
    void PutEndOfInput();
    // Ciphertext for the peer, taken in place: the contiguous bytes ready, then how many left.
    int OutputChunk(char** data);
    void TakeOutput(int length);
    // All ciphertext waiting for the peer.
    int OutputPending() const;
    // The last step stopped because the pair's outgoing side was full: once the output has been
    // taken, OpenSSL has more to write.
    bool WantsToWrite() const { return m_lastStep == SslStep::WantWrite; }
    // Plaintext ready to read, or ciphertext put in and not yet decrypted (which may become
    // plaintext): what a reader may still get.
    int ReaderPending() const;
    // Of that, the plaintext OpenSSL has decrypted, and the ciphertext in the pair it has not
    // read yet.
    int PlaintextPending() const;
    int CiphertextPending() const;

    // Session facts, for the certificate decision and the owner's texts.
    long VerifyResult() const;
    // OpenSSL's words for a verification result.
    static const char* VerifyResultText(long result);
    // The handshake resumed the session offered at Open.
    bool IsResumed() const;
    // The peer certificate described, with the session's verification result (notificationId
    // left 0); false without a certificate or with a validity time that cannot be read.
    bool DescribePeerCertificate(CertificateData& data) const;
    // "Using <protocol>, cipher <version>: <name>, <key>" into text.
    void DescribeSession(char* text, std::size_t size) const;
    const char* StateText() const;
    static const char* AlertTypeText(int value);
    static const char* AlertDescriptionText(int value);
    // An info-callback exit with a negative result that only asks to be called again.
    bool ExitAsksToRetry(int ret) const;

private:
    SslStep Verdict(SslOperation operation, int result) const;
    bool ApplySetup(const SslSessionSetup& setup);

    ssl_st* m_pSslObject = nullptr;
    bio_st* m_pNetworkBio = nullptr;   // ciphertext from the peer goes in, for the peer comes out
    bio_st* m_pInternalBio = nullptr;  // the SSL object's read and write BIO once attached
    bio_st* m_pFilterBio = nullptr;    // BIO_f_ssl over the SSL object: the plaintext's way
    bool m_bInternalBioAttached = false;
    SslStep m_lastStep = SslStep::Done;
};

}  // namespace tavrel
