// What one thread spends between Start and Stop: its system calls, counted twice over (by the
// kernel where the machine allows it, and by name through the counting wrappers of
// CallCounter.cpp), the process's and the thread's CPU time, and the thread's context switches.
//
// The kernel's count is a perf counter on the raw_syscalls:sys_enter tracepoint for the calling
// thread: every system call, named or not. It needs tracefs mounted (at /sys/kernel/tracing or
// /sys/kernel/debug/tracing) and root, CAP_PERFMON or perf_event_paranoid <= -1; without them it
// is reported as unavailable and the named count stands alone.
#pragma once

#include "support/CallKinds.h"

#include <cstdint>
#include <string>

namespace tavrel::bench {

struct CallWindow {
    CallCounts named;              // by the wrappers: the calls listed in CallKinds.h
    std::int64_t kernel = -1;      // every system call of the thread; -1 when unavailable
    double processCpuSeconds = 0;  // every thread of the process, the in-process peers included
    double threadCpuSeconds = 0;
    long voluntarySwitches = 0;  // the thread blocked and was woken again
    long involuntarySwitches = 0;
};

class SyscallMeter {
public:
    // Both on the thread that is measured.
    void Start();
    CallWindow Stop();

    // Whether the kernel's count works on this machine, and if not, why (opened on first use).
    static bool KernelCountAvailable();
    static const std::string& KernelCountNote();

private:
    CallWindow m_window;
    std::uint64_t m_kernelStart = 0;
    double m_processStart = 0;
    double m_threadStart = 0;
    long m_voluntaryStart = 0;
    long m_involuntaryStart = 0;
};

// Makes a known sequence of calls under a meter and compares both counts with it; the text says
// whether the instrument can be trusted on this machine.
std::string CheckSyscallMeter();

}  // namespace tavrel::bench
