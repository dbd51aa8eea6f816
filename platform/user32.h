// The user32 subset: window classes, hidden windows owned by their thread, per-thread message
// queues, and a pump that another event loop (Qt) can drive through one pollable descriptor.
#pragma once

#include <functional>

#include "platform/wintypes.h"

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace win {

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr int GWLP_USERDATA = -21;
inline constexpr int GWL_USERDATA = GWLP_USERDATA;

inline constexpr UINT MB_OK = 0x0000;
inline constexpr UINT MB_OKCANCEL = 0x0001;
inline constexpr UINT MB_YESNO = 0x0004;
inline constexpr UINT MB_ICONERROR = 0x0010;
inline constexpr UINT MB_ICONQUESTION = 0x0020;
inline constexpr UINT MB_ICONWARNING = 0x0030;
inline constexpr UINT MB_ICONEXCLAMATION = MB_ICONWARNING;  // Windows' other name for the icon
inline constexpr UINT MB_ICONINFORMATION = 0x0040;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
    void* hIconSm;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

using ATOM = WORD;

// A second registration of the same class name returns 0 with GetLastError() ==
// ERROR_CLASS_ALREADY_EXISTS and changes nothing.
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
ATOM RegisterClassExA(const WNDCLASSEXA* wc);

HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int x, int y, int width, int height, HWND parent, void* menu,
                     HINSTANCE instance, void* param);
// Only on the owning thread. Messages still queued for the window are discarded.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
LRESULT DefWindowProcA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
LONG_PTR SetWindowLongPtrA(HWND hWnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND hWnd, int index);

// From any thread; FALSE once the window is gone (and then nothing is ever delivered).
BOOL PostMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Blocks until a message arrives; 0 on WM_QUIT.
BOOL GetMessageA(MSG* msg, HWND hWnd, UINT filterMin, UINT filterMax);
LRESULT DispatchMessageA(const MSG* msg);
void PostQuitMessage(int exitCode);

// Removes queued messages of the calling thread for which pred returns true, and calls
// onRemoved for each (so the caller can free what lParam points to).
void RemoveQueuedMessages(const std::function<bool(const MSG&)>& pred,
                          const std::function<void(const MSG&)>& onRemoved);

// Embedding: the calling thread's queue as one descriptor that is readable exactly while a
// message is queued or socket readiness is waiting to be turned into messages. (After an FD_READ
// or FD_ACCEPT has been posted and not yet re-enabled, the unread data may wake it once more;
// that pump dispatches nothing and quiets it.) Until a thread first asks for its descriptor, the
// messages it posts to itself leave the descriptor alone: nothing else is watching it, and
// GetMessageA looks at the queue before it waits.
int GetThreadQueueFd();
// Non-blocking and re-entrant: turns readiness into messages, then dispatches at most the messages
// that were queued when it started. Returns how many it dispatched.
int PumpThreadMessages();

// Timers of the calling thread, on its queue and so on GetThreadQueueFd(): they fire inside an
// embedding loop as socket events do. Every timer is periodic (kill it in its handler for one
// shot). When one is due, the pump appends WM_TIMER (wParam = id, lParam = the TIMERPROC or 0) to
// the queue behind what is already there; at most one WM_TIMER per timer waits at a time (missed
// periods are not made up). A TIMERPROC is called by the dispatch in place of the window procedure,
// only for a timer that still exists. With no timer set the queue's descriptor stays quiet.
//
// - hWnd: a window of the calling thread (0 and ERROR_ACCESS_DENIED for another thread's, 0 and
//   ERROR_INVALID_WINDOW_HANDLE for none). An existing (hWnd, id) is replaced and starts anew.
//   Returns the id, or 1 for id 0. The window's timers end with the window.
// - null hWnd: a thread timer, delivered as a thread message (PumpThreadMessages hands it to its
//   TIMERPROC; without one only GetMessageA sees it). An id that names an existing thread timer
//   replaces it; any other id is ignored and a new one is returned.
// - elapse: clamped to USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM milliseconds.
// KillTimer ends the timer and removes its queued WM_TIMER, so nothing for it arrives afterwards;
// FALSE when the calling thread has no such timer.
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
UINT_PTR SetTimer(HWND hWnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR idEvent);

// MessageBoxA goes to a replaceable handler (stderr by default, a real box in the client, a
// recorder in tests). The handler's answer is returned as the button id.
using MessageBoxHandler =
    std::function<int(HWND, const char* text, const char* caption, UINT type)>;
int MessageBoxA(HWND hWnd, const char* text, const char* caption, UINT type);
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);  // returns the previous one

}  // namespace win
#pragma GCC visibility pop
