// The per-thread hidden window that turns socket notifications, lookup completions, layer events
// and the sockets' timers into handler calls, and the process-wide list of those windows.
#pragma once

#include <functional>

#include "platform/kernel32.h"
#include "socket/SocketDefs.h"

namespace tavrel {

class CLayeredSocket;
class CSocketLayer;
class CSocketDispatchWindow;

struct LayerEventRecord {
    CSocketLayer* pTarget;    // null: the socket itself
    std::uint32_t eventWord;  // event in the low 16 bits, error in the high 16 bits
};

struct DispatchThreadEntry {
    CSocketDispatchWindow* pWindow;
    int refCount;
    win::DWORD threadId;
};

struct DispatchThreadNode {
    DispatchThreadNode* next;
    DispatchThreadEntry* entry;
};

extern DispatchThreadNode* g_dispatchThreads;
extern win::CRITICAL_SECTION g_dispatchLock;

inline constexpr const char* DISPATCH_WINDOW_CLASS = "Tavrel Helper Window";

// Test seam in place of CreateWindowExA for the dispatch window: a null answer is a window the
// system refused, and the socket's start-up then fails (Create with WSANOTINITIALISED). An empty
// function restores CreateWindowExA.
using DispatchWindowMaker = std::function<win::HWND()>;
void SetDispatchWindowMaker(DispatchWindowMaker maker);

class CSocketDispatchWindow {
public:
    CSocketDispatchWindow();
    virtual ~CSocketDispatchWindow();

    CSocketDispatchWindow(const CSocketDispatchWindow&) = delete;
    CSocketDispatchWindow& operator=(const CSocketDispatchWindow&) = delete;

    BOOL RegisterSocket(CLayeredSocket* socket, int& slotIndex);
    void UnregisterSocket(CLayeredSocket* socket);

    static win::LRESULT DispatchWindowProc(win::HWND hWnd, win::UINT message, win::WPARAM wParam,
                                           win::LPARAM lParam);

    win::HWND m_hDispatchWnd;  // null when the window could not be made
    CLayeredSocket** m_ppSlots;
    int m_capacity;
    int m_nextFree;
    int m_count;

private:
    // The routes of DispatchWindowProc.
    void OnSocketNotification(win::UINT slot, win::WPARAM wParam, win::LPARAM lParam);
    static void OnLayerEvent(CLayeredSocket* socket, LayerEventRecord* record);
    void OnLookupDone(win::HANDLE task, win::LPARAM lParam);
    // The connect clocks' and the address races' timers.
    void OnTimer(win::UINT_PTR id);
    static void CompleteSocketLookup(CLayeredSocket& socket, win::LPARAM lParam);
};

}  // namespace tavrel
