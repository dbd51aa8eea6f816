// CSslLayer: session start and tear-down, the layer's engine step, Connect and ShutDown. What a
// session is opened with is in SslSessionSetup.cpp, Send and Receive in SslTransfer.cpp, the
// pumps in SslPump.cpp, the endings and Close in SslEnding.cpp, the certificate decision in
// SslInfo.cpp.
#include "ssl/SslLayer.h"

#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"
#include "ssl/SslEngine.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

using win::FD_WRITE;

CSslLayer::CSslLayer()
    : m_bSessionActive(false),
      m_bFailureReported(FALSE),
      m_bHoldsLibrary(FALSE),
      m_nShutdownState(ShutdownState::None),
      m_nSessionError(0),
      // Unique in the process, so a late answer meant for another connection never matches.
      m_nNotificationId(NextNotificationId()),
      m_bAwaitingVerifyReply(FALSE),
      m_bSessionReady(FALSE),
      m_pEngine(std::make_unique<CSslEngine>()),
      m_pPendingOut(nullptr),
      m_nPendingOut(0),
      m_nPairSize(SSL_BIO_PAIR_SIZE),
      m_nStepDepth(0),
      m_bDiscardDeferred(false),
      m_bSendRefused(false),
      m_nRestTurnsPosted(0),
      m_bShutdownBelowOwed(false),
      m_nPendingStart(0),
      m_endStage(EndStage::Open),
      m_nEndError(0),
      m_bCloseNotifyRead(false)
{
}

CSslLayer::~CSslLayer()
{
    m_nStepDepth = 0;  // no engine step can be on the stack while the layer is destroyed
    ReleaseTlsLibrary();
}

void CSslLayer::SetBioPairSize(int bytes)
{
    if (bytes > 0)
        m_nPairSize = bytes;
}

void CSslLayer::ReportFailure(int detail)
{
    // The handshake is over, if it ran: the owner's connect clock is free.
    ReleaseConnectClock();
    if (m_bFailureReported)
        return;
    m_bFailureReported = TRUE;
    NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_FAILURE, detail);
}

void CSslLayer::ReportTlsFailure()
{
    ReportFailure(m_bSessionReady ? SSLFAIL_OTHER : SSLFAIL_HANDSHAKE);
}

bool CSslLayer::IsSessionUsable() const
{
    return m_pEngine->IsOpen() && !m_bDiscardDeferred;
}

SslStep CSslLayer::Step(SslOperation operation, void* data, int length, int* done)
{
    if (!IsSessionUsable()) {
        if (done != nullptr)
            *done = 0;
        return SslStep::SessionGone;
    }
    ++m_nStepDepth;
    const SslStep step = m_pEngine->Perform(operation, data, length, done);
    // An owner that closed the socket from inside a notification asked for the session to go
    // while OpenSSL was still on the stack; it goes now that OpenSSL has returned.
    if (--m_nStepDepth == 0 && m_bDiscardDeferred)
        FreeSessionObjects();
    return IsSessionUsable() ? step : SslStep::SessionGone;
}

bool CSslLayer::StartClientSession()
{
    if (m_bSessionActive) {
        // A layer carries one session; once discarded it is not started again.
        return IsSessionUsable();
    }
    if (!LoadTlsLibrary())
        return false;
    if (const int failure = SetUpSession(); failure != 0) {
        ReportFailure(failure);
        DiscardSession();
        return false;
    }
    // OpenSSL writes the first flight into the pair; with a pair smaller than the flight the
    // outgoing pump drives it on until all of it has been written.
    const SslStep first = Step(SslOperation::Advance);
    m_bSessionActive = true;
    // The owner's connect clock runs on through the handshake, after the connect has gone up.
    HoldConnectClock();
    // The owner may have closed the socket from a notification of the first flight, which freed
    // the session on the way out of OpenSSL: that is no started session.
    if (first == SslStep::SessionGone)
        return false;
    if (GetState() == LAYER_CONNECTED)
        PostLayerEvent(FD_WRITE, 0, FALSE);
    return true;
}

void CSslLayer::DiscardSession()
{
    PauseConnectClock(false);
    ReleaseConnectClock();
    m_nNotificationId = NextNotificationId();
    m_bFailureReported = FALSE;
    m_bAwaitingVerifyReply = FALSE;
    m_nSessionError = 0;
    m_bSessionReady = FALSE;
    m_bSendRefused = false;
    m_nRestTurnsPosted = 0;
    m_bShutdownBelowOwed = false;
    m_endStage = EndStage::Open;
    m_nEndError = 0;
    m_bCloseNotifyRead = false;
    if (m_nStepDepth > 0) {
        // Called by the owner from inside an engine step (a notification): free on the way out.
        m_bDiscardDeferred = true;
        return;
    }
    FreeSessionObjects();
}

void CSslLayer::FreeSessionObjects()
{
    m_bDiscardDeferred = false;
    if (!m_bHoldsLibrary)
        return;  // nothing was ever made without the library
    // Out of the list before the SSL object is freed: another thread's new session may get the
    // same address at once, and its callbacks must never find this layer.
    UnregisterSslSession(this);
    m_pEngine->Release();
    delete[] m_pPendingOut;
    m_pPendingOut = nullptr;
    m_nPendingOut = 0;
    m_nPendingStart = 0;
}

bool CSslLayer::IsShutdownFlushed() const
{
    return m_nShutdownState != ShutdownState::None && m_bSessionActive && IsSessionUsable() &&
           m_nPendingOut == 0 && m_pEngine->OutputPending() == 0;
}

BOOL CSslLayer::Connect(const win::SOCKADDR* address, int addressLength)
{
    if (m_bSessionActive && IsSessionUsable())
        HoldConnectClock();  // also for a session started before the layer was attached
    return EndSessionIfConnectFailed(ForwardConnect(address, addressLength));
}

BOOL CSslLayer::Connect(const char* hostName, unsigned int port)
{
    if (m_bSessionActive && IsSessionUsable())
        HoldConnectClock();  // also for a session started before the layer was attached
    return EndSessionIfConnectFailed(ForwardConnect(hostName, port));
}

BOOL CSslLayer::EndSessionIfConnectFailed(BOOL connectResult)
{
    if (!connectResult && win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        LastErrorKeeper keep;
        DiscardSession();
    }
    return connectResult;
}

// Sends the close alert, then shuts the sending direction below once the alert has left the
// layer (at once when nothing is queued, else from the outgoing pump).
BOOL CSslLayer::ShutDown(int /*how*/)
{
    if (m_nShutdownState == ShutdownState::None)
        m_nShutdownState = ShutdownState::Requested;
    if (!m_bSessionActive || !IsSessionUsable() || m_nSessionError != 0)
        return ForwardShutDown(win::SD_SEND);
    const SslStep step = Step(SslOperation::Shutdown);
    if (step == SslStep::Failed || step == SslStep::Closed) {
        win::WSASetLastError(win::WSAEWOULDBLOCK);
        return FALSE;
    }
    // The pump pushes the alert out (and reports SSLINFO_SHUTDOWN_FLUSHED once nothing is left).
    SendOutputBelow();
    if (!IsSessionUsable() || (m_nPendingOut == 0 && m_pEngine->OutputPending() == 0))
        return ForwardShutDown(win::SD_SEND);
    // The alert still waits below: the pump shuts the sending side once it has left.
    m_bShutdownBelowOwed = true;
    return TRUE;
}

}  // namespace tavrel
