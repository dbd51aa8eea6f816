// Timers on the thread's queue: SetTimer, KillTimer and the WM_TIMER messages they produce.
//
// A thread's timers live in its queue and are touched only by that thread. One timerfd in the
// queue's epoll set is kept at the earliest deadline (disarmed while there is no timer), so an
// embedding loop wakes for a timer as it does for a socket, and never while nothing is due.
//
// Choices where Windows' documentation leaves room:
// - A due timer's WM_TIMER joins the queue in order, behind what is queued when the pump sees it,
//   instead of waiting for an empty queue: a handler that keeps re-posting to itself cannot starve
//   the timers (the pump's budget lets the WM_TIMER through within one round).
// - KillTimer, and SetTimer replacing a timer, remove its waiting WM_TIMER, so a killed timer is
//   never heard from again (Windows makes its timer messages on demand, with the same effect).
#include "platform/PlatformInternal.h"
#include "platform/kernel32.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace win::detail {
namespace {

constexpr DWORD kErrorNoSystemResources = 1450;

TimerKey KeyOf(HWND hWnd, UINT_PTR id)
{
    return {reinterpret_cast<std::uintptr_t>(hWnd), id};
}

HWND WindowOf(const TimerKey& key)
{
    return reinterpret_cast<HWND>(key.first);
}

TimerClock::duration Period(UINT elapse)
{
    const UINT ms = elapse < USER_TIMER_MINIMUM   ? USER_TIMER_MINIMUM
                    : elapse > USER_TIMER_MAXIMUM ? USER_TIMER_MAXIMUM
                                                  : elapse;
    return std::chrono::milliseconds(ms);
}

bool EnsureTimerFd(ThreadQueue& q)
{
    TimerTable& t = q.timers;
    if (t.timerFd >= 0)
        return true;
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerFdTag;
    if (::epoll_ctl(q.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    t.timerFd = fd;
    return true;
}

// Keeps the timerfd at the earliest deadline, or disarmed. Setting it also clears an expiry that
// has not been read yet.
void Rearm(TimerTable& t)
{
    const TimerClock::time_point next =
        t.byDeadline.empty() ? TimerClock::time_point{} : t.byDeadline.begin()->first;
    if (t.timerFd < 0 || next == t.armed)
        return;
    itimerspec when{};
    if (next != TimerClock::time_point{}) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;  // all zero would disarm it
    }
    ::timerfd_settime(t.timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
    t.armed = next;
}

void Schedule(TimerTable& t, const TimerKey& key, TimerRecord& rec, TimerClock::time_point when)
{
    t.byDeadline.erase({rec.deadline, key});
    rec.deadline = when;
    t.byDeadline.insert({when, key});
}

void Erase(TimerTable& t, std::map<TimerKey, TimerRecord>::iterator it)
{
    t.byDeadline.erase({it->second.deadline, it->first});
    t.timers.erase(it);
}

UINT_PTR NewThreadTimerId(TimerTable& t)
{
    for (;;) {
        const UINT_PTR id = t.nextThreadTimerId++;
        if (id != 0 && t.timers.count(KeyOf(nullptr, id)) == 0)
            return id;
    }
}

// The window's procedure, or false with the last error set when the window cannot have a timer
// of this thread.
bool TimerWindow(HWND hWnd, WNDPROC& proc)
{
    proc = nullptr;
    if (hWnd == nullptr)
        return true;
    const auto w = FindWindow(hWnd);
    if (!w || !w->alive.load(std::memory_order_relaxed)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (w->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    proc = w->proc;
    return true;
}

}  // namespace

void FireDueTimers(ThreadQueue& q, bool timerReported)
{
    TimerTable& t = q.timers;
    if (timerReported) {
        std::uint64_t expirations = 0;
        while (::read(t.timerFd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
    }
    if (t.byDeadline.empty())
        return;
    const TimerClock::time_point now = TimerClock::now();
    // Every period is at least USER_TIMER_MINIMUM, so each timer leaves the due range once.
    while (!t.byDeadline.empty() && t.byDeadline.begin()->first <= now) {
        const TimerKey key = t.byDeadline.begin()->second;
        TimerRecord& rec = t.timers.at(key);
        if (!rec.queued) {
            AppendTimerMessage(q, WindowOf(key), rec.windowProc, key.second, rec.timerProc);
            rec.queued = true;
        }
        TimerClock::time_point next = rec.deadline + rec.period;
        if (next <= now)
            next = now + rec.period;  // periods missed meanwhile are not made up
        Schedule(t, key, rec, next);
    }
    Rearm(t);
}

void TimerMessageTaken(ThreadQueue& q, const MSG& msg)
{
    auto it = q.timers.timers.find(KeyOf(msg.hwnd, msg.wParam));
    if (it != q.timers.timers.end())
        it->second.queued = false;
}

void DropTimersOfWindow(ThreadQueue& q, HWND hWnd)
{
    TimerTable& t = q.timers;
    const std::uintptr_t window = reinterpret_cast<std::uintptr_t>(hWnd);
    auto it = t.timers.lower_bound(KeyOf(hWnd, 0));
    while (it != t.timers.end() && it->first.first == window) {
        auto next = std::next(it);
        Erase(t, it);
        it = next;
    }
    Rearm(t);
}

void DropAllTimers(ThreadQueue& q)
{
    q.timers.timers.clear();
    q.timers.byDeadline.clear();
    Rearm(q.timers);
}

bool IsLiveTimerProc(ThreadQueue& q, HWND hWnd, UINT_PTR id, LPARAM proc)
{
    auto it = q.timers.timers.find(KeyOf(hWnd, id));
    return it != q.timers.timers.end() && reinterpret_cast<LPARAM>(it->second.timerProc) == proc &&
           proc != 0;
}

}  // namespace win::detail

namespace win {

using detail::KeyOf;
using detail::TimerClock;

UINT_PTR SetTimer(HWND hWnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc)
{
    WNDPROC windowProc = nullptr;
    if (!detail::TimerWindow(hWnd, windowProc))
        return 0;
    detail::ThreadQueue& q = *detail::CurrentQueue();
    if (!detail::EnsureTimerFd(q)) {
        SetLastError(detail::kErrorNoSystemResources);
        return 0;
    }
    detail::TimerTable& t = q.timers;
    UINT_PTR id = idEvent;
    if (hWnd == nullptr && t.timers.count(KeyOf(nullptr, idEvent)) == 0)
        id = detail::NewThreadTimerId(t);
    const detail::TimerKey key = KeyOf(hWnd, id);
    auto [it, added] = t.timers.try_emplace(key);
    detail::TimerRecord& rec = it->second;
    if (!added && rec.queued) {  // replaced: it starts anew
        detail::RemoveTimerMessage(q, hWnd, id);
        rec.queued = false;
    }
    rec.windowProc = windowProc;
    rec.timerProc = timerFunc;
    rec.period = detail::Period(elapse);
    detail::Schedule(t, key, rec, TimerClock::now() + rec.period);
    detail::Rearm(t);
    return hWnd != nullptr && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR idEvent)
{
    detail::ThreadQueue& q = *detail::CurrentQueue();
    detail::TimerTable& t = q.timers;
    auto it = t.timers.find(KeyOf(hWnd, idEvent));
    if (it == t.timers.end())
        return FALSE;
    if (it->second.queued)
        detail::RemoveTimerMessage(q, hWnd, idEvent);
    detail::Erase(t, it);
    detail::Rearm(t);
    return TRUE;
}

}  // namespace win
