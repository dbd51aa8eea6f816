// A hidden window that records every message from WM_USER on (and WM_TIMER) that it receives, for
// exact counts in the tests, plus small loopback helpers.
#pragma once

#include "platform/user32.h"
#include "platform/winsock.h"

#include <functional>
#include <vector>

namespace tavrel::test {

struct Received {
    win::UINT message;
    win::WPARAM wParam;
    win::LPARAM lParam;

    win::WORD Event() const { return win::WSAGETSELECTEVENT(lParam); }
    win::WORD Error() const { return win::WSAGETSELECTERROR(lParam); }
};

class RecordingWindow {
public:
    RecordingWindow();
    ~RecordingWindow();
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    win::HWND Handle() const { return m_hWnd; }
    const std::vector<Received>& Messages() const { return m_messages; }
    void Clear() { m_messages.clear(); }
    // Events of one socket in arrival order (FD_* codes).
    std::vector<int> EventsOf(win::SOCKET s) const;
    int Count(win::SOCKET s, long event) const;
    // Runs inside the window procedure after the message is recorded.
    std::function<void(const Received&)> onMessage;

private:
    static win::LRESULT Proc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
    win::HWND m_hWnd = nullptr;
    std::vector<Received> m_messages;
};

// 127.0.0.1 with the given port (host order).
win::sockaddr_in Loopback(unsigned port);
// A listening stream socket on 127.0.0.1 with an ephemeral port; returns the port.
win::SOCKET Listen(unsigned& port);
unsigned PortOf(win::SOCKET s);
// A connected pair made with blocking calls: client and the accepted server side.
void ConnectedPair(win::SOCKET& client, win::SOCKET& server);

}  // namespace tavrel::test
