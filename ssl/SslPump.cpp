// The two pumps of CSslLayer: ciphertext from the layer below into the engine (incoming), and
// from the engine to the layer below (outgoing), in exactly the order OpenSSL produced it.
#include <algorithm>
#include <cstring>

#include "ssl/SslEngine.h"
#include "ssl/SslLayer.h"

namespace tavrel {

using win::FD_READ;
using win::FD_WRITE;

namespace {

constexpr int CHUNK_SIZE = SSL_BIO_PAIR_SIZE;  // at most one pair side's worth per step

// The outgoing pump's re-drive of a flight larger than the pair moves at most a pair's worth
// per round: this bound is a 16 MiB flight through a 256-byte pair, far beyond any handshake,
// and keeps a session that never stops wanting to write from holding the thread.
constexpr int MAX_FLIGHT_ROUNDS = 65536;

bool IsTransient(int error)
{
    return error == win::WSAEWOULDBLOCK || error == win::WSAENOTCONN;
}

}  // namespace

void CSslLayer::OnReceive(int errorCode)
{
    if (!m_bSessionActive) {
        PostLayerEvent(FD_READ, errorCode, TRUE);
        return;
    }
    // A turn the layer posted itself after a read needs no receive below while OpenSSL holds
    // plaintext: only a notification from below has to be answered by one, to be enabled again.
    // Which of the waiting events is which does not matter: each gives one turn of either kind.
    bool receive = true;
    if (m_nRestTurnsPosted > 0) {
        --m_nRestTurnsPosted;
        if (IsSessionUsable() && TransferRefusal() == 0) {
            const HeldInput held = DecryptHeldInput();
            if (held == HeldInput::Stopped)
                return;  // as the pump stops when its own decryption ends the input
            receive = held == HeldInput::Nothing;
        }
    }
    TakeInputAndAnnounce(errorCode, true, receive);
}

// The incoming pump: takes in what waits below (unless told not to), lets OpenSSL consume it,
// and announces the plaintext upward (unless Receive runs it, which reads the plaintext itself).
void CSslLayer::TakeInputAndAnnounce(int errorCode, bool announce, bool receive)
{
    if (!IsSessionUsable() || m_bAwaitingVerifyReply || m_nSessionError != 0)
        return;
    if (receive && (!FeedFromBelow() || !IsSessionUsable()))
        return;
    ReportFlushAfterShutDown();
    if (!IsSessionUsable())
        return;
    // The certificate decision may have been deferred inside the pump: the data is announced
    // once the owner has accepted, not before.
    if (announce && !m_bAwaitingVerifyReply && m_nSessionError == 0 &&
        m_pEngine->ReaderPending() != 0) {
        PostLayerEvent(FD_READ, errorCode, TRUE);
    }
    if (m_pEngine->OutputPending() != 0)
        SendOutputBelow();
    if (IsSessionUsable())
        LetRefusedSenderRetry();
}

// Receives from below straight into the pair while it has room, and lets OpenSSL consume each
// piece. False when the pump has to stop: the session failed, ended or is gone.
bool CSslLayer::FeedFromBelow()
{
    for (;;) {
        char* space = nullptr;
        // Contiguous room; the pair's ring may split its free space in two.
        const int room = std::min(m_pEngine->InputSpace(&space), CHUNK_SIZE);
        if (room <= 0)
            return true;
        const int n = ForwardReceive(space, room, 0);
        if (n < 0) {
            const int error = win::WSAGetLastError();
            if (IsTransient(error))
                return true;
            FailBelow(error);
            return false;
        }
        if (n == 0) {
            EndStream(0);  // the peer's FIN; its FD_CLOSE follows and finds the end told
            return false;
        }
        m_pEngine->PutInput(n);
        if (!AdvanceOnInput())
            return false;
        // Deferred or refused inside that step: the rest of the ciphertext stays below.
        if (m_bAwaitingVerifyReply || m_nSessionError != 0)
            return true;
        // A record decrypted is what the reader needs next: the rest waits below, whose next
        // notification (enabled by this receive) brings it.
        if (n < room || m_pEngine->PlaintextPending() > 0)
            return true;
    }
}

// Lets OpenSSL consume the ciphertext put in: handshake messages run the info callback (and the
// certificate decision), records are decrypted and wait for Read. False when the pump has to
// stop.
bool CSslLayer::AdvanceOnInput()
{
    switch (Step(SslOperation::Advance)) {
        case SslStep::SessionGone:
            return false;
        case SslStep::Failed:
            FailTls();
            return false;
        case SslStep::Closed:
            m_bCloseNotifyRead = true;
            EndStream(0);
            return false;
        default:
            return true;  // done, or OpenSSL waits for more input or for room to write
    }
}

// TLS itself failed (an alert, a bad record): the owner hears of it once, then of the close.
void CSslLayer::FailTls()
{
    ForgetResumption();
    m_nSessionError = win::WSAECONNABORTED;
    win::WSASetLastError(win::WSAECONNABORTED);
    ReportTlsFailure();
    EndStream(0);
}

// The layer below failed for good while this layer sent or received (a reset): no notification
// of the layer's own, the error is the transport's.
void CSslLayer::FailBelow(int error)
{
    if (m_nSessionError == 0)
        m_nSessionError = error;
    EndStream(error);
}

void CSslLayer::OnSend(int errorCode)
{
    if (!m_bSessionActive) {
        PostLayerEvent(FD_WRITE, errorCode, TRUE);
        return;
    }
    SendOutputBelow();
}

// The outgoing pump: what the layer below refused earlier goes first, then everything OpenSSL
// has written, then the rest of a flight larger than the pair.
void CSslLayer::SendOutputBelow()
{
    if (!IsSessionUsable() || m_nSessionError != 0)
        return;
    if (!SendRefusedBefore() || !SendEngineOutput())
        return;
    KeepWritingFlight();
    if (!IsSessionUsable() || m_nSessionError != 0)
        return;
    ReportFlushAfterShutDown();
    if (IsSessionUsable())
        LetRefusedSenderRetry();
}

// Sends what the layer below refused earlier. True when nothing is left pending; false when the
// layer below refused (it then owes an FD_WRITE) or failed (m_nSessionError is set).
bool CSslLayer::SendRefusedBefore()
{
    while (m_nPendingOut > 0) {
        const int sent = ForwardSend(m_pPendingOut + m_nPendingStart, m_nPendingOut, 0);
        if (sent < 0) {
            const int error = win::WSAGetLastError();
            if (!IsTransient(error))
                FailBelow(error);
            return false;
        }
        if (sent == 0)
            return false;  // nothing taken and nothing promised: wait for an event
        // A partial send arms no FD_WRITE: stopping here would leave the tail waiting for ever,
        // so go on until everything is taken or the layer below refuses.
        m_nPendingStart += std::min(sent, m_nPendingOut);
        m_nPendingOut -= std::min(sent, m_nPendingOut);
    }
    delete[] m_pPendingOut;
    m_pPendingOut = nullptr;
    m_nPendingStart = 0;
    return true;
}

void CSslLayer::HoldBackUnsent(const char* data, int length)
{
    char* grown = new char[static_cast<std::size_t>(m_nPendingOut + length)];
    if (m_nPendingOut > 0) {
        std::memcpy(grown, m_pPendingOut + m_nPendingStart,
                    static_cast<std::size_t>(m_nPendingOut));
    }
    std::memcpy(grown + m_nPendingOut, data, static_cast<std::size_t>(length));
    delete[] m_pPendingOut;
    m_pPendingOut = grown;
    m_nPendingStart = 0;
    m_nPendingOut += length;
}

// Empties the pair completely, even when the layer below refuses everything, so that OpenSSL can
// always go on writing. Bytes are sent straight out of the pair; only what the layer below
// refuses is copied aside. False when sending below failed for good.
bool CSslLayer::SendEngineOutput()
{
    bool refused = false;  // the layer below said WSAEWOULDBLOCK: it owes an FD_WRITE
    for (;;) {
        char* data = nullptr;
        const int ready = m_pEngine->OutputChunk(&data);
        if (ready <= 0)
            break;
        if (m_nPendingOut > 0 && !refused && !SendRefusedBefore()) {
            if (m_nSessionError != 0)
                return false;
            refused = true;
        }
        int sent = 0;
        while (m_nPendingOut == 0 && !refused && sent < ready) {
            const int s = ForwardSend(data + sent, ready - sent, 0);
            if (s < 0) {
                const int error = win::WSAGetLastError();
                if (!IsTransient(error)) {
                    FailBelow(error);
                    return false;
                }
                refused = true;
            } else if (s == 0) {
                break;
            } else {
                sent += s;
            }
        }
        if (sent < ready)
            HoldBackUnsent(data + sent, ready - sent);
        m_pEngine->TakeOutput(ready);  // all of it has left the pair
    }
    // A tail left by a partial send goes on now: only a refusal promises a later FD_WRITE.
    if (m_nPendingOut > 0 && !refused && !SendRefusedBefore() && m_nSessionError != 0)
        return false;
    return true;
}

// OpenSSL stops writing a flight when the pair is full, and nothing else would ever ask it to
// write the rest (a ClientHello of today is larger than a 256-byte pair): after each drain, run
// it again for as long as it still wants to write.
void CSslLayer::KeepWritingFlight()
{
    for (int round = 0; round < MAX_FLIGHT_ROUNDS && m_pEngine->WantsToWrite(); ++round) {
        if (!AdvanceOnInput() || m_nSessionError != 0 || m_pEngine->OutputPending() == 0 ||
            !SendEngineOutput()) {
            return;
        }
    }
}

// A sender refused with WSAEWOULDBLOCK hears once, with FD_WRITE, that it may try again.
void CSslLayer::LetRefusedSenderRetry()
{
    if (!m_bSendRefused || !m_bSessionReady || m_bAwaitingVerifyReply || m_nSessionError != 0 ||
        m_nShutdownState != ShutdownState::None || m_nPendingOut != 0 ||
        m_pEngine->OutputPending() != 0) {
        return;
    }
    m_bSendRefused = false;
    PostLayerEvent(FD_WRITE, 0, TRUE);
}

void CSslLayer::ReportFlushAfterShutDown()
{
    if (!IsShutdownFlushed())
        return;
    if (m_nShutdownState == ShutdownState::Requested) {
        m_nShutdownState = ShutdownState::FlushReported;
        NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_INFO, SSLINFO_SHUTDOWN_FLUSHED);
    }
    if (m_bShutdownBelowOwed) {
        m_bShutdownBelowOwed = false;
        ForwardShutDown(win::SD_SEND);
    }
}

}  // namespace tavrel
