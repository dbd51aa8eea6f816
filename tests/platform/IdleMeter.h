// Measures what an idle queue costs: wake-ups of a loop polling the queue's descriptor the way an
// embedding loop does, and the thread's CPU time meanwhile.
#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <chrono>

#include "platform/user32.h"

namespace tavrel::test {

struct Idle {
    int wakeups = 0;
    double cpuMs = 0;
};

inline double ThreadCpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Polls the queue descriptor for periodMs, pumping whenever it wakes.
inline Idle MeasureIdle(int periodMs)
{
    Idle idle;
    const int fd = win::GetThreadQueueFd();
    const double cpu0 = ThreadCpuMs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            ++idle.wakeups;
            win::PumpThreadMessages();
        }
    }
    idle.cpuMs = ThreadCpuMs() - cpu0;
    return idle;
}

}  // namespace tavrel::test
