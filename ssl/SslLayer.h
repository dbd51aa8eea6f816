// CSslLayer: a layer that runs an OpenSSL client session over the layer below it and hands
// plaintext to the layer above. OpenSSL never touches the network: ciphertext moves between one
// half of a BIO pair and the layer below through two pumps (OnReceive in, OnSend out).
//
// Owner's side: attach, Create, StartClientSession, Connect. The layer reports through
// OnLayerNotification with NOTIFY_LAYER_STATUS and the codes of ssl/SslDefs.h; a certificate that
// OpenSSL did not verify is put to the owner (SSL_NOTIFY_VERIFY_CERT), which answers with a
// CERT_REPLY_ value, or defers and answers later with ReplyToNotification.
#pragma once

#include <cstdint>

#include "socket/SocketLayer.h"
#include "ssl/CertificateData.h"
#include "ssl/SslDefs.h"

struct ssl_st;
struct bio_st;

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

class CSslLayer : public CSocketLayer {
public:
    CSslLayer();
    // Frees the session and gives back the reference on the TLS library (the last one unloads).
    ~CSslLayer() override;

    // Loads the library when needed and sets up the client session; the first handshake flight
    // waits in the BIO pair until the connection is up. True when a session exists afterwards; on
    // false SSL_NOTIFY_FAILURE has been sent (once per session).
    bool StartClientSession();

    // The owner's late answer to a deferred SSL_NOTIFY_VERIFY_CERT: the record's notificationId,
    // code SSL_NOTIFY_VERIFY_CERT, accepted non-zero to accept. Anything else is ignored.
    void ReplyToNotification(int notificationId, int code, BOOL accepted);

    // Describes the peer certificate; meant for the owner while it handles SSL_NOTIFY_VERIFY_CERT.
    // False when there is no certificate or a validity time cannot be read.
    bool FillCertificateData(CertificateData& data);

    // Size of each side of the BIO pair for the next StartClientSession (default
    // SSL_BIO_PAIR_SIZE; the 256 bytes of old remain usable, e.g. for measurements).
    void SetBioPairSize(int bytes);

    // Layer operations (see the override table in socket/SocketLayer.h).
    void OnReceive(int errorCode) override;  // incoming pump
    void OnSend(int errorCode) override;     // outgoing pump
    void Close() override;                   // discards the session, no close alert
    BOOL Connect(const win::SOCKADDR* address, int addressLength) override;
    BOOL Connect(const char* hostName, unsigned int port) override;
    int Receive(void* buffer, int length, int flags = 0) override;
    int Send(const void* buffer, int length, int flags = 0) override;
    BOOL ShutDown(int how = win::SD_SEND) override;

    // OpenSSL's info callback, installed on every session's SSL object.
    static void OnSslInfo(const ssl_st* ssl, int where, int ret);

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
    int m_nShutdownState;  // 0 none, 1 ShutDown called, 2 flushed notification sent
    int m_nSessionError;
    int m_nNotificationId;
    BOOL m_bAwaitingVerifyReply;
    BOOL m_bSessionReady;
    ssl_st* m_pSslObject;
    bio_st* m_pNetworkBio;
    bio_st* m_pInternalBio;
    bio_st* m_pFilterBio;
    char* m_pPendingOut;  // the buffer; its unsent bytes start at m_nPendingStart
    int m_nPendingOut;    // number of unsent bytes

private:
    friend class SslCall;
    friend void UnregisterSslSession(CSslLayer* layer);
    friend CSslLayer* FindSslSession(const ssl_st* ssl);

    void RunIncomingPump(int errorCode, bool announce);
    bool ReceiveIntoPair();
    bool DrainPair();
    bool FlushPendingOut();
    void AppendPendingOut(const char* data, int length);
    void DriveWhileWantingWrite();
    void ReleaseBlockedSender();
    // Has data left in the layer announced again: through the incoming pump, or once the server
    // has closed, by FD_READ to the owner.
    void PostReadAgain();
    void FinishShutdownIfFlushed();
    void FreeSessionObjects();
    bool HasSessionObjects() const { return m_pSslObject != nullptr && !m_bDiscardDeferred; }
    int RefuseWithoutSession();
    int ReadPlaintext(void* buffer, int length);
    bool FilterShouldRetry() const;
    bool FilterWantsWrite() const;
    int FilterPending() const;
    int NetworkPending() const;
    bool SetUpSessionObjects();

    int m_nPairSize;
    int m_nOpenSslDepth;        // OpenSSL calls in progress that may call back into the owner
    bool m_bDiscardDeferred;    // DiscardSession came from inside such a call
    bool m_bSendRefused;        // a Send was refused with WSAEWOULDBLOCK: owe one FD_WRITE upward
    bool m_bShutdownBelowOwed;  // ShutDown's send shutdown waits for the close alert to leave
    bool m_bInternalBioAttached;
    int m_nPendingStart;  // a partial send moves the start instead of copying the tail
};

}  // namespace tavrel
#pragma GCC visibility pop
