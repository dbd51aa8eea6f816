// The kernel32 subset: recursive critical sections, thread ids, the thread's last error and
// run-time loading on dlopen.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "platform/kernel32.h"

namespace win {
namespace {

constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorInvalidHandle = 6;

thread_local DWORD t_lastError = 0;

}  // namespace

// The mutex is built with the object (critical sections here are statics or members), so there is
// nothing left to do at initialisation or deletion.
void InitializeCriticalSection(CRITICAL_SECTION*)
{
}
void EnterCriticalSection(CRITICAL_SECTION* cs)
{
    cs->mutex.lock();
}
void LeaveCriticalSection(CRITICAL_SECTION* cs)
{
    cs->mutex.unlock();
}
void DeleteCriticalSection(CRITICAL_SECTION*)
{
}

DWORD GetCurrentThreadId()
{
    thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

DWORD GetTickCount()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

DWORD GetLastError()
{
    return t_lastError;
}
void SetLastError(DWORD error)
{
    t_lastError = error;
}

HMODULE GetModuleHandleA(const char* name)
{
    if (name == nullptr) {
        static void* self = ::dlopen(nullptr, RTLD_NOW);
        return self;
    }
    // Only a module that is loaded already, and without taking a reference (as on Windows).
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(kErrorModNotFound);
        return nullptr;
    }
    ::dlclose(handle);
    return handle;
}

HMODULE LoadLibraryA(const char* fileName)
{
    if (fileName == nullptr) {
        SetLastError(kErrorModNotFound);
        return nullptr;
    }
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        SetLastError(kErrorModNotFound);
    return handle;
}

FARPROC GetProcAddress(HMODULE module, const char* procName)
{
    if (module == nullptr || procName == nullptr) {
        SetLastError(kErrorProcNotFound);
        return nullptr;
    }
    void* symbol = ::dlsym(module, procName);
    if (symbol == nullptr) {
        SetLastError(kErrorProcNotFound);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module)
{
    if (module == nullptr || ::dlclose(module) != 0) {
        SetLastError(kErrorInvalidHandle);
        return FALSE;
    }
    return TRUE;
}

}  // namespace win
