// Running the calling thread's queue, which carries every socket event, look-up completion and
// layer event of the connections made on that thread.
//
// Its own loop:
//     tavrel::RunLoop loop;             // on the thread that opens the connections
//     ... connection.onClosed = [&](std::error_code) { loop.Stop(); };
//     loop.Run();                       // returns after Stop()
//
// Inside another event loop: watch QueueDescriptor() for readability and call PumpQueue() each
// time it is readable (tavrel/QtQueue.h does that for Qt). The descriptor is readable exactly
// while something waits to be dispatched; PumpQueue never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

// The calling thread's queue as one pollable descriptor (owned by the library; do not close).
int QueueDescriptor();
// Dispatches what the calling thread's queue holds now (at most what was queued when it
// started, so handlers that queue more cannot starve the caller's loop). Returns how many.
int PumpQueue();

class RunLoop {
public:
    // Serves the calling thread's queue.
    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Dispatches until Stop() (a Stop before Run makes it return at once, and is consumed).
    void Run();
    // The same, but returns after `limit` at the latest: true when stopped, false on the time.
    bool RunFor(std::chrono::milliseconds limit);
    // From any thread or from inside a handler: the running Run or RunFor returns.
    void Stop();
    // Runs the task on the loop's thread, in order with the events (from any thread). False
    // when the loop's thread has ended.
    bool Post(std::function<void()> task);
    // While Run or RunFor runs, calls onReadable each time the descriptor is readable (or has
    // reached its end or an error), on the loop's thread: a program's own input beside its
    // connections. One callback per descriptor; a later Watch replaces it. Unwatch may be called
    // from inside the callback.
    void Watch(int fd, std::function<void()> onReadable);
    void Unwatch(int fd);

private:
    bool RunUntilDeadline(const std::chrono::steady_clock::time_point* deadline);

    void CallReadable(const std::vector<int>& ready);

    void* m_window;  // the thread's entry window
    std::atomic<bool> m_stop{false};
    std::vector<std::pair<int, std::function<void()>>> m_watched;
};

}  // namespace tavrel
#pragma GCC visibility pop
