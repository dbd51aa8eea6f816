// CSslLayer: every way a connection ends. Whatever meets the end first (the layer's own send or
// receive below, the FD_CLOSE from below, the peer's close alert, a TLS failure), EndStream tells
// the owner once: first an FD_READ for the plaintext that arrived before the end, then one
// FD_CLOSE, both posted upward so they pass through the upper layer's state machine. Also Close,
// which lets nothing the caller handed over be lost to a reset.
#include <algorithm>

#include "ssl/SslEngine.h"
#include "ssl/SslLayer.h"

namespace tavrel {

using win::FD_CLOSE;
using win::FD_READ;

namespace {

// Close reads away at most this much of what waits below: more than a socket's receive buffer
// holds, and still a bounded piece of work for one call.
constexpr int CLOSE_READ_AWAY_LIMIT = 8 << 20;
constexpr int CLOSE_READ_CHUNK = 16384;

}  // namespace

// The FD_CLOSE from below reaches the layer before its state follows, so a handshake it cuts
// short is reported as failed before the owner sees the state change, as after an alert.
BOOL CSslLayer::OnCloseFromBelow(int errorCode)
{
    if (!m_bSessionActive || !IsSessionUsable())
        return FALSE;  // no session: the close passes as through any layer
    if (errorCode != 0) {
        FailBelow(errorCode);
        return TRUE;
    }
    // Below an orderly close the last ciphertext may still wait (the close follows it).
    if (!m_bAwaitingVerifyReply && m_nSessionError == 0 && m_endStage == EndStage::Open)
        FeedFromBelow();
    EndStream(0);
    return TRUE;
}

void CSslLayer::EndStream(int error)
{
    if (m_endStage != EndStage::Open || !IsSessionUsable())
        return;
    m_nEndError = error;
    if (m_bAwaitingVerifyReply) {
        // The owner is still deciding: the end follows its answer, after the data it releases.
        m_endStage = EndStage::Held;
        return;
    }
    TellEnd();
}

void CSslLayer::TellEnd()
{
    // Not ready and no failure told: the handshake was still running.
    if (!m_bSessionReady && !m_bFailureReported)
        FailCutHandshake();
    if (!IsSessionUsable())
        return;  // the owner closed the socket from the failure notification
    // Only an established session hands out plaintext, and after a failure only if the failure
    // was the transport's: a failed protocol or a refused certificate hands out nothing.
    const bool plaintextLeft =
        m_bSessionReady && m_nSessionError == m_nEndError && m_pEngine->ReaderPending() != 0;
    if (plaintextLeft)
        PostLayerEvent(FD_READ, 0, TRUE);
    if (m_nEndError != 0 && plaintextLeft) {
        // A failure is told once the plaintext before it has been read, as a socket's FD_CLOSE
        // follows its data; meanwhile the layer is LAYER_CLOSED.
        m_endStage = EndStage::CloseOwed;
        PostLayerEvent(FD_CLOSE, 0, FALSE);
        return;
    }
    m_endStage = EndStage::Told;
    PostLayerEvent(FD_CLOSE, m_nEndError, TRUE);
}

// A connection that ends before the session is ready is a handshake failure, as an alert is:
// OpenSSL reads the end of its input and says where it stopped (its alert and exit texts), and
// the owner hears SSLFAIL_HANDSHAKE. The alert OpenSSL queues meanwhile is never sent.
void CSslLayer::FailCutHandshake()
{
    m_pEngine->PutEndOfInput();
    Step(SslOperation::Advance);
    if (!IsSessionUsable())
        return;
    if (m_nSessionError == 0)
        m_nSessionError = m_nEndError != 0 ? m_nEndError : win::WSAECONNABORTED;
    ReportTlsFailure();  // OpenSSL's exit text may have reported it already
}

void CSslLayer::TellOwedClose()
{
    if (m_endStage != EndStage::CloseOwed)
        return;
    m_endStage = EndStage::Told;
    PostLayerEvent(FD_CLOSE, m_nEndError, TRUE);
}

// The owner accepted the certificate after the connection had ended: what arrived before the
// end waits in the pair, so it is decrypted and announced, then the end is told.
void CSslLayer::ResumeHeldEnd()
{
    const int error = m_nEndError;
    m_endStage = EndStage::Open;
    if (AdvanceOnInput())
        EndStream(error);
}

void CSslLayer::Close()
{
    const int state = GetState();
    if (m_bSessionActive && IsSessionUsable() && m_nSessionError == 0 && m_nStepDepth == 0 &&
        (state == LAYER_CONNECTED || state == LAYER_CLOSED)) {
        PushOutBeforeClose();
    }
    m_nShutdownState = ShutdownState::None;
    DiscardSession();
    ForwardClose();
}

// Closing a socket with unread input resets the connection, and the reset throws away what the
// system has not sent yet (a TLS 1.3 server's session tickets are such input, sent unasked).
// So everything the layer holds goes to the layer below first, then what waits there is read
// and dropped. No waiting: what the layer below refuses at this moment stays unsent.
void CSslLayer::PushOutBeforeClose()
{
    if (SendRefusedBefore())
        SendEngineOutput();
    char scratch[CLOSE_READ_CHUNK];
    for (int left = CLOSE_READ_AWAY_LIMIT; left > 0;) {
        const int n = ForwardReceive(scratch, std::min<int>(left, sizeof scratch), 0);
        if (n <= 0)
            return;
        left -= n;
    }
}

}  // namespace tavrel
