// Shared internals of the stand-ins: the per-thread queue, window records, socket records, and the
// few calls one facet makes into another. Not part of the contract; nothing outside platform/ uses
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/user32.h"
#include "platform/winsock.h"

namespace win::detail {

// One queued message. lookupTask != 0 marks a lookup completion whose hostent is written into the
// caller's buffer just before delivery (and not at all once the lookup has been cancelled).
struct QueuedMessage {
    MSG msg;
    std::uint64_t seq;
    std::uint64_t lookupTask;
    WNDPROC proc;    // the window's procedure (a destroyed window's messages are purged); null for
                     // thread messages
    bool fromTimer;  // a WM_TIMER made by the queue's own timer (hwnd, wParam)
};

// epoll tags of the queue's own descriptors; socket handles start far above them.
inline constexpr std::uint64_t kEventFdTag = 0;
inline constexpr std::uint64_t kTimerFdTag = 1;

// The timers of one thread, touched only by that thread. A timer is named by (window, id); a
// window's timers hold its procedure, not the window, and end when it is destroyed.
using TimerClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timerfd
using TimerKey = std::pair<std::uintptr_t, UINT_PTR>;
struct TimerRecord {
    WNDPROC windowProc = nullptr;  // null for a thread timer
    TIMERPROC timerProc = nullptr;
    TimerClock::duration period{};
    TimerClock::time_point deadline{};
    bool queued = false;  // its WM_TIMER waits in the queue
};
struct TimerTable {
    std::map<TimerKey, TimerRecord> timers;
    std::set<std::pair<TimerClock::time_point, TimerKey>> byDeadline;
    TimerClock::time_point armed{};  // what the timerfd is set to (epoch: disarmed)
    UINT_PTR nextThreadTimerId = 1;
    int timerFd = -1;  // made with the first timer
};

// The message queue of one thread. The eventfd is readable exactly while `messages` is non-empty;
// the epoll set holds the eventfd and every socket selected for a window of this thread.
struct ThreadQueue {
    ThreadQueue();
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    std::mutex mutex;
    std::deque<QueuedMessage> messages;  // guarded by mutex
    std::uint64_t nextSeq = 1;           // guarded by mutex
    bool signalled = false;              // guarded by mutex: the eventfd's counter is non-zero
    bool translating = false;            // guarded by mutex: the owner is turning readiness
                                         // into messages and takes them right after
    bool alive = true;                   // false once the thread has ended
    bool quitPosted = false;             // owner thread only
    int quitCode = 0;
    DWORD threadId = 0;
    int epollFd = -1;
    int eventFd = -1;
    TimerTable timers;  // owner thread only
};

// The calling thread's queue, made on first use.
const std::shared_ptr<ThreadQueue>& CurrentQueue();

struct WindowRecord {
    std::uintptr_t id = 0;
    WNDPROC proc = nullptr;
    std::shared_ptr<ThreadQueue> queue;
    DWORD threadId = 0;
    std::atomic<LONG_PTR> userData{0};
    std::atomic<bool> alive{true};  // set false under queue->mutex
    bool destroying = false;        // owner thread only
};

std::shared_ptr<WindowRecord> FindWindow(HWND hWnd);

// Appends a message; FALSE when the window is gone (or, with quota, when the queue is full).
bool PostToWindow(const std::shared_ptr<WindowRecord>& window, UINT msg, WPARAM wParam,
                  LPARAM lParam, std::uint64_t lookupTask, bool applyQuota);
bool PostToQueue(const std::shared_ptr<ThreadQueue>& queue, const MSG& msg);
// Drops every queued message of the window (under the queue lock, with the window marked dead).
void PurgeWindow(WindowRecord& window);
// Destroys the windows a finished thread still owns.
void DropWindowsOfThread(DWORD threadId);

// Host lookups: called by the pump for a completion entry just before it is delivered. Writes the
// hostent into the caller's buffer and sets lParam; false when the lookup was cancelled meanwhile.
bool CompleteLookupDelivery(std::uint64_t task, LPARAM& lParam);
void DropLookup(std::uint64_t task);

// Timers (owner thread only). FireDueTimers appends the WM_TIMER of every due timer and sets the
// timerfd to the next deadline; timerReported says the epoll set reported the timerfd.
void FireDueTimers(ThreadQueue& queue, bool timerReported);
void TimerMessageTaken(ThreadQueue& queue, const MSG& msg);
void DropTimersOfWindow(ThreadQueue& queue, HWND hWnd);
void DropAllTimers(ThreadQueue& queue);
bool IsLiveTimerProc(ThreadQueue& queue, HWND hWnd, UINT_PTR id, LPARAM proc);
// The queue side of timers: append a WM_TIMER, or remove the one that waits.
void AppendTimerMessage(ThreadQueue& queue, HWND hWnd, WNDPROC proc, UINT_PTR id, TIMERPROC tp);
void RemoveTimerMessage(ThreadQueue& queue, HWND hWnd, UINT_PTR id);

// Socket readiness from a thread's epoll set, turned into posted messages.
void HandleSocketReadiness(ThreadQueue& queue, std::uint64_t handle, std::uint32_t events);

// errno -> WSA, by the call the error came from.
enum class ErrorContext {
    Generic,
    Connect,          // EINPROGRESS is the normal non-blocking outcome
    Accept,           // pending network errors of the new connection count as "try again"
    Send,             // connected: EPIPE means the peer has gone
    SendUnconnected,  // EPIPE on a never-connected socket
    SendShutdown,     // EPIPE after a local shutdown for sending
    Recv,
    CloseEvent,  // the error carried by FD_CLOSE
};
int MapErrno(int err, ErrorContext context);
int MapAddrInfoError(int eaiError, int savedErrno);

// Name resolution, with the test hook or the system's resolver, on the calling thread.
struct ResolvedAddress {
    int family;      // Winsock's AF_INET or AF_INET6
    BYTE bytes[16];  // 4 or 16 bytes in network order
};
struct Resolved {
    int error = 0;  // 0 or a 1100x code; on success addrs is not empty
    std::string name;
    std::vector<ResolvedAddress> addrs;
};
// family: AF_INET, AF_INET6 (Winsock's number) or AF_UNSPEC for both.
Resolved Resolve(const std::string& name, int family);

// Look-up results laid out in a caller's buffer, everything they point to inside it. Each returns
// the bytes it needs and writes only when they fit.
std::size_t BuildHostent(char* buf, std::size_t buflen, const char* name,
                         const std::uint32_t* addrs, std::size_t count);
std::size_t BuildAddrInfo(char* buf, std::size_t buflen, const Resolved& r, std::uint16_t port);

}  // namespace win::detail
