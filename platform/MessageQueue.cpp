// Per-thread message queues: posting from any thread, GetMessageA, and the non-blocking pump that
// another event loop drives through one pollable descriptor (the queue's epoll set).
//
// The eventfd inside the epoll set is readable exactly while the queue holds a message: it is set
// by the post that makes the queue non-empty and reset by the removal that empties it, both under
// the queue lock. No lock is held while a window procedure runs.
#include "platform/PlatformInternal.h"
#include "platform/kernel32.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace win::detail {
namespace {

constexpr std::size_t kPostQuota = 10000;  // PostMessage's documented default queue limit
constexpr int kEpollBatch = 64;

// Both called with the lock held.
void SetSignal(ThreadQueue& q)
{
    if (q.signalled)
        return;
    const std::uint64_t one = 1;
    while (::write(q.eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    q.signalled = true;
}

void ResetSignal(ThreadQueue& q)
{
    if (!q.signalled)
        return;
    std::uint64_t value = 0;
    while (::read(q.eventFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
    q.signalled = false;
}

// After a post: signal unless the owner is translating (it settles the signal when it takes).
void SignalAfterPost(ThreadQueue& q)
{
    if (!q.translating || q.threadId != GetCurrentThreadId())
        SetSignal(q);
}

// Called with the lock held after a removal: the signal follows the queue again.
void SettleSignal(ThreadQueue& q)
{
    if (q.messages.empty()) {
        ResetSignal(q);
    } else {
        SetSignal(q);
    }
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
            queue->messages.clear();
            ResetSignal(*queue);
        }
        DropWindowsOfThread(queue->threadId);
        DropAllTimers(*queue);
    }
};

thread_local QueueHolder t_queue;

// Turns socket readiness and due timers into messages; waits at most timeoutMs (-1: until
// something happens).
void TranslateReadiness(ThreadQueue& q, int timeoutMs)
{
    epoll_event events[kEpollBatch];
    int n;
    do {
        n = ::epoll_wait(q.epollFd, events, kEpollBatch, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 && q.timers.byDeadline.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.translating = true;
    }
    bool timerReported = false;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kEventFdTag)
            continue;
        if (tag == kTimerFdTag) {
            timerReported = true;
            continue;
        }
        HandleSocketReadiness(q, tag, events[i].events);
    }
    // Checked on every pass, not only when the timerfd speaks: a batch may be full without it.
    FireDueTimers(q, timerReported);
    std::lock_guard<std::mutex> lock(q.mutex);
    q.translating = false;
}

bool Matches(const MSG& m, HWND hWnd, UINT filterMin, UINT filterMax)
{
    if (hWnd != nullptr && m.hwnd != hWnd)
        return false;
    if (filterMin == 0 && filterMax == 0)
        return true;
    return m.message >= filterMin && m.message <= filterMax;
}

// Takes the first matching message; false when there is none.
bool TakeMessage(ThreadQueue& q, QueuedMessage& out, HWND hWnd, UINT filterMin, UINT filterMax)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (!Matches(it->msg, hWnd, filterMin, filterMax))
            continue;
        out = *it;
        q.messages.erase(it);
        SettleSignal(q);
        if (out.fromTimer)
            TimerMessageTaken(q, out.msg);
        return true;
    }
    SettleSignal(q);  // posts made while translating, none of which matched
    return false;
}

// Readies a taken message for delivery: a lookup completion writes its hostent now.
bool PrepareDelivery(QueuedMessage& entry)
{
    if (entry.lookupTask == 0)
        return true;
    return CompleteLookupDelivery(entry.lookupTask, entry.msg.lParam);
}

// A timer's own procedure takes its WM_TIMER in place of the window procedure.
void Deliver(const QueuedMessage& entry)
{
    const MSG& m = entry.msg;
    if (entry.fromTimer && m.lParam != 0) {
        reinterpret_cast<TIMERPROC>(m.lParam)(m.hwnd, m.message, m.wParam, GetTickCount());
    } else if (entry.proc != nullptr) {
        entry.proc(m.hwnd, m.message, m.wParam, m.lParam);
    }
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
    if (!t_queue.queue)
        t_queue.queue = std::make_shared<ThreadQueue>();
    return t_queue.queue;
}

bool PostToQueue(const std::shared_ptr<ThreadQueue>& queue, const MSG& msg)
{
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (!queue->alive)
        return false;
    queue->messages.push_back(QueuedMessage{msg, queue->nextSeq++, 0, nullptr, false});
    SignalAfterPost(*queue);
    return true;
}

bool PostToWindow(const std::shared_ptr<WindowRecord>& window, UINT msg, WPARAM wParam,
                  LPARAM lParam, std::uint64_t lookupTask, bool applyQuota)
{
    ThreadQueue& q = *window->queue;
    std::lock_guard<std::mutex> lock(q.mutex);
    // alive is only cleared under this lock, so a window that is gone never receives anything.
    if (!q.alive || !window->alive.load(std::memory_order_relaxed)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (applyQuota && q.messages.size() >= kPostQuota) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    const MSG m{reinterpret_cast<HWND>(window->id), msg, wParam, lParam};
    q.messages.push_back(QueuedMessage{m, q.nextSeq++, lookupTask, window->proc, false});
    SignalAfterPost(q);
    return true;
}

void AppendTimerMessage(ThreadQueue& q, HWND hWnd, WNDPROC proc, UINT_PTR id, TIMERPROC tp)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.alive)
        return;
    const MSG m{hWnd, WM_TIMER, id, reinterpret_cast<LPARAM>(tp)};
    q.messages.push_back(QueuedMessage{m, q.nextSeq++, 0, proc, true});
    SignalAfterPost(q);
}

void RemoveTimerMessage(ThreadQueue& q, HWND hWnd, UINT_PTR id)
{
    std::lock_guard<std::mutex> lock(q.mutex);
    std::erase_if(q.messages, [&](const QueuedMessage& e) {
        return e.fromTimer && e.msg.hwnd == hWnd && e.msg.wParam == id;
    });
    SettleSignal(q);
}

void PurgeWindow(WindowRecord& window)
{
    std::vector<std::uint64_t> lookups;
    {
        ThreadQueue& q = *window.queue;
        std::lock_guard<std::mutex> lock(q.mutex);
        window.alive.store(false, std::memory_order_relaxed);
        const HWND h = reinterpret_cast<HWND>(window.id);
        std::erase_if(q.messages, [&](const QueuedMessage& e) {
            if (e.msg.hwnd != h)
                return false;
            if (e.lookupTask != 0)
                lookups.push_back(e.lookupTask);
            return true;
        });
        SettleSignal(q);
    }
    for (std::uint64_t task : lookups)
        DropLookup(task);
    DropTimersOfWindow(*window.queue, reinterpret_cast<HWND>(window.id));
}

}  // namespace win::detail

namespace win {

using detail::CurrentQueue;
using detail::QueuedMessage;

// A filter (window or range) is honoured, but while only non-matching messages are queued the wait
// does not block: the queue's own descriptor stays readable. The socket facility uses no filter.
BOOL GetMessageA(MSG* msg, HWND hWnd, UINT filterMin, UINT filterMax)
{
    if (msg == nullptr)
        return -1;
    const auto& q = CurrentQueue();
    bool queued;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        queued = !q->messages.empty();
    }
    // With messages waiting, look at the sockets first so they are not starved; otherwise the
    // blocking wait below does that (one epoll_wait per message, as a raw loop would).
    if (queued)
        detail::TranslateReadiness(*q, 0);
    for (;;) {
        QueuedMessage entry{};
        if (detail::TakeMessage(*q, entry, hWnd, filterMin, filterMax)) {
            if (!detail::PrepareDelivery(entry))
                continue;
            *msg = entry.msg;
            return TRUE;
        }
        if (q->quitPosted) {
            q->quitPosted = false;
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0};
            return FALSE;
        }
        detail::TranslateReadiness(*q, -1);
    }
}

void PostQuitMessage(int exitCode)
{
    const auto& q = CurrentQueue();
    q->quitPosted = true;
    q->quitCode = exitCode;
}

int GetThreadQueueFd()
{
    return CurrentQueue()->epollFd;
}

int PumpThreadMessages()
{
    const auto& q = CurrentQueue();
    detail::TranslateReadiness(*q, 0);
    std::size_t budget;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        budget = q->messages.size();
    }
    int delivered = 0;
    // One message at a time, so a handler may run a nested pump (a modal loop) safely.
    for (std::size_t taken = 0; taken < budget; ++taken) {
        QueuedMessage entry{};
        if (!detail::TakeMessage(*q, entry, nullptr, 0, 0))
            break;
        if (!detail::PrepareDelivery(entry))
            continue;
        detail::Deliver(entry);
        ++delivered;
    }
    return delivered;
}

void RemoveQueuedMessages(const std::function<bool(const MSG&)>& pred,
                          const std::function<void(const MSG&)>& onRemoved)
{
    if (!pred)
        return;
    const auto& q = CurrentQueue();
    std::vector<QueuedMessage> snapshot;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        snapshot.assign(q->messages.begin(), q->messages.end());
    }
    // The predicate is the caller's code: run it without the lock, then remove by sequence number
    // only what is still queued (a nested pump may have taken some meanwhile).
    std::vector<std::uint64_t> chosen;
    for (const QueuedMessage& e : snapshot) {
        if (pred(e.msg))
            chosen.push_back(e.seq);
    }
    if (chosen.empty())
        return;
    std::vector<QueuedMessage> removed;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        std::size_t next = 0;
        std::erase_if(q->messages, [&](const QueuedMessage& e) {
            while (next < chosen.size() && chosen[next] < e.seq)
                ++next;
            if (next == chosen.size() || chosen[next] != e.seq)
                return false;
            removed.push_back(e);
            return true;
        });
        detail::SettleSignal(*q);
    }
    for (const QueuedMessage& e : removed) {
        if (e.lookupTask != 0)
            detail::DropLookup(e.lookupTask);
        if (e.fromTimer)
            detail::TimerMessageTaken(*q, e.msg);
        if (onRemoved)
            onRemoved(e.msg);
    }
}

}  // namespace win
