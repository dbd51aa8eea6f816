// CSslLayer: the application's plaintext, Send and Receive. Both share the refusal checks, call
// no handler and never call themselves: they run the pumps' own steps and post what the owner
// must hear later.
#include "socket/LayeredSocket.h"
#include "ssl/SslEngine.h"
#include "ssl/SslLayer.h"

namespace tavrel {

using win::FD_READ;
using win::FD_WRITE;

namespace {

int Fail(int error)
{
    win::WSASetLastError(error);
    return win::SOCKET_ERROR;
}

}  // namespace

// A discarded session never lets plaintext through: the layer's own state decides the error.
int CSslLayer::RefuseWithoutSession()
{
    if (m_stickyError != 0)
        return Fail(m_stickyError);
    if (GetState() == LAYER_NOTSOCK)
        return Fail(win::WSAENOTSOCK);
    return Fail(win::WSAECONNABORTED);
}

// The refusals of an active session that Send and Receive share, in the order they apply; 0
// when plaintext may move.
int CSslLayer::TransferRefusal() const
{
    if (m_bAwaitingVerifyReply)
        return win::WSAEWOULDBLOCK;
    if (m_nSessionError != 0)
        return m_nSessionError;
    if (m_nShutdownState != ShutdownState::None)
        return win::WSAESHUTDOWN;
    return 0;
}

int CSslLayer::Send(const void* buffer, int length, int flags)
{
    if (!m_bSessionActive)
        return ForwardSend(buffer, length, flags);
    if (buffer == nullptr)
        return 0;
    if (!IsSessionUsable())
        return RefuseWithoutSession();
    // Refusals that end when the session is ready and the ciphertext has left: the sender is
    // owed one FD_WRITE then, or it would wait for ever above an active session.
    const int refusal = TransferRefusal();
    if (m_bAwaitingVerifyReply || (refusal == 0 && m_nPendingOut > 0)) {
        m_bSendRefused = true;
        return Fail(win::WSAEWOULDBLOCK);
    }
    if (refusal != 0)
        return Fail(refusal);
    if (length == 0)
        return 0;
    return WritePlaintext(buffer, length);
}

int CSslLayer::WritePlaintext(const void* buffer, int length)
{
    int written = 0;
    SslStep step = SslStep::Done;
    for (;;) {
        step = Step(SslOperation::Write, const_cast<void*>(buffer), length, &written);
        if (step == SslStep::SessionGone)
            return RefuseWithoutSession();
        if (m_pEngine->OutputPending() != 0)
            SendOutputBelow();
        // OpenSSL stopped only because the pair was full: once the pump has passed everything
        // on below, it writes on (the same buffer, as a retry must be) instead of leaving the
        // rest of the data to another round of messages.
        if (step != SslStep::WantWrite || m_nSessionError != 0 || !IsSessionUsable() ||
            m_nPendingOut != 0 || m_pEngine->OutputPending() != 0) {
            break;
        }
    }
    switch (step) {
        case SslStep::Done:
            return written;
        case SslStep::WantRead:
        case SslStep::WantWrite:
            m_bSendRefused = true;
            PostLayerEvent(FD_WRITE, 0, FALSE);
            return Fail(win::WSAEWOULDBLOCK);
        default:
            return Fail(win::WSAECONNABORTED);
    }
}

int CSslLayer::Receive(void* buffer, int length, int flags)
{
    if (!m_bSessionActive)
        return ForwardReceive(buffer, length, flags);
    // What waits below comes in first, unless OpenSSL has plaintext for this read already;
    // Receive announces nothing, it reads.
    if (IsSessionUsable() && TransferRefusal() == 0 && DecryptHeldInput() == HeldInput::Nothing)
        TakeInputAndAnnounce(0, false);
    if (!IsSessionUsable())
        return RefuseWithoutSession();
    const int refusal = TransferRefusal();
    if (refusal != 0) {
        // A session that failed below hands out what it decrypted before; one that failed its
        // own protocol or its certificate, or was shut down, hands out nothing.
        const bool readable = !m_bAwaitingVerifyReply && m_bSessionReady &&
                              m_nShutdownState == ShutdownState::None &&
                              m_nSessionError == m_nEndError && m_pEngine->ReaderPending() != 0;
        if (!readable) {
            if (m_nSessionError != 0)
                TellOwedClose();
            return Fail(refusal);
        }
    }
    if (length == 0)
        return 0;
    return ReadPlaintext(buffer, length);
}

// Plaintext OpenSSL holds, or decrypts from a whole record the last receive brought with it, is
// read without asking the layer below, whose receive would most often find nothing: whatever
// arrives meanwhile is announced from below (that receive enabled the notification again).
CSslLayer::HeldInput CSslLayer::DecryptHeldInput()
{
    if (m_pEngine->PlaintextPending() > 0)
        return HeldInput::Plaintext;
    if (m_pEngine->CiphertextPending() == 0)
        return HeldInput::Nothing;
    if (!AdvanceOnInput() || !IsSessionUsable())
        return HeldInput::Stopped;
    return m_pEngine->PlaintextPending() > 0 ? HeldInput::Plaintext : HeldInput::Nothing;
}

int CSslLayer::ReadPlaintext(void* buffer, int length)
{
    int count = 0;
    const SslStep step = Step(SslOperation::Read, buffer, length, &count);
    if (step == SslStep::SessionGone)
        return count > 0 ? count : RefuseWithoutSession();
    // OpenSSL may owe an answer to what it read (a key update, a renegotiation).
    if (m_pEngine->OutputPending() != 0 && m_nSessionError == 0)
        SendOutputBelow();
    if (!IsSessionUsable())
        return count > 0 ? count : RefuseWithoutSession();
    return FinishRead(step, count);
}

// What Receive answers once the read has run: the plaintext, the end of the stream, or why
// there is none.
int CSslLayer::FinishRead(SslStep step, int count)
{
    if (step == SslStep::Done && count > 0) {
        if (m_pEngine->ReaderPending() != 0) {
            AnnounceRestAgain(true);
            // The write notification only runs the outgoing pump: skipped when it would find
            // nothing to send and owe nobody an FD_WRITE (one message less per record read).
            if (GetState() == LAYER_CONNECTED &&
                (m_nPendingOut != 0 || m_pEngine->OutputPending() != 0 || m_bSendRefused)) {
                PostLayerEvent(FD_WRITE, 0, FALSE);
            }
        } else {
            TellOwedClose();
        }
        return count;
    }
    if (step == SslStep::Closed) {
        m_bCloseNotifyRead = true;
        EndStream(0);
        return 0;
    }
    if (step == SslStep::Failed && m_nSessionError == 0) {
        m_nSessionError = win::WSAECONNABORTED;
        EndStream(0);
    }
    if (m_nSessionError != 0) {
        TellOwedClose();
        return Fail(m_nSessionError);
    }
    if (m_bCloseNotifyRead)
        return 0;  // the orderly end of the stream, read as often as asked
    // The connection ended without the peer's close alert: what came may be cut short.
    if (m_endStage != EndStage::Open)
        return Fail(win::WSAECONNABORTED);
    return Fail(win::WSAEWOULDBLOCK);
}

// Has plaintext left in the layer announced again: through the incoming pump while connected,
// else by FD_READ to the owner directly (the layer drops what it posts to itself once the
// connection has ended, and the owner's Receive runs the pump itself).
void CSslLayer::AnnounceRestAgain(bool afterRead)
{
    if (!IsSessionUsable())
        return;
    if (GetState() != LAYER_CONNECTED || m_stickyError != 0) {
        if (m_pEngine->ReaderPending() != 0)
            PostLayerEvent(FD_READ, 0, TRUE);
        return;
    }
    if (PostLayerEvent(FD_FORCED_READ, 0, FALSE) && afterRead)
        ++m_nRestTurnsPosted;
}

}  // namespace tavrel
