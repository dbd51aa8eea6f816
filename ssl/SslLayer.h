// CSslLayer: a layer that runs an OpenSSL client session over the layer below it and hands
// plaintext to the layer above. OpenSSL never touches the network: the session lives in an
// engine without I/O (ssl/SslEngine.h, private), and two pumps move ciphertext between its BIO
// pair and the layer below (OnReceive in, OnSend out).
//
// Owner's side: attach, Create, StartClientSession, Connect. The layer reports through
// OnLayerNotification with NOTIFY_LAYER_STATUS and the codes of ssl/SslDefs.h; a certificate that
// OpenSSL did not verify is put to the owner (SSL_NOTIFY_VERIFY_CERT), which answers with a
// CERT_REPLY_ value, or defers and answers later with ReplyToNotification.
//
// However a connection ends, the owner hears of the plaintext that arrived before the end and
// then gets one OnClose: 0 for an orderly end, the transport's error otherwise. A connection
// that ends before the session is ready is a handshake failure (SSLFAIL_HANDSHAKE) first.
//
// A public header: no OpenSSL header and no part of the run-time binding is needed to use it.
#pragma once

#include <cstdint>
#include <memory>

#include "socket/SocketLayer.h"
#include "ssl/CertificateData.h"
#include "ssl/SslDefs.h"
#include "ssl/SslSettings.h"

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

class CSslEngine;
enum class SslStep;
enum class SslOperation;

class CSslLayer : public CSocketLayer {
public:
    CSslLayer();
    // Frees the session and gives back the reference on the TLS library (which stays loaded for
    // the next session, see ssl/TlsLibrary.h).
    ~CSslLayer() override;

    // Loads the library when needed and sets up the client session; the first handshake flight
    // waits in the BIO pair until the connection is up. True when a session exists afterwards; on
    // false SSL_NOTIFY_FAILURE has been sent (once per session), unless the owner closed the
    // socket from a notification of the first flight or the session had been discarded before.
    bool StartClientSession();

    // The owner's late answer to a deferred SSL_NOTIFY_VERIFY_CERT: the record's notificationId,
    // code SSL_NOTIFY_VERIFY_CERT, accepted non-zero to accept. Anything else is ignored.
    void ReplyToNotification(int notificationId, int code, BOOL accepted);

    // Describes the peer certificate; meant for the owner while it handles SSL_NOTIFY_VERIFY_CERT.
    // False when there is no certificate or a validity time cannot be read.
    bool FillCertificateData(CertificateData& data);

    // Size of each side of the BIO pair for the next StartClientSession (default
    // SSL_BIO_PAIR_SIZE; 256 bytes remain usable, e.g. for measurements).
    void SetBioPairSize(int bytes);

    // The server name, trust and resumption of the session; before StartClientSession. False
    // with WSAEINVAL (the settings before stay) when CheckSslClientSettings refuses them or the
    // session has started. A name that does not match, like a certificate the trust setting does
    // not vouch for, is put to the owner (SSL_NOTIFY_VERIFY_CERT, with X509_V_ERR_HOSTNAME_MISMATCH
    // 62 or X509_V_ERR_IP_ADDRESS_MISMATCH 64 as OpenSSL's result); CA certificates that cannot
    // be loaded fail the session start with SSLFAIL_TRUST_UNAVAILABLE.
    bool SetClientSettings(const SslClientSettings& settings);
    const SslClientSettings& GetClientSettings() const { return m_settings; }
    // The handshake resumed a session kept from an earlier connection.
    bool IsSessionResumed() const;

    // Layer operations (see the override table in socket/SocketLayer.h).
    void OnReceive(int errorCode) override;  // incoming pump
    void OnSend(int errorCode) override;     // outgoing pump
    // Ends the session's side of an FD_CLOSE from below before the state follows it.
    BOOL OnCloseFromBelow(int errorCode) override;
    // Pushes out what is queued and reads away what waits below (without blocking), so the
    // peer gets every byte taken and the close is no reset; then discards the session, with no
    // close alert.
    void Close() override;
    BOOL Connect(const win::SOCKADDR* address, int addressLength) override;
    BOOL Connect(const char* hostName, unsigned int port) override;
    int Receive(void* buffer, int length, int flags = 0) override;
    int Send(const void* buffer, int length, int flags = 0) override;
    BOOL ShutDown(int how = win::SD_SEND) override;

    // OpenSSL's info callback, installed on every session's SSL object; `ssl` is that object.
    static void OnSslInfo(const void* ssl, int where, int ret);
    // OpenSSL's new-session callback, installed on the shared context: `session` (an
    // SSL_SESSION of the SSL object `ssl`) is kept for resumption when it may be. Always 0: the
    // caller's reference is not taken.
    static int OnSslNewSession(const void* ssl, void* session);

    // How far a ShutDown has come (m_nShutdownState).
    enum class ShutdownState : int {
        None = 0,           // no shutdown requested
        Requested = 1,      // ShutDown called: Send and Receive refuse with WSAESHUTDOWN
        FlushReported = 2,  // SSLINFO_SHUTDOWN_FLUSHED has been sent
    };

protected:
    bool LoadTlsLibrary();
    void ReleaseTlsLibrary();
    void DiscardSession();
    bool IsShutdownFlushed() const;
    void ReportFailure(int detail);
    void ReportTlsFailure();  // SSLFAIL_OTHER or SSLFAIL_HANDSHAKE by m_bSessionReady
    void ReportSessionSummary();
    void MakeCertificateDecision();

    bool m_bSessionActive;
    BOOL m_bFailureReported;
    BOOL m_bHoldsLibrary;
    ShutdownState m_nShutdownState;
    int m_nSessionError;
    int m_nNotificationId;
    BOOL m_bAwaitingVerifyReply;
    BOOL m_bSessionReady;
    // The session: its SSL object (m_pSslObject) and the BIOs m_pNetworkBio, m_pInternalBio and
    // m_pFilterBio.
    std::unique_ptr<CSslEngine> m_pEngine;
    char* m_pPendingOut;  // the buffer; its unsent bytes start at m_nPendingStart
    int m_nPendingOut;    // number of unsent bytes

private:
    // How the end of the connection has reached the owner.
    enum class EndStage {
        Open,       // not ended
        Held,       // ended while the owner decides about the certificate: told after it
        CloseOwed,  // ended by a failure with plaintext left: OnClose once it has been read
        Told,       // the owner has its OnClose (or ended the session itself)
    };

    // The one engine step of the layer (every OpenSSL operation goes through it). A session its
    // owner let go inside the step (from a notification) is freed once OpenSSL has returned, and
    // the step then answers SessionGone.
    SslStep Step(SslOperation operation, void* data = nullptr, int length = 0, int* done = nullptr);
    bool IsSessionUsable() const;
    int SetUpSession();  // 0, or the SSLFAIL_ detail of what failed
    void FreeSessionObjects();
    void KeepForResumption(void* session);
    void ForgetResumption();  // a session that failed is not resumed
    // A connect below that failed for good ends the session; the caller still reads its error.
    BOOL EndSessionIfConnectFailed(BOOL connectResult);

    // Send and Receive (SslTransfer.cpp).
    int RefuseWithoutSession();
    int TransferRefusal() const;
    // What a read finds without receiving below: nothing yet, plaintext, or a session whose
    // input stopped (failed, closed or gone) while decrypting what the layer held.
    enum class HeldInput { Nothing, Plaintext, Stopped };
    HeldInput DecryptHeldInput();
    int ReadPlaintext(void* buffer, int length);
    int FinishRead(SslStep step, int count);
    int WritePlaintext(const void* buffer, int length);
    // `afterRead`: a read left it, so the incoming pump's turn for it comes from no notification
    // from below.
    void AnnounceRestAgain(bool afterRead);

    // The pumps (SslPump.cpp).
    void TakeInputAndAnnounce(int errorCode, bool announce, bool receive = true);
    bool FeedFromBelow();
    bool AdvanceOnInput();
    void SendOutputBelow();
    bool SendRefusedBefore();
    bool SendEngineOutput();
    void HoldBackUnsent(const char* data, int length);
    void KeepWritingFlight();
    void LetRefusedSenderRetry();
    void ReportFlushAfterShutDown();
    void FailBelow(int error);
    void FailTls();

    // Endings (SslEnding.cpp).
    void EndStream(int error);
    void TellEnd();
    void FailCutHandshake();
    void TellOwedClose();
    void ResumeHeldEnd();
    void PushOutBeforeClose();

    SslClientSettings m_settings;
    std::string m_strResumeKey;  // the kept sessions this one may resume and add to; "" for none
    int m_nPairSize;
    int m_nStepDepth;           // engine steps in progress (they may call the owner)
    bool m_bDiscardDeferred;    // DiscardSession came from inside such a step
    bool m_bSendRefused;        // a Send was refused with WSAEWOULDBLOCK: owe one FD_WRITE upward
    int m_nRestTurnsPosted;     // FD_FORCED_READs posted after a read, not yet taken
    bool m_bShutdownBelowOwed;  // ShutDown's send shutdown waits for the close alert to leave
    int m_nPendingStart;        // a partial send moves the start instead of copying the tail
    EndStage m_endStage;
    int m_nEndError;          // the transport's error at the end; 0 for an orderly end
    bool m_bCloseNotifyRead;  // the peer ended the session with its close alert
};

}  // namespace tavrel
#pragma GCC visibility pop
