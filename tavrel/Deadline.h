// A connect deadline that can be paused (while the owner looks at a certificate) and cancelled.
// When it expires it runs its task on the thread that armed it, from that thread's queue.
// Internal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/wintypes.h"

namespace tavrel::detail {

class Deadline {
public:
    Deadline() = default;
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Arms it for `after` from now; the task is posted to `window`'s thread on expiry.
    void Start(std::chrono::milliseconds after, win::HWND window, std::function<void()> onExpiry);
    // Stops the clock, keeping what is left; Resume starts it again with that.
    void Pause();
    void Resume();
    void Cancel();
    bool Armed() const { return m_armed; }
    // Armed, running and due: a posted expiry still counts (it may be stale after a Cancel,
    // a Pause or a new Start).
    bool Expired() const;

private:
    void StartWaiter(std::chrono::milliseconds after);
    void StopWaiter();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopWaiter = false;
    std::thread m_waiter;
    bool m_armed = false;
    bool m_paused = false;
    std::chrono::steady_clock::time_point m_due;
    std::chrono::milliseconds m_left{0};
    win::HWND m_window = nullptr;
    std::function<void()> m_onExpiry;
};

}  // namespace tavrel::detail
