// Window classes and hidden windows. A window belongs to the thread that created it and its
// handle is a number from a process-wide counter, never handed out twice.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/PlatformInternal.h"
#include "platform/kernel32.h"

namespace win::detail {
namespace {

constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInvalidIndex = 1413;

struct ClassInfo {
    ATOM atom;
    WNDPROC proc;
};

struct WindowTables {
    std::shared_mutex mutex;
    std::unordered_map<std::string, ClassInfo> classes;  // key: lower-case name
    std::unordered_map<std::uintptr_t, std::shared_ptr<WindowRecord>> windows;
    ATOM nextAtom = 0xC000;
    std::uintptr_t nextWindow = 0x10000;
};

// Never destroyed: thread-exit clean-up may run after static destruction has begun.
WindowTables& Tables()
{
    static WindowTables* tables = new WindowTables;
    return *tables;
}

std::string ClassKey(const char* name)
{
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// The calling thread's own window found last: most calls ask for the same one again.
thread_local constinit std::uintptr_t t_lastOwnId = 0;
thread_local constinit WindowRecord* t_lastOwn = nullptr;

WindowRecord* FindOwnWindowSlowly(std::uintptr_t id)
{
    ThreadQueue* q = ExistingQueue();
    if (q == nullptr)
        return nullptr;
    auto it = q->windows.byId.find(id);
    if (it == q->windows.byId.end())
        return nullptr;
    t_lastOwnId = id;
    t_lastOwn = it->second;
    return it->second;
}

// One of the calling thread's own windows, or null. No lock: only this thread adds or removes its
// windows, so the record stays while the caller uses it.
inline WindowRecord* FindOwnWindow(HWND hWnd)
{
    const auto id = reinterpret_cast<std::uintptr_t>(hWnd);
    if (id == t_lastOwnId && id != 0)
        return t_lastOwn;
    return FindOwnWindowSlowly(id);
}

void ForgetOwnWindow(ThreadQueue& q, std::uintptr_t id)
{
    q.windows.byId.erase(id);
    if (t_lastOwnId == id) {
        t_lastOwnId = 0;
        t_lastOwn = nullptr;
    }
}

// Runs f on the window's record: the thread's own windows without a lock, any other under the
// table's shared lock (no reference count taken either way); returns fallback when there is no
// such window. f must not call back into user code.
template <class F, class R>
R WithWindow(HWND hWnd, F f, R fallback)
{
    if (WindowRecord* own = FindOwnWindow(hWnd))
        return f(*own);
    WindowTables& t = Tables();
    std::shared_lock lock(t.mutex);
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hWnd));
    if (it == t.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return fallback;
    }
    return f(*it->second);
}

void Unlink(std::uintptr_t id)
{
    if (ThreadQueue* q = ExistingQueue())
        ForgetOwnWindow(*q, id);
    WindowTables& t = Tables();
    std::unique_lock lock(t.mutex);
    t.windows.erase(id);
}

}  // namespace

std::shared_ptr<WindowRecord> FindWindow(HWND hWnd)
{
    WindowTables& t = Tables();
    std::shared_lock lock(t.mutex);
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hWnd));
    return it == t.windows.end() ? nullptr : it->second;
}

void DropWindowsOfThread(ThreadQueue& queue)
{
    queue.windows = OwnWindows{};
    t_lastOwnId = 0;
    t_lastOwn = nullptr;
    std::vector<std::shared_ptr<WindowRecord>> owned;
    {
        WindowTables& t = Tables();
        std::unique_lock lock(t.mutex);
        for (auto it = t.windows.begin(); it != t.windows.end();) {
            if (it->second->threadId == queue.threadId) {
                owned.push_back(it->second);
                it = t.windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : owned)
        PurgeWindow(*w);
}

}  // namespace win::detail

namespace win {

using detail::FindWindow;
using detail::Tables;
using detail::WindowRecord;

ATOM RegisterClassExA(const WNDCLASSEXA* wc)
{
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) {
        SetLastError(detail::kErrorInvalidParameter);
        return 0;
    }
    auto& t = Tables();
    std::unique_lock lock(t.mutex);
    const std::string key = detail::ClassKey(wc->lpszClassName);
    if (t.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    const ATOM atom = t.nextAtom++;
    t.classes.emplace(key, detail::ClassInfo{atom, wc->lpfnWndProc});
    return atom;
}

HWND CreateWindowExA(DWORD, const char* className, const char*, DWORD, int, int, int, int, HWND,
                     void*, HINSTANCE, void*)
{
    if (className == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto record = std::make_shared<WindowRecord>();
    record->queue = detail::CurrentQueue();
    record->threadId = GetCurrentThreadId();
    auto& t = Tables();
    std::unique_lock lock(t.mutex);
    auto it = t.classes.find(detail::ClassKey(className));
    if (it == t.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    record->proc = it->second.proc;
    record->id = t.nextWindow++;
    t.windows.emplace(record->id, record);
    record->queue->windows.byId.emplace(record->id, record.get());
    return reinterpret_cast<HWND>(record->id);
}

BOOL DestroyWindow(HWND hWnd)
{
    auto w = FindWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (w->destroying)
        return TRUE;  // DestroyWindow from inside its own WM_DESTROY
    w->destroying = true;
    w->proc(hWnd, WM_DESTROY, 0, 0);
    detail::PurgeWindow(*w);
    detail::Unlink(w->id);
    return TRUE;
}

BOOL IsWindow(HWND hWnd)
{
    return FindWindow(hWnd) ? TRUE : FALSE;
}

LRESULT DefWindowProcA(HWND hWnd, UINT msg, WPARAM, LPARAM)
{
    if (msg == WM_CLOSE)
        DestroyWindow(hWnd);
    return 0;
}

LONG_PTR SetWindowLongPtrA(HWND hWnd, int index, LONG_PTR value)
{
    if (index != GWLP_USERDATA) {
        SetLastError(detail::kErrorInvalidIndex);
        return 0;
    }
    return detail::WithWindow(
        hWnd, [value](WindowRecord& w) { return w.userData.exchange(value); }, LONG_PTR{0});
}

LONG_PTR GetWindowLongPtrA(HWND hWnd, int index)
{
    if (index != GWLP_USERDATA) {
        SetLastError(detail::kErrorInvalidIndex);
        return 0;
    }
    return detail::WithWindow(
        hWnd, [](WindowRecord& w) { return w.userData.load(); }, LONG_PTR{0});
}

BOOL PostMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr) {  // a thread message for the calling thread
        return detail::PostToOwnQueue(MSG{nullptr, msg, wParam, lParam}) ? TRUE : FALSE;
    }
    return detail::WithWindow(
        hWnd,
        [&](WindowRecord& w) {
            return detail::PostToWindow(w, msg, wParam, lParam, 0, true) ? TRUE : FALSE;
        },
        FALSE);
}

LRESULT DispatchMessageA(const MSG* msg)
{
    if (msg == nullptr)
        return 0;
    // A TIMERPROC is called only for a live timer of this thread: a WM_TIMER posted by anyone
    // else must not be able to name code to run.
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        if (detail::IsLiveTimerProc(*detail::CurrentQueue(), msg->hwnd, msg->wParam, msg->lParam)) {
            reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam,
                                                     GetTickCount());
        }
        return 0;
    }
    if (msg->hwnd == nullptr)
        return 0;
    // The procedure is called without the lock: it may create or destroy windows.
    const WNDPROC proc = detail::WithWindow(
        msg->hwnd, [](WindowRecord& w) { return w.proc; }, static_cast<WNDPROC>(nullptr));
    return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

}  // namespace win
