// MessageBoxA through a replaceable handler: stderr by default, a real box in the client, a
// recorder in tests.
#include <cstdio>
#include <mutex>

#include "platform/user32.h"

namespace win {
namespace {

int DefaultAnswer(UINT type)
{
    // With no one to ask, take the first button, as a box's default button would be.
    return (type & 0x0F) == MB_YESNO ? IDYES : IDOK;
}

int WriteToStderr(HWND, const char* text, const char* caption, UINT type)
{
    std::fprintf(stderr, "[%s] %s\n", caption != nullptr ? caption : "Error",
                 text != nullptr ? text : "");
    return DefaultAnswer(type);
}

struct HandlerSlot {
    std::mutex mutex;
    MessageBoxHandler handler = WriteToStderr;
};

HandlerSlot& Slot()
{
    static HandlerSlot* slot = new HandlerSlot;
    return *slot;
}

}  // namespace

int MessageBoxA(HWND hWnd, const char* text, const char* caption, UINT type)
{
    MessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(Slot().mutex);
        handler = Slot().handler;
    }
    return handler(hWnd, text, caption, type);  // outside the lock: the handler may run a loop
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    std::lock_guard<std::mutex> lock(Slot().mutex);
    MessageBoxHandler previous = std::move(Slot().handler);
    Slot().handler = handler ? std::move(handler) : MessageBoxHandler(WriteToStderr);
    return previous;
}

}  // namespace win
