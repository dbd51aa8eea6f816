// CSslLayer: session set-up and tear-down and the application's side (Send, Receive, Connect,
// Close, ShutDown). The two pumps are in SslPump.cpp, the certificate decision in SslInfo.cpp.
#include "ssl/SslLayer.h"

#include "socket/LayeredSocket.h"
#include "ssl/SslCall.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

using win::FD_CLOSE;
using win::FD_READ;
using win::FD_WRITE;

CSslLayer::CSslLayer()
    : m_bSessionActive(false),
      m_bFailureReported(FALSE),
      m_bHoldsLibrary(FALSE),
      m_nShutdownState(0),
      m_nSessionError(0),
      // Unique in the process, so a late answer meant for another connection never matches.
      m_nNotificationId(NextNotificationId()),
      m_bAwaitingVerifyReply(FALSE),
      m_bSessionReady(FALSE),
      m_pSslObject(nullptr),
      m_pNetworkBio(nullptr),
      m_pInternalBio(nullptr),
      m_pFilterBio(nullptr),
      m_pPendingOut(nullptr),
      m_nPendingOut(0),
      m_nPairSize(SSL_BIO_PAIR_SIZE),
      m_nOpenSslDepth(0),
      m_bDiscardDeferred(false),
      m_bSendRefused(false),
      m_bShutdownBelowOwed(false),
      m_bInternalBioAttached(false),
      m_nPendingStart(0)
{
}

CSslLayer::~CSslLayer()
{
    m_nOpenSslDepth = 0;  // no OpenSSL call can be on the stack while the layer is destroyed
    ReleaseTlsLibrary();
}

void CSslLayer::SetBioPairSize(int bytes)
{
    if (bytes > 0)
        m_nPairSize = bytes;
}

void CSslLayer::ReportFailure(int detail)
{
    if (m_bFailureReported)
        return;
    m_bFailureReported = TRUE;
    NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_FAILURE, detail);
}

void CSslLayer::ReportTlsFailure()
{
    ReportFailure(m_bSessionReady ? SSLFAIL_OTHER : SSLFAIL_HANDSHAKE);
}

bool CSslLayer::StartClientSession()
{
    if (m_bSessionActive) {
        // A layer carries one session; once discarded it is not started again.
        return HasSessionObjects();
    }
    if (!LoadTlsLibrary())
        return false;
    if (!SetUpSessionObjects()) {
        ReportFailure(SSLFAIL_LIBRARY_INIT);
        DiscardSession();
        return false;
    }
    {
        // OpenSSL writes the first flight into the pair; with a pair smaller than the flight
        // the outgoing pump drives it on until all of it has been written.
        SslCall call(*this);
        char none = 0;
        g_tls.BIO_read(m_pFilterBio, &none, 0);
    }
    m_bSessionActive = true;
    // The owner may have closed the socket from a notification of the first flight, which freed
    // the session on the way out of OpenSSL: that is no started session.
    if (!HasSessionObjects())
        return false;
    if (GetState() == LAYER_CONNECTED)
        PostLayerEvent(FD_WRITE, 0, FALSE);
    return true;
}

void CSslLayer::DiscardSession()
{
    m_nNotificationId = NextNotificationId();
    m_bFailureReported = FALSE;
    m_bAwaitingVerifyReply = FALSE;
    m_nSessionError = 0;
    m_bSessionReady = FALSE;
    m_bSendRefused = false;
    m_bShutdownBelowOwed = false;
    if (m_nOpenSslDepth > 0) {
        // Called by the owner from inside OpenSSL (a notification): free on the way out.
        m_bDiscardDeferred = true;
        return;
    }
    FreeSessionObjects();
}

bool CSslLayer::IsShutdownFlushed() const
{
    return m_nShutdownState != 0 && m_bSessionActive && HasSessionObjects() && m_nPendingOut == 0 &&
           NetworkPending() == 0;
}

// A discarded session never lets plaintext through: the layer's own state decides the error.
int CSslLayer::RefuseWithoutSession()
{
    if (m_stickyError != 0) {
        win::WSASetLastError(m_stickyError);
    } else if (GetState() == LAYER_NOTSOCK) {
        win::WSASetLastError(win::WSAENOTSOCK);
    } else {
        win::WSASetLastError(win::WSAECONNABORTED);
    }
    return win::SOCKET_ERROR;
}

int CSslLayer::Send(const void* buffer, int length, int /*flags*/)
{
    if (!m_bSessionActive)
        return ForwardSend(buffer, length, 0);
    if (buffer == nullptr)
        return 0;
    if (!HasSessionObjects())
        return RefuseWithoutSession();
    // Refusals that end when the session is ready and the ciphertext has left: the sender is
    // owed one FD_WRITE then, or it would wait for ever above an active session.
    if (m_bAwaitingVerifyReply ||
        (m_nSessionError == 0 && m_nShutdownState == 0 && m_nPendingOut > 0)) {
        m_bSendRefused = true;
        win::WSASetLastError(win::WSAEWOULDBLOCK);
        return win::SOCKET_ERROR;
    }
    if (m_nSessionError != 0) {
        win::WSASetLastError(m_nSessionError);
        return win::SOCKET_ERROR;
    }
    if (m_nShutdownState != 0) {
        win::WSASetLastError(win::WSAESHUTDOWN);
        return win::SOCKET_ERROR;
    }
    if (length == 0)
        return 0;
    int n = 0;
    bool retry = false;
    for (;;) {
        bool wantsWrite = false;
        {
            SslCall call(*this);
            n = g_tls.BIO_write(m_pFilterBio, buffer, length);
            retry = n < 0 && FilterShouldRetry();
            wantsWrite = retry && FilterWantsWrite();
            g_tls.BIO_ctrl(m_pFilterBio, BIO_CTRL_FLUSH, 0, nullptr);
        }
        if (!HasSessionObjects())
            return RefuseWithoutSession();
        if (NetworkPending() != 0)
            OnSend(0);
        // OpenSSL stopped only because the pair was full: once the pump has passed everything
        // on below, it writes on (the same buffer, as a retry must be) instead of leaving the
        // rest of the data to another round of messages.
        if (!wantsWrite || m_nSessionError != 0 || !HasSessionObjects() || m_nPendingOut != 0 ||
            NetworkPending() != 0) {
            break;
        }
    }
    if (n < 0) {
        if (retry) {
            m_bSendRefused = true;
            PostLayerEvent(FD_WRITE, 0, FALSE);
            win::WSASetLastError(win::WSAEWOULDBLOCK);
        } else {
            win::WSASetLastError(win::WSAECONNABORTED);
        }
        return win::SOCKET_ERROR;
    }
    return n;
}

// After the server's orderly close the layer is LAYER_CLOSED, and its state machine drops the
// read events it posts to itself: the rest of the data would never be announced. Everything left
// is in the pair or in OpenSSL by then (the close comes only once below is drained), and the
// owner's Receive runs the pump itself, so the owner is told directly.
void CSslLayer::PostReadAgain()
{
    if (!HasSessionObjects())
        return;
    if (GetState() == LAYER_CLOSED) {
        if (FilterPending() != 0)
            PostLayerEvent(FD_READ, 0, TRUE);
        return;
    }
    PostLayerEvent(FD_FORCED_READ, 0, FALSE);
}

int CSslLayer::ReadPlaintext(void* buffer, int length)
{
    SslCall call(*this);
    return g_tls.BIO_read(m_pFilterBio, buffer, length);
}

int CSslLayer::Receive(void* buffer, int length, int /*flags*/)
{
    if (!m_bSessionActive)
        return ForwardReceive(buffer, length, 0);
    if (!HasSessionObjects())
        return RefuseWithoutSession();
    if (m_bAwaitingVerifyReply) {
        win::WSASetLastError(win::WSAEWOULDBLOCK);
        return win::SOCKET_ERROR;
    }
    if (m_nSessionError != 0) {
        if (FilterPending() != 0 && m_nShutdownState == 0) {
            if (length == 0)
                return 0;
            const int n = ReadPlaintext(buffer, length);
            if (n > 0)
                return n;
        }
        // Only undecrypted bytes were left (the filter counts them as pending too): the caller
        // still gets the session's error, never a bare -1.
        win::WSASetLastError(m_nSessionError);
        return win::SOCKET_ERROR;
    }
    if (m_nShutdownState != 0) {
        win::WSASetLastError(win::WSAESHUTDOWN);
        return win::SOCKET_ERROR;
    }
    RunIncomingPump(0, false);
    if (!HasSessionObjects())
        return RefuseWithoutSession();
    if (length == 0)
        return 0;
    if (m_nSessionError != 0)
        return Receive(buffer, length, 0);  // failed meanwhile: see above
    if (m_bAwaitingVerifyReply || FilterPending() == 0) {
        win::WSASetLastError(win::WSAEWOULDBLOCK);
        return win::SOCKET_ERROR;
    }
    int n = 0;
    bool retry = false;
    {
        SslCall call(*this);
        n = g_tls.BIO_read(m_pFilterBio, buffer, length);
        retry = n < 0 && FilterShouldRetry();
    }
    if (!HasSessionObjects())
        return n > 0 ? n : RefuseWithoutSession();
    if (NetworkPending() != 0)
        OnSend(0);
    if (n <= 0) {
        if (retry) {
            win::WSASetLastError(win::WSAEWOULDBLOCK);
        } else {
            m_nSessionError = win::WSAECONNABORTED;
            win::WSASetLastError(win::WSAECONNABORTED);
            PostLayerEvent(FD_CLOSE, 0, FALSE);
        }
        return win::SOCKET_ERROR;
    }
    if (HasSessionObjects() && FilterPending() != 0) {
        PostReadAgain();
        // The write notification only runs the outgoing pump: skipped when it would find
        // nothing to send and owe nobody an FD_WRITE (one message less per record read).
        if (m_nPendingOut != 0 || NetworkPending() != 0 || m_bSendRefused)
            PostLayerEvent(FD_WRITE, 0, FALSE);
    }
    return n;
}

BOOL CSslLayer::Connect(const win::SOCKADDR* address, int addressLength)
{
    const BOOL result = ForwardConnect(address, addressLength);
    if (!result && win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        const int error = win::WSAGetLastError();
        DiscardSession();
        win::WSASetLastError(error);
    }
    return result;
}

BOOL CSslLayer::Connect(const char* hostName, unsigned int port)
{
    const BOOL result = ForwardConnect(hostName, port);
    if (!result && win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        const int error = win::WSAGetLastError();
        DiscardSession();
        win::WSASetLastError(error);
    }
    return result;
}

void CSslLayer::Close()
{
    m_nShutdownState = 0;
    DiscardSession();
    ForwardClose();
}

// Sends the close alert, then shuts the sending direction below once the alert has left the
// layer (at once when nothing is queued, else from the outgoing pump).
BOOL CSslLayer::ShutDown(int /*how*/)
{
    if (m_nShutdownState == 0)
        m_nShutdownState = 1;
    if (!m_bSessionActive || !HasSessionObjects() || m_nSessionError != 0) {
        return ForwardShutDown(win::SD_SEND);
    }
    int result = 0;
    int error = SSL_ERROR_NONE;
    {
        SslCall call(*this);
        result = g_tls.SSL_shutdown(m_pSslObject);
        if (result < 0)
            error = g_tls.SSL_get_error(m_pSslObject, result);
    }
    if (result < 0 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        win::WSASetLastError(win::WSAEWOULDBLOCK);
        return FALSE;
    }
    // The pump pushes the alert out (and reports SSLINFO_SHUTDOWN_FLUSHED once nothing is left).
    OnSend(0);
    if (!HasSessionObjects() || (m_nPendingOut == 0 && NetworkPending() == 0)) {
        return ForwardShutDown(win::SD_SEND);
    }
    // The alert still waits below: the pump shuts the sending side once it has left.
    m_bShutdownBelowOwed = true;
    return TRUE;
}

}  // namespace tavrel
