/*
 * Records the messages a hidden window receives, so that tests can count socket events and check
 * their order, and makes loopback sockets through the win layer. The window's user data points
 * back to its object, which is how the static procedure finds where to store a message before
 * passing it to onMessage. Socket messages carry the socket in wParam, and the queries filter on
 * that.
 */
#include "tests/platform/RecordingWindow.h"

#include <gtest/gtest.h>

namespace tavrel::test {
namespace {
constexpr const char* kClass = "Tavrel Platform Test Window";
}

RecordingWindow::RecordingWindow()
{
    win::WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &RecordingWindow::Proc;
    wc.lpszClassName = kClass;
    win::RegisterClassExA(&wc);  // fails quietly after the first time
    m_hWnd =
        win::CreateWindowExA(0, kClass, kClass, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Messages sent while the window is being created come before this line, so Proc finds no
    // object and uses the default handling. The stored address also means the object must stay
    // where it is.
    win::SetWindowLongPtrA(m_hWnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
}

RecordingWindow::~RecordingWindow()
{
    if (m_hWnd != nullptr)
        win::DestroyWindow(m_hWnd);
}

win::LRESULT RecordingWindow::Proc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l)
{
    auto* self = reinterpret_cast<RecordingWindow*>(win::GetWindowLongPtrA(h, win::GWLP_USERDATA));
    // System messages below WM_USER are not recorded, except WM_TIMER.
    if (self == nullptr || (m < win::WM_USER && m != win::WM_TIMER))
        return win::DefWindowProcA(h, m, w, l);
    // Stored before the callback, so a Count made inside onMessage includes the current message.
    self->m_messages.push_back(Received{m, w, l});
    if (self->onMessage)
        self->onMessage(self->m_messages.back());
    return 0;
}

std::vector<int> RecordingWindow::EventsOf(win::SOCKET s) const
{
    std::vector<int> events;
    for (const Received& r : m_messages) {
        if (r.wParam == s)
            events.push_back(r.Event());
    }
    return events;
}

int RecordingWindow::Count(win::SOCKET s, long event) const
{
    int n = 0;
    for (const Received& r : m_messages) {
        if (r.wParam == s && r.Event() == event)
            ++n;
    }
    return n;
}

win::sockaddr_in Loopback(unsigned port)
{
    win::sockaddr_in a{};
    a.sin_family = win::AF_INET;
    a.sin_port = win::htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
    return a;
}

unsigned PortOf(win::SOCKET s)
{
    win::sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(0, win::getsockname(s, reinterpret_cast<win::sockaddr*>(&a), &len));
    return win::ntohs(a.sin_port);
}

win::SOCKET Listen(unsigned& port)
{
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    EXPECT_NE(win::INVALID_SOCKET, s);
    // Port 0 lets the system choose a free port, which PortOf reads back after the bind.
    win::sockaddr_in a = Loopback(0);
    EXPECT_EQ(0, win::bind(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, win::listen(s, 16));
    port = PortOf(s);
    return s;
}

void ConnectedPair(win::SOCKET& client, win::SOCKET& server)
{
    unsigned port = 0;
    win::SOCKET listener = Listen(port);
    client = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    win::sockaddr_in a = Loopback(port);
    // The listener's backlog completes the connection before accept is called, so one thread can
    // make both ends.
    ASSERT_EQ(0, win::connect(client, reinterpret_cast<win::sockaddr*>(&a), sizeof a));
    server = win::accept(listener, nullptr, nullptr);
    ASSERT_NE(win::INVALID_SOCKET, server);
    // The accepted socket is independent of the listener and stays open.
    win::closesocket(listener);
}

}  // namespace tavrel::test
