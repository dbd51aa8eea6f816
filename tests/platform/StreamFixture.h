// A stream socket under test, selected for every event on a recording window and connected to a
// raw POSIX peer on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include "tests/common/Loop.h"
#include "tests/platform/RawPeer.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {

inline constexpr win::UINT kSelectMsg = win::WM_USER + 42;
inline constexpr long kAllEvents = 0x3F;

class StreamFixture {
public:
    // Connects and waits for FD_CONNECT and FD_WRITE, then forgets them.
    void Open(long events = kAllEvents)
    {
        m_listener = raw::Listen(m_port);
        s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
        ASSERT_EQ(0, win::WSAAsyncSelect(s, wnd.Handle(), kSelectMsg, events));
        win::sockaddr_in a = Loopback(m_port);
        win::connect(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
        peer = raw::Accept(m_listener);
        ASSERT_GE(peer, 0);
        if ((events & win::FD_CONNECT) != 0) {
            ASSERT_TRUE(RunUntil([&] { return wnd.Count(s, win::FD_CONNECT) == 1; }));
        }
        RunUntilIdle(30);
        wnd.Clear();
    }
    void Close()
    {
        if (s != win::INVALID_SOCKET)
            win::closesocket(s);
        if (peer >= 0)
            raw::Close(peer);
        if (m_listener >= 0)
            raw::Close(m_listener);
        s = win::INVALID_SOCKET;
        peer = m_listener = -1;
    }

    RecordingWindow wnd;
    win::SOCKET s = win::INVALID_SOCKET;
    int peer = -1;

private:
    int m_listener = -1;
    unsigned m_port = 0;
};

inline std::string Pattern(std::size_t n)
{
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>('a' + (i * 7) % 26);
    return data;
}

}  // namespace tavrel::test
