// Names of the counted calls, and the classification of those whose arguments say what they do.
#include "support/CallKinds.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace tavrel::bench {

namespace {

struct CallNameEntry {
    Call call;
    const char* name;
};

// CallName indexes this table by the value of Call, so a new enumerator needs its entry at the
// same position.
constexpr CallNameEntry kNames[] = {
    {Call::Socket, "socket"},
    {Call::Connect, "connect"},
    {Call::Accept, "accept"},
    {Call::Bind, "bind"},
    {Call::Listen, "listen"},
    {Call::Shutdown, "shutdown"},
    {Call::Close, "close"},
    {Call::Read, "read"},
    {Call::Write, "write"},
    {Call::Recv, "recv"},
    {Call::Send, "send"},
    {Call::RecvMsg, "recvmsg"},
    {Call::SendMsg, "sendmsg"},
    {Call::GetSockOptError, "getsockopt(SO_ERROR)"},
    {Call::GetSockOpt, "getsockopt"},
    {Call::SetSockOpt, "setsockopt"},
    {Call::GetSockName, "getsockname"},
    {Call::GetPeerName, "getpeername"},
    {Call::IoctlFionread, "ioctl(FIONREAD)"},
    {Call::IoctlFionbio, "ioctl(FIONBIO)"},
    {Call::Ioctl, "ioctl"},
    {Call::FcntlGetFl, "fcntl(F_GETFL)"},
    {Call::FcntlSetFl, "fcntl(F_SETFL)"},
    {Call::Fcntl, "fcntl"},
    {Call::EpollCreate, "epoll_create"},
    {Call::EpollCtlAdd, "epoll_ctl(ADD)"},
    {Call::EpollCtlMod, "epoll_ctl(MOD)"},
    {Call::EpollCtlDel, "epoll_ctl(DEL)"},
    {Call::EpollWait, "epoll_wait"},
    {Call::Poll, "poll"},
    {Call::Select, "select"},
    {Call::EventFd, "eventfd"},
    {Call::TimerFd, "timerfd_create"},
    {Call::TimerFdSet, "timerfd_settime"},
    {Call::Pipe, "pipe"},
    {Call::Gettid, "gettid"},
    {Call::Getrandom, "getrandom"},
    {Call::Getpid, "getpid"},
    {Call::Syscall, "syscall"},
};

// i is the value expected next. Were Bind (3) listed before Accept (2), the third entry would
// compare 3 with 2 and give false; were the last entry left out, i would end one below kCallKinds.
constexpr bool InCallOrder()
{
    int i = 0;
    for (const CallNameEntry& e : kNames)
        if (static_cast<int>(e.call) != i++)
            return false;
    return i == kCallKinds;
}
static_assert(InCallOrder(), "one name for every kind of call, in the order of Call");

}  // namespace

const char* CallName(Call call)
{
    const int i = static_cast<int>(call);
    // Call::Count, or a number cast from outside the enum, gives "?" instead of a read past the
    // table.
    return i >= 0 && i < kCallKinds ? kNames[i].name : "?";
}

Call ClassifyIoctl(unsigned long request)
{
    switch (request) {
        case FIONREAD:
            return Call::IoctlFionread;
        case FIONBIO:
            return Call::IoctlFionbio;
        default:
            return Call::Ioctl;
    }
}

// Only reading and setting the status flags are told apart; the descriptor flags, for instance
// F_SETFD, fall into Fcntl with the rest.
Call ClassifyFcntl(int command)
{
    switch (command) {
        case F_GETFL:
            return Call::FcntlGetFl;
        case F_SETFL:
            return Call::FcntlSetFl;
        default:
            return Call::Fcntl;
    }
}

Call ClassifyEpollCtl(int operation)
{
    switch (operation) {
        case EPOLL_CTL_ADD:
            return Call::EpollCtlAdd;
        case EPOLL_CTL_MOD:
            return Call::EpollCtlMod;
        // Takes every operation but ADD and MOD, so even a value the kernel rejects is counted as
        // DEL.
        default:
            return Call::EpollCtlDel;
    }
}

Call ClassifyGetSockOpt(int level, int name)
{
    // Both have to match, since option numbers repeat between levels: on x86-64 Linux, SO_ERROR
    // and TCP_KEEPIDLE are both 4.
    return level == SOL_SOCKET && name == SO_ERROR ? Call::GetSockOptError : Call::GetSockOpt;
}

// System call numbers differ between architectures, so the cases have to use the SYS_ constants,
// not literal numbers.
Call ClassifySyscall(long number)
{
    switch (number) {
        case SYS_gettid:
            return Call::Gettid;
        case SYS_getrandom:
            return Call::Getrandom;
        default:
            return Call::Syscall;
    }
}

}  // namespace tavrel::bench
