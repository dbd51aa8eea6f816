// The Winsock socket calls on Linux sockets. A SOCKET is a number from a process-wide counter,
// never the descriptor (which Linux hands out again at once) and never handed out twice.
// Every call sets the thread's last error through the one errno table.
#include "platform/SocketRecord.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

namespace win::detail {
namespace {

constexpr SOCKET kFirstHandle = 0x100000;  // far from descriptor numbers, so mix-ups show

struct SocketTable {
    std::shared_mutex mutex;
    std::unordered_map<SOCKET, std::shared_ptr<SocketRecord>> sockets;
    SOCKET nextHandle = kFirstHandle;
};

SocketTable& Table()
{
    static SocketTable* table = new SocketTable;  // never destroyed: used until the very end
    return *table;
}

thread_local int t_lastSocketError = 0;

SOCKET Insert(const std::shared_ptr<SocketRecord>& rec)
{
    SocketTable& t = Table();
    std::unique_lock lock(t.mutex);
    rec->handle = t.nextHandle++;
    t.sockets.emplace(rec->handle, rec);
    return rec->handle;
}

std::shared_ptr<SocketRecord> Remove(SOCKET s)
{
    SocketTable& t = Table();
    std::unique_lock lock(t.mutex);
    auto it = t.sockets.find(s);
    if (it == t.sockets.end())
        return nullptr;
    auto rec = std::move(it->second);
    t.sockets.erase(it);
    return rec;
}

int Fail(int error)
{
    t_lastSocketError = error;
    return SOCKET_ERROR;
}

// Runs a system call with the record unlocked when the socket blocks (so other threads can still
// close it), locked otherwise (so the re-enabling bookkeeping matches the call exactly). The
// descriptor takes the caller's blocking mode first.
template <class Call>
auto RunCall(SocketRecord& rec, std::unique_lock<std::mutex>& lock, Call call)
{
    decltype(call()) r;
    if (rec.fdNonBlocking != rec.nonBlocking) {
        int value = rec.nonBlocking ? 1 : 0;
        ::ioctl(rec.fd, FIONBIO, &value);
        rec.fdNonBlocking = rec.nonBlocking;
    }
    if (rec.nonBlocking) {
        do {
            r = call();
        } while (r < 0 && errno == EINTR);
        return r;
    }
    ++rec.blockingCalls;
    lock.unlock();
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    const int saved = errno;
    lock.lock();
    --rec.blockingCalls;
    errno = saved;
    return r;
}

bool IsStream(const SocketRecord& rec)
{
    return rec.type == SOCK_STREAM;
}

int RecvPrecheck(const SocketRecord& rec)
{
    if (IsStream(rec) &&
        (rec.state == SocketState::Unconnected || rec.state == SocketState::Listening)) {
        return WSAENOTCONN;
    }
    if (rec.shutRead)
        return WSAESHUTDOWN;  // Linux would return 0 here
    return rec.latchedError;
}

int SendPrecheck(const SocketRecord& rec)
{
    if (IsStream(rec) &&
        (rec.state == SocketState::Unconnected || rec.state == SocketState::Listening)) {
        return WSAENOTCONN;
    }
    if (rec.shutWrite)
        return WSAESHUTDOWN;
    return rec.latchedError;
}

ErrorContext SendContext(const SocketRecord& rec)
{
    if (rec.shutWrite)
        return ErrorContext::SendShutdown;
    if (!rec.everConnected)
        return ErrorContext::SendUnconnected;
    return ErrorContext::Send;
}

bool IsAbort(int err)
{
    return err == ECONNRESET || err == ETIMEDOUT || err == ECONNABORTED;
}

}  // namespace

SocketRecord::~SocketRecord()
{
    if (fd >= 0)
        ::close(fd);
}

void SetNonBlocking(SocketRecord& rec, bool nonBlocking)
{
    rec.nonBlocking = nonBlocking;
}

std::shared_ptr<SocketRecord> FindSocket(SOCKET s)
{
    SocketTable& t = Table();
    std::shared_lock lock(t.mutex);
    auto it = t.sockets.find(s);
    return it == t.sockets.end() ? nullptr : it->second;
}

}  // namespace win::detail

namespace win {

using detail::Fail;
using detail::FindSocket;
using detail::SocketRecord;
using detail::SocketState;

int WSAGetLastError()
{
    return detail::t_lastSocketError;
}
void WSASetLastError(int error)
{
    detail::t_lastSocketError = error;
}

SOCKET socket(int af, int type, int protocol)
{
    const int family = detail::SystemFamily(af);
    if (family < 0)
        return Fail(WSAEAFNOSUPPORT), INVALID_SOCKET;
    if (type != SOCK_STREAM && type != SOCK_DGRAM)
        return Fail(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
    const int expected = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    if (protocol != 0 && protocol != expected)
        return Fail(WSAEPROTONOSUPPORT), INVALID_SOCKET;
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0)
        return Fail(detail::MapErrno(errno, detail::ErrorContext::Generic)), INVALID_SOCKET;
    if (family == AF_INET6) {  // IPv6 only, as Winsock's AF_INET6 sockets are by default
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    return detail::Insert(std::make_shared<SocketRecord>(fd, type, family));
}

int bind(SOCKET s, const sockaddr* name, int namelen)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    detail::SystemAddress addr;
    if (const int err = detail::ReadAddress(name, namelen, rec->family, addr))
        return Fail(err);
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (rec->bound)
        return Fail(WSAEINVAL);  // a deferred port would let the system bind again
    const bool deferPort = detail::IsStream(*rec) && detail::PortOf(addr) == 0;
    if (deferPort && detail::IsWildcard(addr)) {
        // What connect or listen does on an unbound socket: no bind needed before then.
        rec->bound = true;
        rec->portDeferred = true;
        rec->bindDeferred = true;
        return 0;
    }
    if (deferPort)
        detail::SetPortDeferred(*rec, true);
    if (::bind(rec->fd, reinterpret_cast<::sockaddr*>(addr.bytes), addr.length) != 0) {
        const int err = errno;
        if (deferPort)
            detail::SetPortDeferred(*rec, false);
        return Fail(detail::MapErrno(err, detail::ErrorContext::Generic));
    }
    rec->bound = true;
    rec->portDeferred = deferPort;
    if (!detail::IsStream(*rec)) {
        rec->state = SocketState::Connected;  // a datagram socket can receive from now on
        rec->writeArmed = true;
        detail::SyncInterest(*rec);
    }
    return 0;
}

int connect(SOCKET s, const sockaddr* name, int namelen)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    detail::SystemAddress addr;
    if (const int err = detail::ReadAddress(name, namelen, rec->family, addr))
        return Fail(err);
    if (detail::IsUnspecified(addr))
        return Fail(WSAEADDRNOTAVAIL);
    std::unique_lock<std::mutex> lock(rec->mutex);
    if (detail::IsStream(*rec)) {
        if (rec->state == SocketState::Connected)
            return Fail(WSAEISCONN);
        if (rec->state == SocketState::Connecting)
            return Fail(WSAEINVAL);  // wsock32's answer
        if (rec->state == SocketState::Listening)
            return Fail(WSAEINVAL);
    }
    const int r = detail::RunCall(*rec, lock, [&] {
        return ::connect(rec->fd, reinterpret_cast<::sockaddr*>(addr.bytes), addr.length);
    });
    const int err = errno;
    if (rec->closed)
        return Fail(WSAENOTSOCK);
    if (r != 0 && err != EINPROGRESS) {
        return Fail(detail::MapErrno(err, detail::ErrorContext::Connect));
    }
    rec->bound = true;
    rec->bindDeferred = false;
    rec->writeArmed = false;
    if (!detail::IsStream(*rec)) {
        rec->state = SocketState::Connected;
        rec->writeArmed = true;
        detail::SyncInterest(*rec);
        return 0;
    }
    if (r == 0) {  // finished at once: still announced, as Winsock does
        rec->state = SocketState::Connected;
        rec->everConnected = true;
        detail::PostSocketEvent(*rec, FD_CONNECT, 0);
        detail::PostSocketEvent(*rec, FD_WRITE, 0);
        detail::SyncInterest(*rec);
        return 0;
    }
    rec->state = SocketState::Connecting;
    detail::SyncInterest(*rec);
    return Fail(WSAEWOULDBLOCK);
}

int listen(SOCKET s, int backlog)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (!detail::IsStream(*rec))
        return Fail(WSAEOPNOTSUPP);
    if (rec->state == SocketState::Connected || rec->state == SocketState::Connecting) {
        return Fail(WSAEISCONN);
    }
    if (!rec->bound)
        return Fail(WSAEINVAL);             // Winsock does not bind implicitly here
    if (::listen(rec->fd, backlog) != 0) {  // binds a deferred wildcard bind as it would have
        return Fail(detail::MapErrno(errno, detail::ErrorContext::Generic));
    }
    rec->bindDeferred = false;
    rec->state = SocketState::Listening;
    detail::SyncInterest(*rec);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK), INVALID_SOCKET;
    std::unique_lock<std::mutex> lock(rec->mutex);
    if (rec->state != SocketState::Listening)
        return Fail(WSAEINVAL), INVALID_SOCKET;
    rec->posted &= ~FD_ACCEPT;  // re-enabled by any accept call, even one that fails
    if (addr != nullptr && (addrlen == nullptr ||
                            *addrlen < static_cast<int>(detail::WinAddressLength(rec->family)))) {
        detail::SyncInterest(*rec);
        return Fail(WSAEFAULT), INVALID_SOCKET;
    }
    ::sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = detail::RunCall(*rec, lock, [&] {
        return ::accept4(rec->fd, reinterpret_cast<::sockaddr*>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    const int err = errno;
    detail::SyncInterest(*rec);
    if (fd < 0)
        return Fail(detail::MapErrno(err, detail::ErrorContext::Accept)), INVALID_SOCKET;
    // The new socket has the listener's properties: blocking mode and selection, same message.
    auto child = std::make_shared<SocketRecord>(fd, SOCK_STREAM, rec->family);
    std::lock_guard<std::mutex> childLock(child->mutex);
    child->state = SocketState::Connected;
    child->bound = true;
    child->everConnected = true;
    child->nonBlocking = rec->nonBlocking;
    child->sel = rec->sel;
    const SOCKET handle = detail::Insert(child);
    detail::PostSocketEvent(*child, FD_WRITE, 0);
    detail::SyncInterest(*child);
    if (addr != nullptr) {
        detail::SystemAddress from;
        from.length = detail::WinAddressLength(rec->family);
        std::memcpy(from.bytes, &peer, from.length);
        detail::WriteAddress(from, addr, addrlen);
    }
    return handle;
}

int send(SOCKET s, const char* buf, int len, int flags)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    if (len < 0)
        return Fail(WSAEINVAL);
    if (buf == nullptr && len > 0)
        return Fail(WSAEFAULT);
    if ((flags & ~(MSG_OOB | MSG_DONTROUTE)) != 0)
        return Fail(WSAEOPNOTSUPP);
    std::unique_lock<std::mutex> lock(rec->mutex);
    if (const int err = detail::SendPrecheck(*rec))
        return Fail(err);
    const ssize_t n = detail::RunCall(*rec, lock, [&] {
        return ::send(rec->fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    });
    const int err = errno;
    if (n >= 0)
        return static_cast<int>(n);
    if (err == EAGAIN) {
        rec->writeArmed = true;  // the only thing that arms the next FD_WRITE
        detail::SyncInterest(*rec);
        return Fail(WSAEWOULDBLOCK);
    }
    if (detail::IsAbort(err)) {
        detail::LatchAbort(*rec, err);
        detail::SyncInterest(*rec);
        return Fail(rec->latchedError);
    }
    return Fail(detail::MapErrno(err, detail::SendContext(*rec)));
}

int recv(SOCKET s, char* buf, int len, int flags)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    std::unique_lock<std::mutex> lock(rec->mutex);
    rec->posted &= ~(FD_READ | FD_OOB);  // re-enabled by any recv call, even one that fails
    int err = detail::RecvPrecheck(*rec);
    if (len < 0)
        err = WSAEINVAL;
    if (buf == nullptr && len > 0)
        err = WSAEFAULT;
    if ((flags & ~(MSG_OOB | MSG_PEEK)) != 0)
        err = WSAEOPNOTSUPP;
    if (err != 0) {
        detail::SyncInterest(*rec);
        if (detail::IsStream(*rec) && rec->state == SocketState::Connected)
            detail::AfterStreamRecv(*rec);
        return Fail(err);
    }
    const bool stream = detail::IsStream(*rec);
    if (stream && len > 0 && (flags & MSG_OOB) == 0 && detail::Buffered(*rec) > 0) {
        const int taken = detail::TakeBuffered(*rec, buf, len, flags);
        detail::AfterStreamRecv(*rec);
        detail::SyncInterest(*rec);
        return taken;
    }
    const ssize_t n = detail::RunCall(
        *rec, lock, [&] { return ::recv(rec->fd, buf, static_cast<size_t>(len), flags); });
    err = errno;
    if (stream && len > 0 && (flags & MSG_OOB) == 0)
        detail::NoteStreamRead(*rec, static_cast<std::size_t>(len), n, err, flags);
    if (n >= 0 && stream)
        detail::AfterStreamRecv(*rec);
    if (n < 0 && detail::IsAbort(err))
        detail::LatchAbort(*rec, err);
    detail::SyncInterest(*rec);
    if (n >= 0)
        return static_cast<int>(n);
    return Fail(detail::MapErrno(err, detail::ErrorContext::Recv));
}

int shutdown(SOCKET s, int how)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH)
        return Fail(WSAEINVAL);
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (detail::IsStream(*rec) && rec->state != SocketState::Connected)
        return Fail(WSAENOTCONN);
    // SD_* equal SHUT_RD, SHUT_WR and SHUT_RDWR.
    if (::shutdown(rec->fd, how) != 0 && rec->latchedError == 0) {
        return Fail(detail::MapErrno(errno, detail::ErrorContext::Generic));
    }
    if (how != SD_SEND)
        rec->shutRead = true;
    if (how != SD_RECEIVE)
        rec->shutWrite = true;
    detail::SyncInterest(*rec);
    return 0;
}

int closesocket(SOCKET s)
{
    auto rec = detail::Remove(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    std::lock_guard<std::mutex> lock(rec->mutex);
    rec->closed = true;
    if (detail::Buffered(*rec) > 0) {
        // Unread data resets the connection, as it does when it is still in the kernel.
        const ::linger abort{1, 0};
        ::setsockopt(rec->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    // Held nowhere else, the record closes the descriptor on return, and that takes it out of
    // the epoll set: no epoll_ctl for it.
    if (rec.use_count() == 1)
        rec->regQueue.reset();
    detail::StopSelection(*rec);  // no FD_CLOSE after closesocket; queued messages stay
    // A call blocked in another thread would not notice close(): wake it first.
    if (rec->blockingCalls.load() > 0)
        ::shutdown(rec->fd, SHUT_RDWR);
    return 0;  // the descriptor closes when the last call using it returns
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp)
{
    auto rec = FindSocket(s);
    if (!rec)
        return Fail(WSAENOTSOCK);
    if (argp == nullptr)
        return Fail(WSAEFAULT);
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (cmd == WIN_FIONREAD) {  // not a re-enabling call
        if (rec->state == SocketState::Listening)
            return Fail(WSAEINVAL);
        unsigned long available = 0;
        if (rec->latchedError == 0 && !rec->shutRead) {
            const std::uint32_t before = detail::Buffered(*rec);
            if (const int err = detail::CountReadable(*rec, available))
                return Fail(err);
            if (detail::Buffered(*rec) > before)
                detail::AnnounceBuffered(*rec);  // taken from the kernel, whose readiness is gone
        }
        *argp = available;
        return 0;
    }
    if (cmd == WIN_FIONBIO) {
        const bool wantNonBlocking = *argp != 0;
        if (!wantNonBlocking && rec->sel.window)
            return Fail(WSAEINVAL);  // select first with 0
        detail::SetNonBlocking(*rec, wantNonBlocking);
        return 0;
    }
    return Fail(WSAEINVAL);
}

}  // namespace win
