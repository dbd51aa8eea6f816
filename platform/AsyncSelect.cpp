// WSAAsyncSelect on epoll. Readiness from a thread's epoll set becomes window messages in that
// thread's queue, translated by the socket's state, one event per message, each event posted once
// until its re-enabling call. The interest set follows the events that may still be posted, so an
// idle socket costs nothing; EPOLLERR/EPOLLHUP, which cannot be masked, take the descriptor out of
// the set for good.
//
// One relaxation keeps the hot path free of epoll_ctl: after FD_READ or FD_ACCEPT is posted,
// EPOLLIN stays in the set until it is reported again while the event is still posted, and only
// then is it removed. A recv or accept in between (the normal case) finds the interest already in
// place.
//
// Choices where Winsock's documentation is silent or where Linux cannot tell:
// - FD_CLOSE comes strictly after the data before it has been read (FIONREAD 0 or recv 0), and
//   never with an FD_READ for the end of stream itself.
// - A failed connect posts FD_CONNECT with the error and nothing else; the socket may connect
// again.
// - A reset (or an established connection that times out) posts FD_CLOSE at once with
//   WSAECONNRESET (WSAECONNABORTED for a time-out); unread data is dropped and every later call
//   fails with the latched error, as on Winsock.
// - A new WSAAsyncSelect call re-enables every event, so what holds at that moment is posted
//   again under the new message (FD_WRITE when writable, FD_READ/FD_CLOSE as the data allows).
//   FD_CONNECT is only ever posted for the outcome of a connect.
// - After a local shutdown(SD_RECEIVE) Linux reports the read side as permanently ready, so no
//   FD_READ or FD_CLOSE follows; recv fails with WSAESHUTDOWN.
// - While a connect is pending, another connect fails with WSAEINVAL (wsock32's answer).
#include "platform/SocketRecord.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace win::detail {
namespace {

bool Wants(const SocketRecord& rec, long event)
{
    return (rec.sel.events & event) != 0;
}

// The epoll interest that matches what may still be posted in the socket's state.
std::uint32_t DesiredInterest(const SocketRecord& rec)
{
    if (rec.closed || !rec.sel.window || rec.sel.events == 0 || rec.hungUp)
        return 0;
    switch (rec.state) {
        case SocketState::Connecting:
            return EPOLLOUT;  // any report ends the attempt
        case SocketState::Listening:
            return CanPost(rec, FD_ACCEPT) ? std::uint32_t{EPOLLIN} : 0u;
        case SocketState::Connected: {
            std::uint32_t mask = 0;
            const bool readOpen = !rec.shutRead && !rec.peerClosed;
            if (readOpen && CanPost(rec, FD_READ))
                mask |= EPOLLIN;
            if (readOpen && rec.type == SOCK_STREAM &&
                (Wants(rec, FD_CLOSE) || Wants(rec, FD_READ))) {
                mask |= EPOLLRDHUP;  // the FIN, told apart from data
            }
            if (readOpen && CanPost(rec, FD_OOB))
                mask |= EPOLLPRI;
            if (rec.writeArmed && Wants(rec, FD_WRITE) && !rec.shutWrite)
                mask |= EPOLLOUT;
            return mask;
        }
        case SocketState::Unconnected:
            break;  // a fresh socket reports EPOLLOUT|EPOLLHUP: never watch it
    }
    return 0;
}

void FinishConnect(SocketRecord& rec, std::uint32_t events)
{
    // The system reports EPOLLERR exactly while the socket holds an error, so a plain EPOLLOUT is
    // a connection made and SO_ERROR is read only for a failure.
    int soError = 0;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        soError = ReadSocketError(rec);
        if (soError == 0)
            soError = ECONNREFUSED;
    }
    if (soError != 0) {
        rec.state = SocketState::Unconnected;  // may connect again, as on Winsock
        PostSocketEvent(rec, FD_CONNECT, MapErrno(soError, ErrorContext::Connect));
        return;
    }
    rec.state = SocketState::Connected;
    rec.everConnected = true;
    rec.writeArmed = false;  // a send refused while connecting is answered by this FD_WRITE
    PostSocketEvent(rec, FD_CONNECT, 0);
    PostSocketEvent(rec, FD_WRITE, 0);
}

// Returns the bits posted now, for the lazy EPOLLIN rule.
long HandleConnected(SocketRecord& rec, std::uint32_t events)
{
    if ((events & EPOLLERR) != 0) {
        const int soError = ReadSocketError(rec);
        // A datagram socket's error (an ICMP report) ends nothing; a stream's ends the connection.
        if (soError != 0 && rec.type == SOCK_STREAM) {
            LatchAbort(rec, soError);
            return 0;
        }
    }
    if ((events & EPOLLHUP) != 0) {
        rec.hungUp = true;  // both directions are down; EPOLLHUP would repeat forever
        rec.peerClosed = true;
    }
    if ((events & EPOLLRDHUP) != 0 && rec.type == SOCK_STREAM)
        rec.peerClosed = true;
    long postedNow = 0;
    if ((events & EPOLLPRI) != 0 && CanPost(rec, FD_OOB))
        PostSocketEvent(rec, FD_OOB, 0);
    if (rec.peerClosed && rec.type == SOCK_STREAM) {
        AnnounceAfterPeerClose(rec);
    } else if ((events & EPOLLIN) != 0 && CanPost(rec, FD_READ)) {
        PostSocketEvent(rec, FD_READ, 0);
        postedNow |= FD_READ;
    }
    if ((events & EPOLLOUT) != 0 && rec.writeArmed) {
        rec.writeArmed = false;
        PostSocketEvent(rec, FD_WRITE, 0);
    }
    return postedNow;
}

}  // namespace

bool CanPost(const SocketRecord& rec, long event)
{
    return rec.sel.window && Wants(rec, event) && (rec.posted & event) == 0;
}

int ReadSocketError(SocketRecord& rec)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(rec.fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0)
        return errno;
    return value;
}

void PostSocketEvent(SocketRecord& rec, long event, int error)
{
    if (!rec.sel.window || !Wants(rec, event))
        return;
    if (event == FD_READ || event == FD_OOB || event == FD_ACCEPT || event == FD_CLOSE) {
        rec.posted |= event;
    }
    const auto lParam =
        WSAMAKESELECTREPLY(static_cast<unsigned>(event), static_cast<unsigned>(error));
    // Socket notifications are exempt from the posting quota: at most a handful per socket.
    PostToWindow(*rec.sel.window, rec.sel.msg, rec.handle, lParam, 0, false);
}

void AnnounceAfterPeerClose(SocketRecord& rec)
{
    if (rec.latchedError != 0 || rec.shutRead)
        return;  // reported already, or nothing to read
    unsigned long available = 0;
    if (CountReadable(rec, available) != 0)
        available = 0;
    if (rec.latchedError != 0)
        return;  // the read found a reset, reported with it
    if (available > 0) {
        if (CanPost(rec, FD_READ))
            PostSocketEvent(rec, FD_READ, 0);
        return;
    }
    if (CanPost(rec, FD_CLOSE))
        PostSocketEvent(rec, FD_CLOSE, 0);  // all data read: now the close
}

void LatchAbort(SocketRecord& rec, int linuxErrno)
{
    DropBuffered(rec);  // unread data goes with a reset, as the kernel's does
    rec.latchedError = MapErrno(linuxErrno, ErrorContext::Recv);
    rec.closeError = MapErrno(linuxErrno, ErrorContext::CloseEvent);
    rec.hungUp = true;
    rec.peerClosed = true;
    if (CanPost(rec, FD_CLOSE))
        PostSocketEvent(rec, FD_CLOSE, rec.closeError);
}

void SyncInterest(SocketRecord& rec, std::uint32_t keepLazily)
{
    std::uint32_t want = DesiredInterest(rec);
    std::shared_ptr<ThreadQueue> target;
    if (rec.sel.window && !rec.closed && !rec.hungUp)
        target = rec.sel.window->queue;
    if (!target) {
        want = 0;
    } else if (target == rec.regQueue) {
        want |= rec.regMask & keepLazily;
    }
    if (rec.regQueue && (rec.regQueue != target || want == 0)) {
        ::epoll_ctl(rec.regQueue->epollFd, EPOLL_CTL_DEL, rec.fd, nullptr);
        rec.regQueue.reset();
        rec.regMask = 0;
    }
    if (want == 0 || (rec.regQueue && want == rec.regMask))
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = rec.handle;
    const int op = rec.regQueue ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(target->epollFd, op, rec.fd, &ev) == 0) {
        rec.regQueue = target;
        rec.regMask = want;
    }
}

void StopSelection(SocketRecord& rec)
{
    rec.sel = Selection{};
    rec.posted = 0;
    rec.writeArmed = false;
    SyncInterest(rec);
}

void HandleSocketReadiness(ThreadQueue& queue, std::uint64_t handle, std::uint32_t events)
{
    auto rec = FindSocket(static_cast<SOCKET>(handle));
    if (!rec)
        return;  // closed since the batch was taken
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (rec->closed || rec->regQueue.get() != &queue)
        return;
    long postedNow = 0;
    switch (rec->state) {
        case SocketState::Connecting:
            FinishConnect(*rec, events);
            break;
        case SocketState::Listening:
            if ((events & EPOLLIN) != 0 && CanPost(*rec, FD_ACCEPT)) {
                PostSocketEvent(*rec, FD_ACCEPT, 0);
                postedNow |= FD_ACCEPT;
            }
            if ((events & EPOLLERR) != 0)
                ReadSocketError(*rec);
            if ((events & EPOLLHUP) != 0)
                rec->hungUp = true;
            break;
        case SocketState::Connected:
            postedNow = HandleConnected(*rec, events);
            break;
        case SocketState::Unconnected:
            break;
    }
    SyncInterest(*rec, (postedNow & (FD_READ | FD_ACCEPT)) != 0 ? std::uint32_t{EPOLLIN} : 0u);
}

void HandleOwedRead(ThreadQueue& queue, SOCKET handle)
{
    auto rec = FindSocket(handle);
    if (!rec)
        return;  // closed since
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (!rec->readOwed || !rec->sel.window || rec->sel.window->queue.get() != &queue)
        return;  // selected anew since, for this queue or another
    rec->readOwed = false;
    if (!rec->closed && Buffered(*rec) > 0 && CanPost(*rec, FD_READ))
        PostSocketEvent(*rec, FD_READ, 0);
}

}  // namespace win::detail

namespace win {

int WSAAsyncSelect(SOCKET s, HWND hWnd, UINT msg, long events)
{
    auto rec = detail::FindSocket(s);
    if (!rec) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    std::shared_ptr<detail::WindowRecord> window;
    if (events != 0) {
        window = detail::FindWindow(hWnd);
        if (!window) {
            WSASetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
    }
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (!rec->nonBlocking)
        detail::SetNonBlocking(*rec, true);  // from this call on, whatever the mask
    if (events == 0) {
        detail::StopSelection(*rec);
        return 0;
    }
    // A new call replaces the old one and re-enables everything: what holds now is posted anew.
    rec->sel = detail::Selection{window, hWnd, msg, events};
    rec->posted = 0;
    rec->writeArmed = false;
    rec->readOwed = false;  // an owed read names the queue it was owed on
    if (rec->state == detail::SocketState::Connected) {
        if (rec->latchedError != 0) {
            detail::PostSocketEvent(*rec, FD_CLOSE, rec->closeError);
        } else {
            rec->writeArmed = !rec->shutWrite;  // FD_WRITE once writable
            if (rec->peerClosed) {
                detail::AnnounceAfterPeerClose(*rec);
            } else {
                detail::AnnounceBuffered(*rec);
            }
        }
    }
    detail::SyncInterest(*rec);
    return 0;
}

}  // namespace win
