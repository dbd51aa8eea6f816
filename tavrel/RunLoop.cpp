#include "tavrel/RunLoop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/user32.h"
#include "tavrel/EntryWindow.h"

namespace tavrel {

int QueueDescriptor()
{
    return win::GetThreadQueueFd();
}

int PumpQueue()
{
    return win::PumpThreadMessages();
}

RunLoop::RunLoop() : m_window(detail::EntryWindowOfThisThread())
{
}

RunLoop::~RunLoop() = default;

void RunLoop::Run()
{
    RunUntilDeadline(nullptr);
}

bool RunLoop::RunFor(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return RunUntilDeadline(&deadline);
}

void RunLoop::Stop()
{
    m_stop.store(true);
    // Wakes a loop that is waiting in poll; from the loop's own thread it is just one more task.
    Post([] {});
}

bool RunLoop::Post(std::function<void()> task)
{
    return detail::PostTask(static_cast<win::HWND>(m_window), std::move(task));
}

bool RunLoop::RunUntilDeadline(const std::chrono::steady_clock::time_point* deadline)
{
    const int fd = win::GetThreadQueueFd();
    while (!m_stop.exchange(false)) {
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            waitMs = static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000));
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) < 0 && errno != EINTR)
            return false;
        win::PumpThreadMessages();
    }
    return true;
}

}  // namespace tavrel
