/*
 * Gives each thread that asks for it a hidden window and uses that window's message queue to run
 * tasks on the thread. PostTask puts the task on the heap and sends its address in a message; the
 * window procedure takes it back, runs it and frees it. ReleaseLater builds on this: it collects
 * objects in a per-thread list that a posted task empties later.
 */
#include "tavrel/EntryWindow.h"

#include <vector>

#include "platform/kernel32.h"

namespace tavrel::detail {

namespace {

constexpr const char* kEntryWindowClass = "Tavrel Entry Window";
constexpr win::UINT WM_ENTRY_TASK = win::WM_USER + 1;

using Task = std::function<void()>;

win::LRESULT EntryWindowProc(win::HWND hWnd, win::UINT message, win::WPARAM wParam,
                             win::LPARAM lParam)
{
    if (message != WM_ENTRY_TASK)
        return win::DefWindowProcA(hWnd, message, wParam, lParam);
    // Owned here from now on: freed after the task, also one that destroys the window.
    const std::unique_ptr<Task> task(reinterpret_cast<Task*>(lParam));
    (*task)();
    return 0;
}

class ThreadEntryWindow {
public:
    ThreadEntryWindow()
    {
        win::WNDCLASSEXA wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = EntryWindowProc;
        wc.hInstance = win::GetModuleHandleA(nullptr);
        wc.lpszClassName = kEntryWindowClass;
        win::RegisterClassExA(&wc);  // a second thread's registration fails quietly
        m_window = win::CreateWindowExA(0, kEntryWindowClass, kEntryWindowClass, 0, 0, 0, 0, 0,
                                        nullptr, nullptr, wc.hInstance, nullptr);
    }

    ~ThreadEntryWindow()
    {
        // Released while the window still exists; tasks still queued are then taken out and freed,
        // since nobody will dispatch them once the window is gone.
        m_released.clear();
        if (!m_window)
            return;
        const win::HWND window = m_window;
        win::RemoveQueuedMessages(
            [window](const win::MSG& msg) {
                return msg.hwnd == window && msg.message == WM_ENTRY_TASK;
            },
            [](const win::MSG& msg) { delete reinterpret_cast<Task*>(msg.lParam); });
        win::DestroyWindow(window);
    }

    ThreadEntryWindow(const ThreadEntryWindow&) = delete;
    ThreadEntryWindow& operator=(const ThreadEntryWindow&) = delete;

    win::HWND Window() const { return m_window; }

    void Keep(std::shared_ptr<void> object)
    {
        m_released.push_back(std::move(object));
        // Only the first object posts a drop; later ones join the same batch.
        if (m_released.size() == 1)
            PostTask(m_window, [this] { DropKept(); });
    }

private:
    void DropKept()
    {
        // Moved out first: releasing may keep further objects (a destructor closing a chain).
        std::vector<std::shared_ptr<void>> dropping;
        // The swap leaves m_released empty, so an object kept during the release counts as the
        // first again and posts its own drop.
        dropping.swap(m_released);
    }

    win::HWND m_window = nullptr;
    std::vector<std::shared_ptr<void>> m_released;
};

ThreadEntryWindow& ThisThread()
{
    thread_local ThreadEntryWindow window;
    return window;
}

}  // namespace

win::HWND EntryWindowOfThisThread()
{
    return ThisThread().Window();
}

bool PostTask(win::HWND window, std::function<void()> task)
{
    // A message carries only numbers, so the task travels as a pointer. After a successful post
    // the receiving side owns it; otherwise it is freed here.
    auto* heap = new Task(std::move(task));
    if (window && win::PostMessageA(window, WM_ENTRY_TASK, 0, reinterpret_cast<win::LPARAM>(heap)))
        return true;
    delete heap;
    return false;
}

void ReleaseLater(std::shared_ptr<void> object)
{
    ThisThread().Keep(std::move(object));
}

}  // namespace tavrel::detail
