// The two pumps of CSslLayer: ciphertext from the layer below into the BIO pair (incoming), and
// from the pair to the layer below (outgoing), in exactly the order OpenSSL produced it.
#include <algorithm>
#include <cstring>

#include "ssl/SslCall.h"
#include "ssl/SslLayer.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

using win::FD_CLOSE;
using win::FD_READ;
using win::FD_WRITE;

namespace {

constexpr int CHUNK_SIZE = SSL_BIO_PAIR_SIZE;  // at most one pair side's worth per step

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
    RunIncomingPump(errorCode, true);
}

void CSslLayer::RunIncomingPump(int errorCode, bool announce)
{
    if (!HasSessionObjects() || m_bAwaitingVerifyReply || m_nSessionError != 0)
        return;
    if (!ReceiveIntoPair() || !HasSessionObjects())
        return;
    FinishShutdownIfFlushed();
    if (!HasSessionObjects())
        return;
    // The certificate decision may have been deferred inside the pump: the data is announced
    // once the owner has accepted, not before.
    if (announce && !m_bAwaitingVerifyReply && m_nSessionError == 0 && FilterPending() != 0) {
        PostLayerEvent(FD_READ, errorCode, TRUE);
    }
    if (NetworkPending() != 0)
        OnSend(errorCode);
    if (HasSessionObjects())
        ReleaseBlockedSender();
}

// Reads from below while the pair can take bytes and lets OpenSSL consume each piece. The bytes
// are received straight into the pair's free space. False when the pump has to stop (the session
// failed or is gone).
bool CSslLayer::ReceiveIntoPair()
{
    int n = 0;
    int receiveError = 0;
    for (;;) {
        char* space = nullptr;
        // Contiguous free space; the guarantee may be split in two by the pair's ring.
        const int requested = std::min(g_tls.BIO_nwrite0(m_pNetworkBio, &space), CHUNK_SIZE);
        if (requested <= 0)
            break;
        n = ForwardReceive(space, requested, 0);
        if (n <= 0) {
            receiveError = n < 0 ? win::WSAGetLastError() : 0;
            break;
        }
        g_tls.BIO_nwrite(m_pNetworkBio, &space, n);
        g_tls.BIO_ctrl(m_pNetworkBio, BIO_CTRL_FLUSH, 0, nullptr);
        int result = 0;
        bool retry = false;
        {
            SslCall call(*this);
            char none = 0;
            result = g_tls.BIO_read(m_pFilterBio, &none, 0);
            retry = result < 0 && FilterShouldRetry();
        }
        if (!HasSessionObjects())
            return false;
        if (result < 0 && !retry) {
            m_nSessionError = win::WSAECONNABORTED;
            win::WSASetLastError(win::WSAECONNABORTED);
            ReportTlsFailure();
            PostLayerEvent(FD_CLOSE, 0, FALSE);
            return false;
        }
        // Deferred or refused inside that read: the rest of the ciphertext stays below.
        if (m_bAwaitingVerifyReply || m_nSessionError != 0)
            return true;
        if (n < requested)
            break;
    }
    if (n < 0 && !IsTransient(receiveError)) {
        m_nSessionError = receiveError;
        PostLayerEvent(FD_CLOSE, 0, FALSE);
        return false;
    }
    return true;
}

void CSslLayer::OnSend(int errorCode)
{
    if (!m_bSessionActive) {
        PostLayerEvent(FD_WRITE, errorCode, TRUE);
        return;
    }
    if (!HasSessionObjects() || m_nSessionError != 0)
        return;
    if (!FlushPendingOut() || !DrainPair())
        return;
    DriveWhileWantingWrite();
    if (!HasSessionObjects() || m_nSessionError != 0)
        return;
    FinishShutdownIfFlushed();
    if (HasSessionObjects())
        ReleaseBlockedSender();
}

// Sends what the layer below refused earlier. True when nothing is left pending; false when the
// layer below refused (it then owes an FD_WRITE) or failed (m_nSessionError is set).
bool CSslLayer::FlushPendingOut()
{
    while (m_nPendingOut > 0) {
        const int sent = ForwardSend(m_pPendingOut + m_nPendingStart, m_nPendingOut, 0);
        if (sent < 0) {
            const int error = win::WSAGetLastError();
            if (!IsTransient(error)) {
                m_nSessionError = error;
                PostLayerEvent(FD_CLOSE, 0, FALSE);
            }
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

void CSslLayer::AppendPendingOut(const char* data, int length)
{
    char* grown = new char[static_cast<std::size_t>(m_nPendingOut + length)];
    if (m_nPendingOut > 0)
        std::memcpy(grown, m_pPendingOut + m_nPendingStart,
                    static_cast<std::size_t>(m_nPendingOut));
    std::memcpy(grown + m_nPendingOut, data, static_cast<std::size_t>(length));
    delete[] m_pPendingOut;
    m_pPendingOut = grown;
    m_nPendingStart = 0;
    m_nPendingOut += length;
}

// Empties the pair completely, even when the layer below refuses everything, so that OpenSSL can
// always go on writing. Bytes are sent straight out of the pair. False when sending below failed
// for good.
bool CSslLayer::DrainPair()
{
    bool refused = false;  // the layer below said WSAEWOULDBLOCK: it owes an FD_WRITE
    for (;;) {
        char* data = nullptr;
        const int c = g_tls.BIO_nread0(m_pNetworkBio, &data);  // contiguous bytes ready
        if (c <= 0)
            break;
        if (m_nPendingOut > 0 && !refused && !FlushPendingOut()) {
            if (m_nSessionError != 0)
                return false;
            refused = true;
        }
        int sent = 0;
        // Straight out of the pair for as long as the layer below takes bytes: only what it
        // refuses is copied aside.
        while (m_nPendingOut == 0 && !refused && sent < c) {
            const int s = ForwardSend(data + sent, c - sent, 0);
            if (s < 0) {
                const int error = win::WSAGetLastError();
                if (!IsTransient(error)) {
                    m_nSessionError = error;
                    PostLayerEvent(FD_CLOSE, 0, FALSE);
                    return false;
                }
                refused = true;
            } else if (s == 0) {
                break;
            } else {
                sent += s;
            }
        }
        if (sent < c)
            AppendPendingOut(data + sent, c - sent);
        g_tls.BIO_nread(m_pNetworkBio, &data, c);  // all of it has left the pair
    }
    // A tail left by a partial send goes on now: only a refusal promises a later FD_WRITE.
    if (m_nPendingOut > 0 && !refused && !FlushPendingOut() && m_nSessionError != 0)
        return false;
    return true;
}

// OpenSSL stops writing a flight when the pair is full and nothing else would ever ask it to
// write the rest (a ClientHello of today is larger than a 256-byte pair): after each drain, run
// it again for as long as it still wants to write.
void CSslLayer::DriveWhileWantingWrite()
{
    for (int round = 0; round < 65536 && FilterWantsWrite(); ++round) {
        int result = 0;
        bool retry = false;
        {
            SslCall call(*this);
            char none = 0;
            result = g_tls.BIO_read(m_pFilterBio, &none, 0);
            retry = result < 0 && FilterShouldRetry();
        }
        if (!HasSessionObjects())
            return;
        if (result < 0 && !retry) {
            m_nSessionError = win::WSAECONNABORTED;
            ReportTlsFailure();
            PostLayerEvent(FD_CLOSE, 0, FALSE);
            return;
        }
        if (m_nSessionError != 0 || NetworkPending() == 0 || !DrainPair())
            return;
    }
}

// A sender refused with WSAEWOULDBLOCK hears once, with FD_WRITE, that it may try again.
void CSslLayer::ReleaseBlockedSender()
{
    if (!m_bSendRefused || !m_bSessionReady || m_bAwaitingVerifyReply || m_nSessionError != 0 ||
        m_nShutdownState != 0 || m_nPendingOut != 0 || NetworkPending() != 0) {
        return;
    }
    m_bSendRefused = false;
    PostLayerEvent(FD_WRITE, 0, TRUE);
}

void CSslLayer::FinishShutdownIfFlushed()
{
    if (!IsShutdownFlushed())
        return;
    if (m_nShutdownState == 1) {
        m_nShutdownState = 2;
        NotifyOwner(NOTIFY_LAYER_STATUS, SSL_NOTIFY_INFO, SSLINFO_SHUTDOWN_FLUSHED);
    }
    if (m_bShutdownBelowOwed) {
        m_bShutdownBelowOwed = false;
        ForwardShutDown(win::SD_SEND);
    }
}

}  // namespace tavrel
