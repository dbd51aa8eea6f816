// The entry's own hidden window on each thread that uses it: tasks posted to it run on that
// thread in queue order with the socket events, from any thread. Internal.
#pragma once

#include <functional>
#include <memory>

#include "platform/user32.h"

namespace tavrel::detail {

// The calling thread's entry window (made on first use, destroyed at thread exit).
win::HWND EntryWindowOfThisThread();

// Runs the task on the window's thread from its queue; false (the task dropped) when the window
// is gone.
bool PostTask(win::HWND window, std::function<void()> task);

// Keeps the object alive until the calling thread's queue has dispatched what is queued now, so
// code of that object still on the stack (a layer that called its owner) returns first. Objects
// still kept when the thread ends are released then.
void ReleaseLater(std::shared_ptr<void> object);

}  // namespace tavrel::detail
