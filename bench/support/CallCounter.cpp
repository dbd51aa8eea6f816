// Counting wrappers around the libc calls that enter the kernel for sockets, epoll, eventfd,
// timerfd, ioctl, fcntl, read and write. Defined in the benchmark executable (which is linked with
// -rdynamic), they come before libc for every caller in the process: the library under test,
// the raw references, and OpenSSL's own socket reads. Each wrapper notes its call on the calling
// thread's counts, if that thread counts, and goes on to the next definition (libc's).
//
// No system header here that declares these functions (but select, which the C++ headers bring
// in anyway): their definitions below must not meet glibc's declarations (exception
// specifications, fortify redirections). Pointer and length types are spelled as their ABI
// equivalents.
#include "support/CallKinds.h"

#include <dlfcn.h>
#include <sys/select.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>

namespace tavrel::bench {

namespace {

// Constant-initialised and separate for each thread, so counting needs neither a lock nor atomics,
// and a wrapper may read it before any constructor has run.
thread_local CallCounts* t_counts = nullptr;

// The wrappers run this before the real call, so one that then fails, for instance with EAGAIN,
// counts like one that succeeds. The enumerator is the index into n, so Call::Count must not be
// passed: it is one past the last element.
inline void Note(Call call)
{
    if (CallCounts* c = t_counts)
        ++c->n[static_cast<int>(call)];
}

// Lets the wrappers that classify their arguments skip that work on threads that do not count;
// Note alone would test the pointer only after its argument had been worked out.
inline bool Counting()
{
    return t_counts != nullptr;
}

// The next definition of a libc function, looked up once. Constant-initialised, so a wrapper can
// run before any constructor.
template <typename Fn>
struct Next {
    // Must be the exact symbol name, and Fn must match that function's ABI: the result of dlsym is
    // cast unchecked, so a wrong parameter list would still compile.
    const char* name;
    std::atomic<Fn> fn{nullptr};

    // Two threads may both find fn null on their first calls and both look the name up. They store
    // the same address, so no lock is needed, and later calls cost one atomic load.
    Fn Get()
    {
        Fn f = fn.load(std::memory_order_acquire);
        if (f == nullptr) {
            // RTLD_NEXT searches the objects that come after the one holding this code. An
            // ordinary lookup would find the wrapper itself, which would then call itself without
            // end.
            f = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
            fn.store(f, std::memory_order_release);
        }
        return f;
    }
};

}  // namespace

// Keeps the bare pointer, so counts must stay alive until the same thread passes nullptr or
// another target. Nothing is cleared here: new calls add to whatever the struct already holds.
void CountCallsInto(CallCounts* counts)
{
    t_counts = counts;
}

}  // namespace tavrel::bench

using tavrel::bench::Call;
using tavrel::bench::Counting;
using tavrel::bench::Next;
using tavrel::bench::Note;
namespace tb = tavrel::bench;

using socklen = unsigned int;
using ssize = std::ptrdiff_t;
using std::size_t;

extern "C" {

// The pattern the other wrappers follow: note the call, then hand the arguments on unchanged.
// Nothing runs after the libc call, so its result and errno reach the caller as libc left them.
int socket(int domain, int type, int protocol)
{
    // The initialiser is a constant expression, so this static is ready before any code runs and
    // does not depend on the order of constructors.
    static Next<int (*)(int, int, int)> next{"socket"};
    Note(Call::Socket);
    return next.Get()(domain, type, protocol);
}

// One call, so one count under Socket, although it yields two descriptors.
int socketpair(int domain, int type, int protocol, int fds[2])
{
    static Next<int (*)(int, int, int, int*)> next{"socketpair"};
    Note(Call::Socket);
    return next.Get()(domain, type, protocol, fds);
}

// A non-blocking connect that returns EINPROGRESS counts once here; learning its outcome later is
// counted under whichever calls the caller uses for that.
int connect(int fd, const void* address, socklen length)
{
    static Next<int (*)(int, const void*, socklen)> next{"connect"};
    Note(Call::Connect);
    return next.Get()(fd, address, length);
}

int accept(int fd, void* address, socklen* length)
{
    static Next<int (*)(int, void*, socklen*)> next{"accept"};
    Note(Call::Accept);
    return next.Get()(fd, address, length);
}

// Counted as the same kind as accept, so the figure does not depend on which of the two a caller
// picks.
int accept4(int fd, void* address, socklen* length, int flags)
{
    static Next<int (*)(int, void*, socklen*, int)> next{"accept4"};
    Note(Call::Accept);
    return next.Get()(fd, address, length, flags);
}

int bind(int fd, const void* address, socklen length)
{
    static Next<int (*)(int, const void*, socklen)> next{"bind"};
    Note(Call::Bind);
    return next.Get()(fd, address, length);
}

int listen(int fd, int backlog)
{
    static Next<int (*)(int, int)> next{"listen"};
    Note(Call::Listen);
    return next.Get()(fd, backlog);
}

int shutdown(int fd, int how)
{
    static Next<int (*)(int, int)> next{"shutdown"};
    Note(Call::Shutdown);
    return next.Get()(fd, how);
}

int close(int fd)
{
    static Next<int (*)(int)> next{"close"};
    Note(Call::Close);
    return next.Get()(fd);
}

ssize read(int fd, void* buffer, size_t length)
{
    static Next<ssize (*)(int, void*, size_t)> next{"read"};
    Note(Call::Read);
    return next.Get()(fd, buffer, length);
}

// With _FORTIFY_SOURCE, glibc's headers can turn read into this symbol, so without the wrapper
// such reads would go uncounted. bufferLength has to be passed on: libc compares it with length
// and aborts when the read could overrun the buffer.
ssize __read_chk(int fd, void* buffer, size_t length, size_t bufferLength)
{
    static Next<ssize (*)(int, void*, size_t, size_t)> next{"__read_chk"};
    Note(Call::Read);
    return next.Get()(fd, buffer, length, bufferLength);
}

// Counted per call, not per buffer: filling three vectors at once adds 1 to Read.
ssize readv(int fd, const void* vectors, int count)
{
    static Next<ssize (*)(int, const void*, int)> next{"readv"};
    Note(Call::Read);
    return next.Get()(fd, vectors, count);
}

ssize write(int fd, const void* buffer, size_t length)
{
    static Next<ssize (*)(int, const void*, size_t)> next{"write"};
    Note(Call::Write);
    return next.Get()(fd, buffer, length);
}

ssize writev(int fd, const void* vectors, int count)
{
    static Next<ssize (*)(int, const void*, int)> next{"writev"};
    Note(Call::Write);
    return next.Get()(fd, vectors, count);
}

ssize recv(int fd, void* buffer, size_t length, int flags)
{
    static Next<ssize (*)(int, void*, size_t, int)> next{"recv"};
    Note(Call::Recv);
    return next.Get()(fd, buffer, length, flags);
}

ssize __recv_chk(int fd, void* buffer, size_t length, size_t bufferLength, int flags)
{
    static Next<ssize (*)(int, void*, size_t, size_t, int)> next{"__recv_chk"};
    Note(Call::Recv);
    return next.Get()(fd, buffer, length, bufferLength, flags);
}

ssize recvfrom(int fd, void* buffer, size_t length, int flags, void* from, socklen* fromLength)
{
    static Next<ssize (*)(int, void*, size_t, int, void*, socklen*)> next{"recvfrom"};
    Note(Call::Recv);
    return next.Get()(fd, buffer, length, flags, from, fromLength);
}

// bufferLength sits between length and flags, as in libc's signature. The integer types convert
// silently, so a swapped pair here would compile and pass wrong values on.
ssize __recvfrom_chk(int fd, void* buffer, size_t length, size_t bufferLength, int flags,
                     void* from, socklen* fromLength)
{
    static Next<ssize (*)(int, void*, size_t, size_t, int, void*, socklen*)> next{"__recvfrom_chk"};
    Note(Call::Recv);
    return next.Get()(fd, buffer, length, bufferLength, flags, from, fromLength);
}

ssize send(int fd, const void* buffer, size_t length, int flags)
{
    static Next<ssize (*)(int, const void*, size_t, int)> next{"send"};
    Note(Call::Send);
    return next.Get()(fd, buffer, length, flags);
}

ssize sendto(int fd, const void* buffer, size_t length, int flags, const void* to, socklen toLength)
{
    static Next<ssize (*)(int, const void*, size_t, int, const void*, socklen)> next{"sendto"};
    Note(Call::Send);
    return next.Get()(fd, buffer, length, flags, to, toLength);
}

ssize recvmsg(int fd, void* message, int flags)
{
    static Next<ssize (*)(int, void*, int)> next{"recvmsg"};
    Note(Call::RecvMsg);
    return next.Get()(fd, message, flags);
}

ssize sendmsg(int fd, const void* message, int flags)
{
    static Next<ssize (*)(int, const void*, int)> next{"sendmsg"};
    Note(Call::SendMsg);
    return next.Get()(fd, message, flags);
}

int getsockopt(int fd, int level, int name, void* value, socklen* length)
{
    static Next<int (*)(int, int, int, void*, socklen*)> next{"getsockopt"};
    if (Counting())
        Note(tb::ClassifyGetSockOpt(level, name));
    return next.Get()(fd, level, name, value, length);
}

int setsockopt(int fd, int level, int name, const void* value, socklen length)
{
    static Next<int (*)(int, int, int, const void*, socklen)> next{"setsockopt"};
    Note(Call::SetSockOpt);
    return next.Get()(fd, level, name, value, length);
}

int getsockname(int fd, void* address, socklen* length)
{
    static Next<int (*)(int, void*, socklen*)> next{"getsockname"};
    Note(Call::GetSockName);
    return next.Get()(fd, address, length);
}

int getpeername(int fd, void* address, socklen* length)
{
    static Next<int (*)(int, void*, socklen*)> next{"getpeername"};
    Note(Call::GetPeerName);
    return next.Get()(fd, address, length);
}

// The variadic ones pass their one optional argument on as a pointer-sized value, as libc itself
// reads it.
int ioctl(int fd, unsigned long request, ...)
{
    static Next<int (*)(int, unsigned long, void*)> next{"ioctl"};
    va_list args;
    va_start(args, request);
    // Read even when the caller passed no third argument; the value is then meaningless, and a
    // request that takes none ignores it. The classification looks at request alone.
    void* argument = va_arg(args, void*);
    va_end(args);
    if (Counting())
        Note(tb::ClassifyIoctl(request));
    return next.Get()(fd, request, argument);
}

int fcntl(int fd, int command, ...)
{
    static Next<int (*)(int, int, void*)> next{"fcntl"};
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (Counting())
        Note(tb::ClassifyFcntl(command));
    return next.Get()(fd, command, argument);
}

// Where file offsets are 64 bits wide, glibc's headers can map fcntl to this name, so both names
// need a wrapper, with the same classification.
int fcntl64(int fd, int command, ...)
{
    static Next<int (*)(int, int, void*)> next{"fcntl64"};
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (Counting())
        Note(tb::ClassifyFcntl(command));
    return next.Get()(fd, command, argument);
}

int epoll_create(int size)
{
    static Next<int (*)(int)> next{"epoll_create"};
    Note(Call::EpollCreate);
    return next.Get()(size);
}

int epoll_create1(int flags)
{
    static Next<int (*)(int)> next{"epoll_create1"};
    Note(Call::EpollCreate);
    return next.Get()(flags);
}

int epoll_ctl(int epfd, int operation, int fd, void* event)
{
    static Next<int (*)(int, int, int, void*)> next{"epoll_ctl"};
    if (Counting())
        Note(tb::ClassifyEpollCtl(operation));
    return next.Get()(epfd, operation, fd, event);
}

// A wait that times out, or one with timeout 0 that finds nothing, counts just like one that
// delivers many events, so the figure says nothing about events per wait.
int epoll_wait(int epfd, void* events, int maxEvents, int timeout)
{
    static Next<int (*)(int, void*, int, int)> next{"epoll_wait"};
    Note(Call::EpollWait);
    return next.Get()(epfd, events, maxEvents, timeout);
}

int epoll_pwait(int epfd, void* events, int maxEvents, int timeout, const void* mask)
{
    static Next<int (*)(int, void*, int, int, const void*)> next{"epoll_pwait"};
    Note(Call::EpollWait);
    return next.Get()(epfd, events, maxEvents, timeout, mask);
}

int poll(void* fds, unsigned long count, int timeout)
{
    static Next<int (*)(void*, unsigned long, int)> next{"poll"};
    Note(Call::Poll);
    return next.Get()(fds, count, timeout);
}

// The fortified form of poll. fdsLength is the size of the array in bytes, which libc checks
// against count, so it goes on untouched.
int __poll_chk(void* fds, unsigned long count, int timeout, size_t fdsLength)
{
    static Next<int (*)(void*, unsigned long, int, size_t)> next{"__poll_chk"};
    Note(Call::Poll);
    return next.Get()(fds, count, timeout, fdsLength);
}

int ppoll(void* fds, unsigned long count, const void* timeout, const void* mask)
{
    static Next<int (*)(void*, unsigned long, const void*, const void*)> next{"ppoll"};
    Note(Call::Poll);
    return next.Get()(fds, count, timeout, mask);
}

// Declared already by <atomic>'s own includes, so spelled as there.
int select(int count, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, timeval* timeout)
{
    static Next<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)> next{"select"};
    Note(Call::Select);
    return next.Get()(count, readFds, writeFds, exceptFds, timeout);
}

int eventfd(unsigned int initial, int flags)
{
    static Next<int (*)(unsigned int, int)> next{"eventfd"};
    Note(Call::EventFd);
    return next.Get()(initial, flags);
}

int timerfd_create(int clock, int flags)
{
    static Next<int (*)(int, int)> next{"timerfd_create"};
    Note(Call::TimerFd);
    return next.Get()(clock, flags);
}

int timerfd_settime(int fd, int flags, const void* value, void* old)
{
    static Next<int (*)(int, int, const void*, void*)> next{"timerfd_settime"};
    Note(Call::TimerFdSet);
    return next.Get()(fd, flags, value, old);
}

// Shares its kind with timerfd_settime, so reading a timer is reported under that name by
// CallName.
int timerfd_gettime(int fd, void* value)
{
    static Next<int (*)(int, void*)> next{"timerfd_gettime"};
    Note(Call::TimerFdSet);
    return next.Get()(fd, value);
}

// glibc's eventfd_read and eventfd_write call read and write internally, past these wrappers.
int eventfd_read(int fd, std::uint64_t* value)
{
    static Next<int (*)(int, std::uint64_t*)> next{"eventfd_read"};
    Note(Call::Read);
    return next.Get()(fd, value);
}

int eventfd_write(int fd, std::uint64_t value)
{
    static Next<int (*)(int, std::uint64_t)> next{"eventfd_write"};
    Note(Call::Write);
    return next.Get()(fd, value);
}

int pipe(int fds[2])
{
    static Next<int (*)(int*)> next{"pipe"};
    Note(Call::Pipe);
    return next.Get()(fds);
}

int pipe2(int fds[2], int flags)
{
    static Next<int (*)(int*, int)> next{"pipe2"};
    Note(Call::Pipe);
    return next.Get()(fds, flags);
}

// Adds to the same kind as syscall(SYS_getrandom), but a request passes through only one of the
// two wrappers, so it is not counted twice.
ssize getrandom(void* buffer, size_t length, unsigned int flags)
{
    static Next<ssize (*)(void*, size_t, unsigned int)> next{"getrandom"};
    Note(Call::Getrandom);
    return next.Get()(buffer, length, flags);
}

int getpid()
{
    static Next<int (*)()> next{"getpid"};
    Note(Call::Getpid);
    return next.Get()();
}

// Only the numbers known to ClassifySyscall get a kind of their own: syscall(SYS_read, ...) counts
// as Call::Syscall, not as Call::Read.
long syscall(long number, ...)
{
    // libc's function is variadic but is called here through seven fixed longs. On x86-64 Linux
    // integer arguments travel the same way in both cases, so the callee finds them where it
    // looks.
    static Next<long (*)(long, long, long, long, long, long, long)> next{"syscall"};
    va_list args;
    va_start(args, number);
    long a[6];
    // A Linux system call takes at most six arguments, so six are read whatever number is. For
    // syscall(SYS_gettid) all six hold leftovers, which the kernel ignores.
    for (long& v : a)
        v = va_arg(args, long);
    va_end(args);
    if (Counting())
        Note(tb::ClassifySyscall(number));
    return next.Get()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
