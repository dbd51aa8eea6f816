// Per-thread message queues: posting from any thread, taking on the owning thread, and the wake
// signal (the eventfd in the queue's epoll set) that lets a blocked or polling owner know.
//
// No lock is held while a window procedure runs; the owner's own posts and takes touch no lock
// while no other thread's message waits (see ThreadQueue).
#include "platform/PlatformInternal.h"
#include "platform/kernel32.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace win::detail {

thread_local constinit ThreadQueue* t_currentQueue = nullptr;

namespace {

constexpr std::size_t kPostQuota = 10000;  // PostMessage's documented default queue limit

// Both called with the lock held.
void SetSignalLocked(ThreadQueue& q)
{
    if (q.signalled.load(std::memory_order_relaxed))
        return;
    const std::uint64_t one = 1;
    while (::write(q.eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    q.signalled.store(true, std::memory_order_relaxed);
}

void ResetSignalLocked(ThreadQueue& q)
{
    if (!q.signalled.load(std::memory_order_relaxed))
        return;
    std::uint64_t value = 0;
    while (::read(q.eventFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
    q.signalled.store(false, std::memory_order_relaxed);
}

void OwnChanged(ThreadQueue& q)
{
    q.ownCount.store(q.own.size(), std::memory_order_relaxed);
}

void MoveSharedLocked(ThreadQueue& q)
{
    for (std::size_t i = 0; i < q.shared.size(); ++i) {
        QueuedMessage& e = q.own.emplace_back();
        e = q.shared[i];
        e.seq = q.nextSeq++;
    }
    q.shared.clear();
    q.sharedCount.store(0, std::memory_order_relaxed);
    OwnChanged(q);
}

// Fills a queue entry field by field: the entry is read field by field right after, and a wide
// copy (of a MSG just built on the stack, or into one) stalls those reads longer than all the
// rest of a post or a take.
void Fill(QueuedMessage& e, const MSG& m, std::uint64_t lookupTask, WNDPROC proc, bool fromTimer)
{
    e.msg.hwnd = m.hwnd;
    e.msg.message = m.message;
    e.msg.wParam = m.wParam;
    e.msg.lParam = m.lParam;
    e.lookupTask = lookupTask;
    e.proc = proc;
    e.fromTimer = fromTimer;
}

// The owner appends to its own queue: behind everything already posted, other threads' too.
[[gnu::always_inline]] inline void AppendOwn(ThreadQueue& q, const MSG& m, std::uint64_t lookupTask,
                                             WNDPROC proc, bool fromTimer)
{
    if (q.sharedCount.load(std::memory_order_acquire) != 0)
        MoveShared(q);
    QueuedMessage& e = q.own.emplace_back();
    Fill(e, m, lookupTask, proc, fromTimer);
    e.seq = q.nextSeq++;
    OwnChanged(q);
    // Translated readiness is settled by the take that follows at once.
    if (q.polled && !q.translating && !q.signalled.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(q.mutex);
        SetSignalLocked(q);
    }
}

bool Full(const ThreadQueue& q)
{
    return q.sharedCount.load(std::memory_order_relaxed) +
               q.ownCount.load(std::memory_order_relaxed) >=
           kPostQuota;
}

// Ends the thread's queue with the thread: nothing is delivered to it afterwards.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder()
    {
        if (!queue)
            return;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->alive = false;
            queue->shared.clear();
            queue->sharedCount.store(0, std::memory_order_relaxed);
            queue->owedReads.clear();
            queue->owedCount.store(0, std::memory_order_relaxed);
            ResetSignalLocked(*queue);
        }
        queue->own.clear();
        OwnChanged(*queue);
        DropWindowsOfThread(*queue);
        DropAllTimers(*queue);
        t_currentQueue = nullptr;
    }
};

thread_local QueueHolder t_queue;

bool Matches(const MSG& m, HWND hWnd, UINT filterMin, UINT filterMax)
{
    if (hWnd != nullptr && m.hwnd != hWnd)
        return false;
    if (filterMin == 0 && filterMax == 0)
        return true;
    return m.message >= filterMin && m.message <= filterMax;
}

}  // namespace

ThreadQueue::ThreadQueue()
{
    threadId = GetCurrentThreadId();
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kEventFdTag;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, eventFd, &ev);
}

ThreadQueue::~ThreadQueue()
{
    if (timers.timerFd >= 0)
        ::close(timers.timerFd);
    if (eventFd >= 0)
        ::close(eventFd);
    if (epollFd >= 0)
        ::close(epollFd);
}

const std::shared_ptr<ThreadQueue>& CurrentQueue()
{
    if (!t_queue.queue) {
        t_queue.queue = std::make_shared<ThreadQueue>();
        t_currentQueue = t_queue.queue.get();
    }
    return t_queue.queue;
}

std::size_t QueuedCount(const ThreadQueue& q)
{
    return q.own.size() + q.sharedCount.load(std::memory_order_acquire);
}

void MoveShared(ThreadQueue& q)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    MoveSharedLocked(q);
}

bool QueueIdle(const ThreadQueue& q)
{
    return QueuedCount(q) == 0 && q.owedCount.load(std::memory_order_acquire) == 0;
}

void SettleSignal(ThreadQueue& q)
{
    if (QueueIdle(q)) {
        if (!q.signalled.load(std::memory_order_relaxed))
            return;
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.shared.empty() && q.owedReads.empty())  // posted meanwhile: then it stays set
            ResetSignalLocked(q);
        return;
    }
    if (q.polled && !q.signalled.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(q.mutex);
        SetSignalLocked(q);
    }
}

bool TakeMessage(ThreadQueue& q, QueuedMessage& out, HWND hWnd, UINT filterMin, UINT filterMax)
{
    const bool filtered = hWnd != nullptr || filterMin != 0 || filterMax != 0;
    if (filtered || q.own.empty()) {
        if (q.sharedCount.load(std::memory_order_acquire) != 0)
            MoveShared(q);
    }
    if (!filtered) {
        if (q.own.empty()) {
            SettleSignal(q);  // posts made while translating were all taken
            return false;
        }
        const QueuedMessage& front = q.own[0];
        const bool fromTimer = front.fromTimer;
        Fill(out, front.msg, front.lookupTask, front.proc, fromTimer);
        out.seq = front.seq;
        q.own.erase(0);
        OwnChanged(q);
        // Most takes leave the signal as it is: messages remain and it is set, or not needed.
        if (q.own.empty() || (q.polled && !q.signalled.load(std::memory_order_relaxed)))
            SettleSignal(q);
        if (fromTimer)
            TimerMessageTaken(q, out.msg);
        return true;
    }
    for (std::size_t i = 0; i < q.own.size(); ++i) {
        if (!Matches(q.own[i].msg, hWnd, filterMin, filterMax))
            continue;
        out = q.own[i];
        q.own.erase(i);
        OwnChanged(q);
        SettleSignal(q);
        if (out.fromTimer)
            TimerMessageTaken(q, out.msg);
        return true;
    }
    SettleSignal(q);  // posts made while translating, none of which matched
    return false;
}

bool PostToOwnQueue(const MSG& msg)
{
    ThreadQueue& q = *CurrentQueue();
    if (!q.alive)
        return false;
    AppendOwn(q, msg, 0, nullptr, false);
    return true;
}

bool PostToWindow(WindowRecord& window, UINT msg, WPARAM wParam, LPARAM lParam,
                  std::uint64_t lookupTask, bool applyQuota)
{
    ThreadQueue& q = *window.queue;
    const MSG m{reinterpret_cast<HWND>(window.id), msg, wParam, lParam};
    if (&q == ExistingQueue()) {
        // The owner: it alone ends the queue and the window, so both can be read without the lock.
        if (!q.alive || !window.alive.load(std::memory_order_relaxed)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (applyQuota && Full(q)) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        AppendOwn(q, m, lookupTask, window.proc, false);
        return true;
    }
    std::lock_guard<std::mutex> lock(q.mutex);
    // alive is only cleared under this lock, so a window that is gone never receives anything.
    if (!q.alive || !window.alive.load(std::memory_order_relaxed)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (applyQuota && Full(q)) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    Fill(q.shared.emplace_back(), m, lookupTask, window.proc, false);
    q.sharedCount.store(q.shared.size(), std::memory_order_release);
    SetSignalLocked(q);
    return true;
}

void OweRead(ThreadQueue& q, SOCKET handle)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.alive)
        return;
    q.owedReads.push_back(handle);
    q.owedCount.store(q.owedReads.size(), std::memory_order_release);
    if (q.polled || &q != ExistingQueue())
        SetSignalLocked(q);
}

std::vector<SOCKET> TakeOwedReads(ThreadQueue& q)
{
    std::vector<SOCKET> owed;
    if (q.owedCount.load(std::memory_order_acquire) == 0)
        return owed;
    std::lock_guard<std::mutex> lock(q.mutex);
    owed.swap(q.owedReads);
    q.owedCount.store(0, std::memory_order_relaxed);
    return owed;
}

void AppendTimerMessage(ThreadQueue& q, HWND hWnd, WNDPROC proc, UINT_PTR id, TIMERPROC tp)
{
    if (!q.alive)
        return;
    AppendOwn(q, MSG{hWnd, WM_TIMER, id, reinterpret_cast<LPARAM>(tp)}, 0, proc, true);
}

void RemoveTimerMessage(ThreadQueue& q, HWND hWnd, UINT_PTR id)
{
    MoveShared(q);  // a timer's message is the owner's, but keep one order for every removal
    q.own.erase_if([&](const QueuedMessage& e) {
        return e.fromTimer && e.msg.hwnd == hWnd && e.msg.wParam == id;
    });
    OwnChanged(q);
    SettleSignal(q);
}

void PurgeWindow(WindowRecord& window)
{
    ThreadQueue& q = *window.queue;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        window.alive.store(false, std::memory_order_relaxed);
        MoveSharedLocked(q);
    }
    std::vector<std::uint64_t> lookups;
    const HWND h = reinterpret_cast<HWND>(window.id);
    q.own.erase_if([&](const QueuedMessage& e) {
        if (e.msg.hwnd != h)
            return false;
        if (e.lookupTask != 0)
            lookups.push_back(e.lookupTask);
        return true;
    });
    OwnChanged(q);
    SettleSignal(q);
    for (std::uint64_t task : lookups)
        DropLookup(task);
    DropTimersOfWindow(q, h);
}

}  // namespace win::detail
