/*
 * Drives the calling thread's message queue from poll, with the queue's descriptor in the first
 * slot and the watched descriptors after it. Run and RunFor both go through RunUntilDeadline,
 * which waits, runs the callbacks of the ready descriptors and then dispatches the queue, round
 * after round. Post and Stop reach a waiting loop by queueing a task to the window taken in the
 * constructor, which makes the queue's descriptor readable.
 */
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
    // Set before the task is posted, so the loop that the task wakes finds the flag.
    m_stop.store(true);
    // Wakes a loop that is waiting in poll; from the loop's own thread it is just one more task.
    Post([] {});
}

bool RunLoop::Post(std::function<void()> task)
{
    return detail::PostTask(static_cast<win::HWND>(m_window), std::move(task));
}

void RunLoop::Watch(int fd, std::function<void()> onReadable)
{
    for (auto& [watched, callback] : m_watched) {
        if (watched == fd) {
            callback = std::move(onReadable);
            return;
        }
    }
    m_watched.emplace_back(fd, std::move(onReadable));
}

void RunLoop::Unwatch(int fd)
{
    std::erase_if(m_watched, [fd](const auto& watch) { return watch.first == fd; });
}

void RunLoop::CallReadable(const std::vector<int>& ready)
{
    for (int fd : ready) {
        // Looked up each time: a callback may unwatch itself or another descriptor.
        for (const auto& [watched, callback] : m_watched) {
            if (watched != fd)
                continue;
            // A copy, because a callback that unwatches itself destroys the stored function while
            // it runs.
            const std::function<void()> call = callback;
            call();
            break;
        }
    }
}

bool RunLoop::RunUntilDeadline(const std::chrono::steady_clock::time_point* deadline)
{
    const int fd = win::GetThreadQueueFd();
    std::vector<pollfd> polled;
    std::vector<int> ready;
    while (!m_stop.exchange(false)) {
        int waitMs = -1;
        if (deadline) {
            // Rounded up: 0.4 ms left waits 1 ms, where rounding down would end the run early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // Capped at one hour so the count fits poll's int; a longer limit just takes more
            // rounds.
            waitMs = static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000));
        }
        polled.assign(1, pollfd{fd, POLLIN, 0});
        for (const auto& watch : m_watched)
            polled.push_back(pollfd{watch.first, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), waitMs) < 0 && errno != EINTR)
            return false;
        ready.clear();
        // Slot 0 is the queue, which is pumped below in any case.
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents & POLLNVAL)
                Unwatch(polled[i].fd);  // closed behind the loop's back: it would spin
            else if (polled[i].revents != 0)
                ready.push_back(polled[i].fd);
        }
        CallReadable(ready);
        win::PumpThreadMessages();
    }
    return true;
}

}  // namespace tavrel
