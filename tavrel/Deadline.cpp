/*
 * Runs one task after a delay, using a helper thread that sleeps on a condition variable until the
 * due time or a stop request. On expiry the helper posts the task to the window, so the task's own
 * code does not run on the helper. Stopping always joins the helper.
 */
#include "tavrel/Deadline.h"

#include "tavrel/EntryWindow.h"

namespace tavrel::detail {

Deadline::~Deadline()
{
    StopWaiter();
}

void Deadline::Start(std::chrono::milliseconds after, win::HWND window,
                     std::function<void()> onExpiry)
{
    Cancel();
    m_window = window;
    m_onExpiry = std::move(onExpiry);
    m_armed = true;
    m_paused = false;
    StartWaiter(after);
}

void Deadline::Pause()
{
    if (!m_armed || m_paused)
        return;
    m_paused = true;
    // Pausing 3 s into a 10 s deadline keeps 7 s; a value of zero or less makes Resume expire at
    // once.
    m_left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_due - std::chrono::steady_clock::now());
    StopWaiter();
}

void Deadline::Resume()
{
    if (!m_armed || !m_paused)
        return;
    m_paused = false;
    StartWaiter(m_left);
}

void Deadline::Cancel()
{
    m_armed = false;
    m_paused = false;
    StopWaiter();
    m_onExpiry = nullptr;
}

bool Deadline::Expired() const
{
    return m_armed && !m_paused && std::chrono::steady_clock::now() >= m_due;
}

void Deadline::StartWaiter(std::chrono::milliseconds after)
{
    // The previous waiter must be joined by now: assigning over a joinable std::thread ends the
    // program.
    m_due = std::chrono::steady_clock::now() + after;
    m_stopWaiter = false;
    // The waiter only posts; the task itself runs on the arming thread, where it checks that
    // the deadline is still armed (a Cancel may have come after the post).
    const win::HWND window = m_window;
    // Copied, so Cancel may clear m_onExpiry while a posted task still waits.
    const std::function<void()> task = m_onExpiry;
    const auto due = m_due;
    m_waiter = std::thread([this, window, task, due] {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_until(lock, due, [this] { return m_stopWaiter; }))
            return;
        PostTask(window, task);
    });
}

void Deadline::StopWaiter()
{
    if (!m_waiter.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_stopWaiter = true;
    }
    m_wake.notify_all();
    m_waiter.join();
}

}  // namespace tavrel::detail
