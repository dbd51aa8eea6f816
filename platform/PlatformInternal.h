// Shared internals of the stand-ins: the per-thread queue, window records, socket records, and the
// few calls one facet makes into another. Not part of the contract; nothing outside platform/ uses
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/MessageRing.h"
#include "platform/user32.h"
#include "platform/winsock.h"

namespace win::detail {

// One queued message. lookupTask != 0 marks a lookup completion whose result (a hostent or an
// ADDRINFOA chain) is written into the caller's buffer just before delivery (and not at all once
// the lookup has been cancelled).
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

struct WindowRecord;

// The windows a thread owns, for its own look-ups without the process-wide table's lock: only the
// owning thread adds or removes them, so nothing it finds can go away under it.
struct OwnWindows {
    std::unordered_map<std::uintptr_t, WindowRecord*> byId;
};

// The message queue of one thread, in two rings. `own`, touched only by the owning thread, holds
// the oldest messages; `shared`, under the lock, the newer ones that other threads posted. The
// owner appends to `own` when `shared` is empty (else it moves `shared` over first) and takes from
// `own`, moving `shared` over when `own` runs dry: a message a thread posts to itself costs no
// lock.
//
// The eventfd in the epoll set is readable while a message waits, for a loop that polls the
// queue's descriptor. Other threads' posts always set it (the owner may be waiting). The owner's
// own posts set it only once the descriptor has been handed out (`polled`): before that only the
// owner ever waits on it, and it looks at the queue before it waits.
struct ThreadQueue {
    ThreadQueue();
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    std::mutex mutex;
    MessageRing<QueuedMessage> shared;        // guarded by mutex
    std::atomic<std::size_t> sharedCount{0};  // shared's size, written under mutex
    std::atomic<bool> signalled{false};       // written under mutex: the eventfd's counter is set
    bool alive = true;                        // guarded by mutex: false once the thread has ended
    std::vector<SOCKET> owedReads;            // guarded by mutex: see OweRead
    std::atomic<std::size_t> owedCount{0};    // owedReads' size, written under mutex

    // Owner thread only (ownCount is read by posters for the quota).
    MessageRing<QueuedMessage> own;
    std::atomic<std::size_t> ownCount{0};
    std::uint64_t nextSeq = 1;  // numbers the messages in `own`
    bool translating = false;   // turning readiness into messages, taken right after
    bool polled = false;        // the descriptor has been handed out
    std::size_t batchLeft = 0;  // GetMessageA: takes left before readiness is looked at again
    bool quitPosted = false;
    int quitCode = 0;
    DWORD threadId = 0;
    int epollFd = -1;
    int eventFd = -1;
    TimerTable timers;
    OwnWindows windows;
};

// The calling thread's queue, made on first use.
const std::shared_ptr<ThreadQueue>& CurrentQueue();
// The calling thread's queue if it has one (nothing is made): asked for on every post and look-up,
// so kept where it costs one load.
extern thread_local constinit ThreadQueue* t_currentQueue;
inline ThreadQueue* ExistingQueue()
{
    return t_currentQueue;
}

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
bool PostToWindow(WindowRecord& window, UINT msg, WPARAM wParam, LPARAM lParam,
                  std::uint64_t lookupTask, bool applyQuota);
// A thread message to the calling thread's own queue.
bool PostToOwnQueue(const MSG& msg);
// Drops every queued message of the window (on its thread, with the window marked dead).
void PurgeWindow(WindowRecord& window);

// The owner's side of its queue (MessageQueue.cpp), used by the pump (MessagePump.cpp).
std::size_t QueuedCount(const ThreadQueue& queue);
// Takes the first matching message; false when there is none.
bool TakeMessage(ThreadQueue& queue, QueuedMessage& out, HWND hWnd, UINT filterMin, UINT filterMax);
// Moves what other threads posted into `own`, behind what is there.
void MoveShared(ThreadQueue& queue);
// After the owner changed the queue: the eventfd follows it again.
void SettleSignal(ThreadQueue& queue);
// Nothing queued and no readiness owed.
bool QueueIdle(const ThreadQueue& queue);
// The sockets named by OweRead since the last call (owner).
std::vector<SOCKET> TakeOwedReads(ThreadQueue& queue);
// Destroys the windows a finished thread still owns (on that thread, as it ends).
void DropWindowsOfThread(ThreadQueue& queue);

// Host lookups: called by the pump for a completion entry just before it is delivered. Writes the
// result into the caller's buffer and sets lParam; false when the lookup was cancelled meanwhile.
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
// Readiness that only the stand-in knows of (bytes read ahead): the socket is named on its queue,
// and the queue's next pass over readiness calls HandleOwedRead for it, as for a report of the
// epoll set. Its descriptor is readable meanwhile.
void OweRead(ThreadQueue& queue, SOCKET handle);
void HandleOwedRead(ThreadQueue& queue, SOCKET handle);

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
