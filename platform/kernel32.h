// The kernel32 subset: recursive critical sections, thread ids, run-time loading.
#pragma once

#include <mutex>

#include "platform/wintypes.h"

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace win {

struct CRITICAL_SECTION {
    std::recursive_mutex mutex;
};

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);

DWORD GetCurrentThreadId();  // stable, unique per live thread
DWORD GetTickCount();        // milliseconds on the monotonic clock; wraps after 49.7 days
DWORD GetLastError();
void SetLastError(DWORD error);

HMODULE GetModuleHandleA(const char* name);  // null name: the main program
HMODULE LoadLibraryA(const char* fileName);  // dlopen by name; null on failure
FARPROC GetProcAddress(HMODULE module, const char* procName);
BOOL FreeLibrary(HMODULE module);

}  // namespace win
#pragma GCC visibility pop
