// The libc calls the benchmarks' counting wrappers (CallCounter.cpp) see, by kind. Every one of
// them enters the kernel once. Calls outside this list (futex, mmap, clock_gettime on a CPU
// clock, anything libc makes internally) are seen only by the kernel's own count, when the
// machine allows it (SyscallMeter.h).
//
// This header includes no system header: the wrappers define the libc functions themselves and
// must not meet glibc's declarations of them.
#pragma once

#include <array>
#include <cstdint>

namespace tavrel::bench {

enum class Call : int {
    Socket,
    Connect,
    Accept,  // accept and accept4
    Bind,
    Listen,
    Shutdown,
    Close,
    Read,   // read, readv, eventfd_read
    Write,  // write, writev, eventfd_write
    Recv,   // recv, recvfrom
    Send,   // send, sendto
    RecvMsg,
    SendMsg,
    GetSockOptError,  // getsockopt(SOL_SOCKET, SO_ERROR)
    GetSockOpt,
    SetSockOpt,
    GetSockName,
    GetPeerName,
    IoctlFionread,
    IoctlFionbio,
    Ioctl,
    FcntlGetFl,
    FcntlSetFl,
    Fcntl,
    EpollCreate,
    EpollCtlAdd,
    EpollCtlMod,
    EpollCtlDel,
    EpollWait,  // epoll_wait and epoll_pwait
    Poll,       // poll and ppoll
    Select,
    EventFd,
    TimerFd,     // timerfd_create
    TimerFdSet,  // timerfd_settime and timerfd_gettime
    Pipe,
    Gettid,     // through syscall()
    Getrandom,  // getrandom() or through syscall()
    Getpid,     // OpenSSL's random generator asks it to notice a fork
    Syscall,    // any other number through syscall()
    Count
};

inline constexpr int kCallKinds = static_cast<int>(Call::Count);

// Printable names, in the order of Call.
const char* CallName(Call call);

struct CallCounts {
    std::array<std::uint64_t, kCallKinds> n{};

    std::uint64_t Total() const
    {
        std::uint64_t sum = 0;
        for (std::uint64_t v : n)
            sum += v;
        return sum;
    }
    std::uint64_t operator[](Call c) const { return n[static_cast<int>(c)]; }
    CallCounts& operator+=(const CallCounts& other)
    {
        for (int i = 0; i < kCallKinds; ++i)
            n[i] += other.n[i];
        return *this;
    }
};

// Where the calling thread's wrapped calls are counted; nullptr (the default) counts nothing.
// Counting is per thread, so a benchmark's in-process peers never add to its client's figure.
void CountCallsInto(CallCounts* counts);

// The kinds of calls whose arguments say what they do, classified with the system's constants
// (CallKinds.cpp, which may include the system headers).
Call ClassifyIoctl(unsigned long request);
Call ClassifyFcntl(int command);
Call ClassifyEpollCtl(int operation);
Call ClassifyGetSockOpt(int level, int name);
Call ClassifySyscall(long number);

}  // namespace tavrel::bench
