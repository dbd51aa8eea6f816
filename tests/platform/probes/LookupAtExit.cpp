// Exits while an asynchronous look-up is under way on the worker: the process must wait for the
// worker (it prints "resolved" before the process ends) and leave nothing behind.
#include "platform/user32.h"
#include "platform/winsock.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace {

win::LRESULT Proc(win::HWND, win::UINT, win::WPARAM, win::LPARAM)
{
    return 0;
}

alignas(8) char g_buffer[win::MAXGETHOSTSTRUCT];

}  // namespace

int main()
{
    std::promise<void> started;
    std::future<void> inHook = started.get_future();
    win::SetResolverHook([&started](const std::string&, std::vector<std::uint32_t>& addrs) {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        std::puts("resolved");
        std::fflush(stdout);
        return 0;
    });
    win::WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Proc;
    wc.lpszClassName = "Lookup At Exit";
    win::RegisterClassExA(&wc);
    const win::HWND wnd = win::CreateWindowExA(0, "Lookup At Exit", "", 0, 0, 0, 0, 0, nullptr,
                                               nullptr, nullptr, nullptr);
    if (win::WSAAsyncGetHostByName(wnd, win::WM_USER, "slow.test", g_buffer, sizeof g_buffer) ==
        nullptr) {
        return 2;
    }
    if (inHook.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return 3;
    std::puts("exiting");
    std::fflush(stdout);
    return 0;
}
