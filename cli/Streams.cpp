#include "cli/Streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tavrel::probe {

namespace {

// A pipe with room takes this much without blocking (PIPE_BUF); a terminal or a socket takes
// at least part of it.
constexpr std::size_t kNonBlockingPiece = 4096;

}  // namespace

bool OutputStream::WaitForRoom(std::optional<Clock::time_point> deadline)
{
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                m_timedOut = true;
                return false;
            }
            waitMs = static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
        }
        pollfd p{m_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            m_errno = errno;
            return false;
        }
        if (ready > 0)
            return true;  // room, or an error the write will report
    }
}

// What a write may hand over without blocking once poll reported room: for a pipe, its free
// space; for anything else, a piece any writable descriptor takes.
std::size_t OutputStream::Room() const
{
    int queued = 0;
    const int capacity = m_kind == Kind::Pipe ? ::fcntl(m_fd, F_GETPIPE_SZ) : -1;
    if (capacity > 0 && ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued < capacity)
        return std::max(kNonBlockingPiece, static_cast<std::size_t>(capacity - queued));
    return kNonBlockingPiece;
}

bool OutputStream::Write(std::string_view data, std::optional<Clock::time_point> deadline)
{
    if (m_kind == Kind::Unknown) {
        struct stat info {};
        const bool known = ::fstat(m_fd, &info) == 0;
        m_kind = known && S_ISREG(info.st_mode)    ? Kind::File
                 : known && S_ISFIFO(info.st_mode) ? Kind::Pipe
                                                   : Kind::Other;
    }
    while (!data.empty()) {
        // A file never blocks; anything else may, so it gets pieces that fit into the room
        // poll reported, and the deadline is checked between them.
        std::size_t piece = data.size();
        if (m_kind != Kind::File) {
            if (!WaitForRoom(deadline))
                return false;
            piece = std::min(piece, Room());
        }
        const ssize_t wrote = ::write(m_fd, data.data(), piece);
        if (wrote < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (wrote <= 0) {
            m_errno = wrote < 0 ? errno : EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

InputPump::InputPump(RunLoop& loop, Connection& connection, int fd)
    : m_loop(loop), m_connection(connection), m_fd(fd)
{
}

InputPump::~InputPump()
{
    Watch(false);
}

void InputPump::Watch(bool on)
{
    if (on == m_watching)
        return;
    m_watching = on;
    if (on)
        m_loop.Watch(m_fd, [this] { OnReadable(); });
    else
        m_loop.Unwatch(m_fd);
}

void InputPump::Start()
{
    // A closed standard input is an empty one.
    if (::fcntl(m_fd, F_GETFD) < 0) {
        m_ended = true;
        if (shutDownAtEnd)
            m_connection.ShutdownSend();
        if (onEnd)
            onEnd();
        return;
    }
    Watch(true);
}

void InputPump::OnDrained()
{
    if (!m_ended && m_connection.Pending() < kMaxPending)
        Watch(true);
}

void InputPump::OnReadable()
{
    std::string chunk(kChunk, '\0');
    const ssize_t got = ::read(m_fd, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got < 0) {
        const int error = errno;
        m_ended = true;
        Watch(false);
        if (onError)
            onError(error);
        return;
    }
    if (got == 0) {
        m_ended = true;
        Watch(false);
        if (shutDownAtEnd)
            m_connection.ShutdownSend();
        if (onEnd)
            onEnd();
        return;
    }
    chunk.resize(static_cast<std::size_t>(got));
    m_connection.Send(chunk);
    // The connection takes what it can at once; the rest waits in it, and reading waits for it.
    if (m_connection.Pending() >= kMaxPending)
        Watch(false);
}

}  // namespace tavrel::probe
