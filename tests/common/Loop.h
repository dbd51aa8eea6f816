// Drives the calling thread's message queue in tests: every loop is bounded in time.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>

#include "platform/user32.h"

namespace tavrel::test {

// Pumps until pred() holds or timeoutMs passes; returns pred()'s last value.
inline bool RunUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = win::GetThreadQueueFd();
    while (!pred()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return pred();
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
        win::PumpThreadMessages();
    }
    return true;
}

// Pumps until the queue has stayed empty for quietMs (so exact handler counts can be asserted).
inline void RunUntilIdle(int quietMs = 100, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = win::GetThreadQueueFd();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        if (win::PumpThreadMessages() > 0) {
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >=
                   std::chrono::milliseconds(quietMs)) {
            return;
        }
    }
}

}  // namespace tavrel::test
