// Read-ahead on stream sockets. A FIONREAD on a connected stream takes what waits into the
// socket's record (up to kReadAheadSize bytes) instead of only counting it, and the recv that
// follows is served from there: the dispatch window's read filter and the read it lets through
// cost one system call between them instead of two. Everything that reads, counts, peeks or
// announces the stream looks at these bytes first, so Winsock's view is unchanged:
// - FIONREAD counts them with what the kernel still holds (asked only when it may hold more);
// - recv and MSG_PEEK take them first; a recv that empties a full read-ahead goes on into the
//   kernel for the rest, so large blocks still arrive in one call;
// - FD_READ follows a recv that leaves some of them, and a FIONREAD that takes bytes no FD_READ
//   has announced, at the queue's next pass over readiness: where and when the kernel's
//   readiness would have brought it had the bytes stayed there (one for a loop of recvs);
// - FD_CLOSE waits until they are read, and a reset drops them with the kernel's;
// - closing the socket with some of them unread resets the connection, as the kernel does when
//   unread data is in its own buffer.
// While the data comes in blocks larger than the read-ahead, FIONREAD only counts and the data
// stays in the kernel until the recv (no copy). The buffer is held only while it holds bytes.
#include "platform/SocketRecord.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace win::detail {
namespace {

constexpr std::uint32_t kReadAheadSize = 4096;

bool IsAbortErrno(int err)
{
    return err == ECONNRESET || err == ETIMEDOUT || err == ECONNABORTED;
}

// What a read from the kernel tells: the end of the stream, and whether nothing more can come.
void NoteKernelRead(SocketRecord& rec, std::size_t requested, ssize_t got, int err)
{
    if (got == 0 && requested > 0)
        rec.peerClosed = true;
    const bool emptied = got >= 0 ? static_cast<std::size_t>(got) < requested : err == EAGAIN;
    if (emptied && rec.peerClosed)
        rec.drainedAfterClose = true;  // after the peer's FIN nothing more can arrive
}

// Takes what waits (a full read-ahead at most); false, with the WSA code, for a failed read that
// is neither "nothing yet" nor a reset (which is latched).
bool Fill(SocketRecord& rec, int& error)
{
    if (!rec.ahead)
        rec.ahead = std::make_unique_for_overwrite<char[]>(kReadAheadSize);
    ssize_t n;
    do {
        n = ::recv(rec.fd, rec.ahead.get(), kReadAheadSize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    NoteKernelRead(rec, kReadAheadSize, n, err);
    rec.aheadStart = 0;
    rec.aheadEnd = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    rec.aheadFull = rec.aheadEnd == kReadAheadSize;
    if (rec.aheadEnd == 0)
        rec.ahead.reset();
    if (n < 0 && IsAbortErrno(err)) {
        LatchAbort(rec, err);
    } else if (n < 0 && err != EAGAIN) {
        error = MapErrno(err, ErrorContext::Generic);
        return false;
    }
    return true;
}

}  // namespace

void NoteStreamRead(SocketRecord& rec, std::size_t requested, ssize_t got, int err, int flags)
{
    if ((flags & MSG_PEEK) == 0) {
        NoteKernelRead(rec, requested, got, err);
    } else if (got == 0 && requested > 0) {
        NoteKernelRead(rec, requested, got, err);  // a peek at the end of the stream
    }
}

void AfterStreamRecv(SocketRecord& rec)
{
    if (rec.peerClosed) {
        AnnounceAfterPeerClose(rec);
    } else {
        AnnounceBuffered(rec);
    }
}

std::uint32_t Buffered(const SocketRecord& rec)
{
    return rec.aheadEnd - rec.aheadStart;
}

int CountReadable(SocketRecord& rec, unsigned long& available)
{
    available = 0;
    const bool stream = rec.type == SOCK_STREAM && rec.state == SocketState::Connected;
    // Never beside a blocking recv in another thread, which would then take later bytes first.
    if (stream && Buffered(rec) == 0 && !rec.bulk && !rec.drainedAfterClose &&
        rec.blockingCalls.load() == 0) {
        int error = 0;
        if (!Fill(rec, error))
            return error;
        if (!rec.aheadFull || rec.latchedError != 0) {
            available = Buffered(rec);  // the kernel had no more
            return 0;
        }
    }
    if (stream && rec.drainedAfterClose) {
        available = Buffered(rec);  // the kernel has nothing more, for good
        return 0;
    }
    int inKernel = 0;
    if (::ioctl(rec.fd, FIONREAD, &inKernel) != 0)
        return MapErrno(errno, ErrorContext::Generic);
    available = Buffered(rec) + static_cast<unsigned long>(std::max(inKernel, 0));
    if (stream)
        rec.bulk = available > kReadAheadSize;  // large blocks: count them, leave them in place
    return 0;
}

int TakeBuffered(SocketRecord& rec, char* buf, int len, int flags)
{
    const auto n = std::min<std::uint32_t>(static_cast<std::uint32_t>(len), Buffered(rec));
    std::memcpy(buf, rec.ahead.get() + rec.aheadStart, n);
    if ((flags & MSG_PEEK) != 0)
        return static_cast<int>(n);
    rec.aheadStart += n;
    if (Buffered(rec) > 0)
        return static_cast<int>(n);
    rec.aheadStart = rec.aheadEnd = 0;
    rec.ahead.reset();  // an idle connection keeps no buffer
    const bool more = rec.aheadFull && !rec.drainedAfterClose && rec.latchedError == 0;
    rec.aheadFull = false;
    const auto rest = static_cast<std::size_t>(len) - n;
    if (!more || rest == 0)
        return static_cast<int>(n);
    // The read-ahead took all the room: what came after it is read now, in the same call.
    ssize_t got;
    do {
        got = ::recv(rec.fd, buf + n, rest, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    const int err = errno;
    NoteKernelRead(rec, rest, got, err);
    if (got < 0 && IsAbortErrno(err))
        LatchAbort(rec, err);  // these bytes now, the reset with the next call
    return static_cast<int>(n + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
}

void DropBuffered(SocketRecord& rec)
{
    rec.aheadStart = rec.aheadEnd = 0;
    rec.aheadFull = false;
    rec.ahead.reset();
}

void AnnounceBuffered(SocketRecord& rec)
{
    if (Buffered(rec) == 0 || rec.readOwed || !CanPost(rec, FD_READ))
        return;
    rec.readOwed = true;
    OweRead(*rec.sel.window->queue, rec.handle);
}

}  // namespace win::detail
