// The kernel32 subset and the message-box handler.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/kernel32.h"
#include "platform/user32.h"

namespace tavrel::test {
namespace {

// Checks small system calls one by one: a lock's recursion, thread ids, loading a library at run
// time with the error codes of failed look-ups, and a message-box handler that can be swapped. The
// tests share no variables, but the last one replaces the installed handler and has to put it
// back.
TEST(Kernel32, CriticalSectionIsRecursive)
{
    win::CRITICAL_SECTION cs;
    win::InitializeCriticalSection(&cs);
    win::EnterCriticalSection(&cs);
    win::EnterCriticalSection(&cs);  // the same thread again: no deadlock
    bool otherGotIn = true;
    // The attempt needs another thread, because the owner of a recursive mutex would get in again.
    // Starting from true makes the check fail if the attempt never stores its result.
    std::thread([&] { otherGotIn = cs.mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIn);
    win::LeaveCriticalSection(&cs);
    win::LeaveCriticalSection(&cs);
    win::DeleteCriticalSection(&cs);
}

TEST(Kernel32, ThreadIdsAreStableAndDistinct)
{
    const win::DWORD mine = win::GetCurrentThreadId();
    EXPECT_EQ(mine, win::GetCurrentThreadId());
    std::set<win::DWORD> ids{mine};
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own element without a lock; the joins come
    // before the reading.
    std::vector<win::DWORD> seen(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { seen[i] = win::GetCurrentThreadId(); });
    }
    for (auto& t : threads)
        t.join();
    for (win::DWORD id : seen)
        ids.insert(id);
    // A set drops duplicates, so five entries mean this thread and the four others all differ.
    EXPECT_EQ(5u, ids.size());
}

TEST(Kernel32, RunTimeLoading)
{
    EXPECT_NE(nullptr, win::GetModuleHandleA(nullptr));
    win::HMODULE libc = win::LoadLibraryA("libc.so.6");
    ASSERT_NE(nullptr, libc);
    auto strlenFn =
        reinterpret_cast<std::size_t (*)(const char*)>(win::GetProcAddress(libc, "strlen"));
    ASSERT_NE(nullptr, strlenFn);
    EXPECT_EQ(5u, strlenFn("hello"));
    EXPECT_EQ(nullptr, win::GetProcAddress(libc, "no_such_entry_point_here"));
    EXPECT_EQ(127u, win::GetLastError());  // ERROR_PROC_NOT_FOUND
    EXPECT_TRUE(win::FreeLibrary(libc));
    EXPECT_EQ(nullptr, win::LoadLibraryA("libtavrel-missing-library.so.9"));
    EXPECT_EQ(126u, win::GetLastError());  // ERROR_MOD_NOT_FOUND
    EXPECT_EQ(nullptr, win::GetModuleHandleA("libtavrel-missing-library.so.9"));
}

TEST(MessageBox, HandlerIsReplaceableAndAnswers)
{
    std::vector<std::string> seen;
    win::MessageBoxHandler previous =
        win::SetMessageBoxHandler([&](win::HWND, const char* text, const char* caption, win::UINT) {
            seen.push_back(std::string(caption) + ": " + text);
            return win::IDNO;
        });
    EXPECT_EQ(win::IDNO, win::MessageBoxA(nullptr, "Question?", "Title", win::MB_YESNO));
    EXPECT_EQ(std::vector<std::string>{"Title: Question?"}, seen);
    // The lambda refers to the local vector, so it must not stay installed past this test. The
    // checks below expect the earlier handler to print the text to standard error and answer IDOK.
    win::SetMessageBoxHandler(previous);
    testing::internal::CaptureStderr();
    EXPECT_EQ(win::IDOK, win::MessageBoxA(nullptr, "Plain text", "Caption", win::MB_OK));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Plain text"));
}

}  // namespace
}  // namespace tavrel::test
