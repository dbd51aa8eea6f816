/*
 * Measures what the calling thread does between Start and Stop by taking readings at both ends and
 * subtracting. The kernel's count comes from a perf counter opened once per thread and kept in
 * thread-local storage, the named count from wrappers that are pointed at the current window.
 * Start and Stop must therefore run on the same thread, in that order. CheckSyscallMeter runs a
 * short known sequence through the same path to show whether both counts agree with it.
 */
#include "support/SyscallMeter.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tavrel::bench {

namespace {

// A negative fd means there is no counter, and `note` then says why; otherwise it describes the
// counter.
struct KernelCounter {
    int fd = -1;
    std::string note;
};

// The kernel assigns this number, so it has to be looked up. A root that is absent or unreadable
// fails the extraction and the next is tried; -1 means neither worked.
long TracepointId()
{
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::ifstream in(std::string(root) + "/events/raw_syscalls/sys_enter/id");
        long id = -1;
        if (in >> id)
            return id;
    }
    return -1;
}

// One counter per thread: perf counts the thread that opened it (pid 0), nothing it starts.
KernelCounter& ThreadCounter()
{
    thread_local KernelCounter counter = [] {
        KernelCounter c;
        const long id = TracepointId();
        if (id < 0) {
            c.note = "no raw_syscalls:sys_enter id (tracefs not mounted or not readable)";
            return c;
        }
        // Zeroed, so the `disabled` bit is clear and the counter runs from the moment it is
        // opened.
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<std::uint64_t>(id);
        c.fd = static_cast<int>(
            ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (c.fd < 0) {
            c.note = std::string("perf_event_open: ") + std::strerror(errno) +
                     " (needs root, CAP_PERFMON or perf_event_paranoid <= -1)";
        } else {
            c.note = "kernel count: perf raw_syscalls:sys_enter on the measured thread";
        }
        return c;
    }();
    return counter;
}

// Returns 0 on failure too, so callers tell "unavailable" by the fd and not by this value.
std::uint64_t ReadKernel(int fd)
{
    std::uint64_t value = 0;
    if (fd < 0 || ::read(fd, &value, sizeof value) != sizeof value)
        return 0;
    return value;
}

double Seconds(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

void SyscallMeter::Start()
{
    // Clears the previous results, so one meter can measure several windows.
    m_window = CallWindow{};
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    m_voluntaryStart = usage.ru_nvcsw;
    m_involuntaryStart = usage.ru_nivcsw;
    m_processStart = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    m_threadStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
    // Last, so the window opens when the counter's own read has entered the kernel.
    m_kernelStart = ReadKernel(ThreadCounter().fd);
    // The wrappers now hold a pointer into this object: it must not move or be destroyed before
    // Stop.
    CountCallsInto(&m_window.named);
}

CallWindow SyscallMeter::Stop()
{
    // Detached first, so the meter's own closing calls do not appear among the named ones.
    CountCallsInto(nullptr);
    const int fd = ThreadCounter().fd;
    // With 100 at the start and four calls in the window, this read is the fifth and returns 105;
    // 105 - 100 - 1 gives 4.
    const std::uint64_t kernelEnd = ReadKernel(fd);
    // The closing read is counted in kernelEnd; the opening one was already in m_kernelStart.
    if (fd >= 0)
        m_window.kernel = static_cast<std::int64_t>(kernelEnd - m_kernelStart) - 1;
    m_window.threadCpuSeconds = Seconds(CLOCK_THREAD_CPUTIME_ID) - m_threadStart;
    m_window.processCpuSeconds = Seconds(CLOCK_PROCESS_CPUTIME_ID) - m_processStart;
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    m_window.voluntarySwitches = usage.ru_nvcsw - m_voluntaryStart;
    m_window.involuntarySwitches = usage.ru_nivcsw - m_involuntaryStart;
    return m_window;
}

bool SyscallMeter::KernelCountAvailable()
{
    return ThreadCounter().fd >= 0;
}

const std::string& SyscallMeter::KernelCountNote()
{
    return ThreadCounter().note;
}

std::string CheckSyscallMeter()
{
    SyscallMeter meter;
    meter.Start();
    // Calls on descriptor -1 fail with EBADF and change nothing, yet they enter the kernel and
    // pass the wrappers, so both counts should be 4.
    for (int i = 0; i < 3; ++i)
        ::close(-1);
    int waiting = 0;
    ::ioctl(-1, FIONREAD, &waiting);
    const CallWindow w = meter.Stop();
    // Checks the kinds as well as the total, so a call booked under the wrong name is noticed.
    const bool namedOk =
        w.named.Total() == 4 && w.named[Call::Close] == 3 && w.named[Call::IoctlFionread] == 1;
    char text[256];
    if (w.kernel < 0) {
        std::snprintf(text, sizeof text, "named count %s; kernel count unavailable: %s",
                      namedOk ? "checked (4 of 4 calls)" : "WRONG (expected 4 calls)",
                      SyscallMeter::KernelCountNote().c_str());
    } else {
        std::snprintf(text, sizeof text, "named count %s, kernel count %s (%lld of 4)",
                      namedOk ? "checked" : "WRONG", w.kernel == 4 ? "checked" : "WRONG",
                      static_cast<long long>(w.kernel));
    }
    return text;
}

}  // namespace tavrel::bench
