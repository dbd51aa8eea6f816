// The process-wide list of per-thread dispatch windows and the sockets' references on them.
#include "platform/kernel32.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketDispatchWindow.h"

namespace tavrel {

DispatchThreadNode* g_dispatchThreads = nullptr;
win::CRITICAL_SECTION g_dispatchLock;

namespace {

// Made during static initialisation, before any socket can exist; deleted once at exit.
struct DispatchLockLifetime {
    DispatchLockLifetime() { win::InitializeCriticalSection(&g_dispatchLock); }
    ~DispatchLockLifetime() { win::DeleteCriticalSection(&g_dispatchLock); }
};
const DispatchLockLifetime g_dispatchLockLifetime;

// Scoped hold of g_dispatchLock.
class DispatchLockHold {
public:
    DispatchLockHold() { win::EnterCriticalSection(&g_dispatchLock); }
    ~DispatchLockHold() { win::LeaveCriticalSection(&g_dispatchLock); }
    DispatchLockHold(const DispatchLockHold&) = delete;
    DispatchLockHold& operator=(const DispatchLockHold&) = delete;
};

}  // namespace

BOOL CLayeredSocket::AcquireDispatchWindow()
{
    if (m_pThreadEntry)
        return TRUE;
    const win::DWORD threadId = win::GetCurrentThreadId();
    DispatchLockHold hold;
    for (DispatchThreadNode* node = g_dispatchThreads; node; node = node->next) {
        if (node->entry->threadId == threadId) {
            ++node->entry->refCount;
            m_pThreadEntry = node->entry;
            return TRUE;
        }
    }
    // A window that could not be made (class refused, window refused) is reported, not kept:
    // sockets on a thread without a window would never see an event.
    auto* window = new CSocketDispatchWindow;
    if (!window->m_hDispatchWnd) {
        delete window;
        return FALSE;
    }
    auto* entry = new DispatchThreadEntry{window, 1, threadId};
    g_dispatchThreads = new DispatchThreadNode{g_dispatchThreads, entry};
    m_pThreadEntry = entry;
    return TRUE;
}

void CLayeredSocket::ReleaseDispatchWindow()
{
    if (!m_pThreadEntry)
        return;
    DispatchLockHold hold;
    // Found by the entry's own thread id, so a release from another thread finds the right one.
    DispatchThreadNode** link = &g_dispatchThreads;
    while (*link && (*link)->entry->threadId != m_pThreadEntry->threadId)
        link = &(*link)->next;
    DispatchThreadNode* node = *link;
    m_pThreadEntry = nullptr;
    if (!node || --node->entry->refCount > 0)
        return;
    delete node->entry->pWindow;
    delete node->entry;
    *link = node->next;
    delete node;
}

}  // namespace tavrel
