// The owning thread's side of its queue: GetMessageA, and the non-blocking pump that another event
// loop drives through one pollable descriptor (the queue's epoll set). Both turn socket readiness
// and due timers into messages first; readiness is looked at once per batch of messages, so a
// queue that keeps refilling itself cannot starve the sockets and a quiet one costs one wait.
#include "platform/PlatformInternal.h"
#include "platform/kernel32.h"

#include <sys/epoll.h>

#include <cerrno>
#include <vector>

namespace win::detail {
namespace {

constexpr int kEpollBatch = 64;

// Turns socket readiness and due timers into messages; waits at most timeoutMs (-1: until
// something happens).
void TranslateReadiness(ThreadQueue& q, int timeoutMs)
{
    const std::vector<SOCKET> owed = TakeOwedReads(q);
    if (!owed.empty()) {
        q.translating = true;
        for (SOCKET s : owed)
            HandleOwedRead(q, s);
        q.translating = false;
        SettleSignal(q);  // it may have posted nothing: the descriptor quiets again
        timeoutMs = 0;
    }
    epoll_event events[kEpollBatch];
    int n;
    do {
        n = ::epoll_wait(q.epollFd, events, kEpollBatch, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 && q.timers.byDeadline.empty())
        return;
    q.translating = true;
    bool timerReported = false;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kEventFdTag)
            continue;  // other threads' posts: the takes settle the signal
        if (tag == kTimerFdTag) {
            timerReported = true;
            continue;
        }
        HandleSocketReadiness(q, tag, events[i].events);
    }
    // Checked on every pass, not only when the timerfd speaks: a batch may be full without it.
    FireDueTimers(q, timerReported);
    q.translating = false;
}

// Readies a taken message for delivery: a lookup completion writes its result now.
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

// Removes by sequence number what the caller chose from a snapshot and is still queued (a nested
// pump may have taken some meanwhile).
std::vector<QueuedMessage> RemoveChosen(ThreadQueue& q, const std::vector<std::uint64_t>& chosen)
{
    std::vector<QueuedMessage> removed;
    MoveShared(q);
    std::size_t next = 0;
    q.own.erase_if([&](const QueuedMessage& e) {
        while (next < chosen.size() && chosen[next] < e.seq)
            ++next;
        if (next == chosen.size() || chosen[next] != e.seq)
            return false;
        removed.push_back(e);
        return true;
    });
    q.ownCount.store(q.own.size(), std::memory_order_relaxed);
    SettleSignal(q);
    return removed;
}

}  // namespace
}  // namespace win::detail

namespace win {

using detail::CurrentQueue;
using detail::QueuedCount;
using detail::QueuedMessage;

// A filter (window or range) is honoured, but while only non-matching messages are queued the wait
// does not block. The socket facility uses no filter.
BOOL GetMessageA(MSG* msg, HWND hWnd, UINT filterMin, UINT filterMax)
{
    if (msg == nullptr)
        return -1;
    detail::ThreadQueue& q = *CurrentQueue();
    for (;;) {
        // The messages queued at the last look have all been taken and more wait: look again
        // before taking them, without waiting.
        if (q.batchLeft == 0 && QueuedCount(q) != 0) {
            detail::TranslateReadiness(q, 0);
            q.batchLeft = QueuedCount(q);
        }
        QueuedMessage entry{};
        if (detail::TakeMessage(q, entry, hWnd, filterMin, filterMax)) {
            if (q.batchLeft > 0)
                --q.batchLeft;
            if (!detail::PrepareDelivery(entry))
                continue;
            *msg = entry.msg;
            return TRUE;
        }
        if (q.quitPosted) {
            q.quitPosted = false;
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0};
            return FALSE;
        }
        detail::TranslateReadiness(q, detail::QueueIdle(q) ? -1 : 0);
        q.batchLeft = QueuedCount(q);
    }
}

void PostQuitMessage(int exitCode)
{
    detail::ThreadQueue& q = *CurrentQueue();
    q.quitPosted = true;
    q.quitCode = exitCode;
}

int GetThreadQueueFd()
{
    detail::ThreadQueue& q = *CurrentQueue();
    if (!q.polled) {
        q.polled = true;
        detail::SettleSignal(q);  // readable from now on while a message waits
    }
    return q.epollFd;
}

int PumpThreadMessages()
{
    detail::ThreadQueue& q = *CurrentQueue();
    detail::TranslateReadiness(q, 0);
    const std::size_t budget = QueuedCount(q);
    int delivered = 0;
    // One message at a time, so a handler may run a nested pump (a modal loop) safely.
    for (std::size_t taken = 0; taken < budget; ++taken) {
        QueuedMessage entry{};
        if (!detail::TakeMessage(q, entry, nullptr, 0, 0))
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
    detail::ThreadQueue& q = *CurrentQueue();
    detail::MoveShared(q);
    std::vector<QueuedMessage> snapshot;
    snapshot.reserve(q.own.size());
    for (std::size_t i = 0; i < q.own.size(); ++i)
        snapshot.push_back(q.own[i]);
    // The predicate is the caller's code: it may post or pump, so it sees a copy.
    std::vector<std::uint64_t> chosen;
    for (const QueuedMessage& e : snapshot) {
        if (pred(e.msg))
            chosen.push_back(e.seq);
    }
    if (chosen.empty())
        return;
    for (const QueuedMessage& e : detail::RemoveChosen(q, chosen)) {
        if (e.lookupTask != 0)
            detail::DropLookup(e.lookupTask);
        if (e.fromTimer)
            detail::TimerMessageTaken(q, e.msg);
        if (onRemoved)
            onRemoved(e.msg);
    }
}

}  // namespace win
