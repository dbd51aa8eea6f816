// FakeWire: a layer that plays the wire below the layer under test, for what a real peer cannot
// produce (a reply split at any byte, a partial send, a receive error) and for runs without any
// network traffic. Connect never leaves the process; sends are recorded or fail as scripted;
// receives take what the test fed in. The tests, the fuzz targets and the benchmarks share it.
// Header only, without GoogleTest, so a fuzz target or a benchmark may include it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "socket/SocketLayer.h"

namespace tavrel::test {

class FakeWire : public CSocketLayer {
public:
    BOOL Connect(const char* hostName, unsigned int port) override
    {
        ++connectCalls;
        connectHost = hostName ? hostName : "";
        connectPort = port;
        win::WSASetLastError(connectError);
        return FALSE;
    }
    BOOL Connect(const win::SOCKADDR*, int) override
    {
        ++connectCalls;
        win::WSASetLastError(connectError);
        return FALSE;
    }
    int Send(const void* buffer, int length, int) override
    {
        ++sendCalls;
        if (!sendResults.empty()) {
            const int r = sendResults.front();
            sendResults.pop_front();
            if (r < 0) {
                win::WSASetLastError(sendError);
                return win::SOCKET_ERROR;
            }
            if (r < length)
                length = r;
        }
        if (recordSent)
            sent.append(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
        return length;
    }
    int Receive(void* buffer, int length, int) override
    {
        ++receiveCalls;
        if (!readsAllowed || length <= 0)
            ++badReads;
        if (receiveError != 0) {
            win::WSASetLastError(receiveError);
            return win::SOCKET_ERROR;
        }
        if (m_at == m_in.size()) {
            if (closed)
                return 0;
            win::WSASetLastError(win::WSAEWOULDBLOCK);
            return win::SOCKET_ERROR;
        }
        const std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)), UnreadSize());
        std::memcpy(buffer, m_in.data() + m_at, n);
        if (recordReads) {
            consumed.append(m_in, m_at, n);
            readSizes.push_back(n);
        }
        m_at += n;
        return static_cast<int>(n);
    }
    BOOL GetPeerName(win::SOCKADDR* address, int* addressLength) override
    {
        if (peerNameFails || !address || !addressLength || *addressLength < 16) {
            win::WSASetLastError(win::WSAENOTCONN);
            return FALSE;
        }
        win::SOCKADDR_IN in{};
        in.sin_family = win::AF_INET;
        in.sin_port = win::htons(1080);
        in.sin_addr.s_addr = peerAddress;
        std::memcpy(address, &in, sizeof in);
        *addressLength = sizeof in;
        return TRUE;
    }
    BOOL GetPeerName(std::string& text, unsigned int& port) override
    {
        if (peerNameFails)
            return FALSE;
        text = "127.0.0.9";
        port = 1080;
        return TRUE;
    }

    // Bytes from the peer arrive behind what is still unread.
    void Feed(std::string_view bytes)
    {
        if (m_at == m_in.size()) {
            m_in.clear();
            m_at = 0;
        }
        m_in.append(bytes);
    }
    // Starts over with these bytes, as if nothing had been read yet.
    void Replay(std::string bytes)
    {
        m_in = std::move(bytes);
        m_at = 0;
    }
    std::string Unread() const { return m_in.substr(m_at); }
    std::size_t UnreadSize() const { return m_in.size() - m_at; }

    int connectError = win::WSAEWOULDBLOCK;
    int connectCalls = 0;
    std::string connectHost;
    unsigned int connectPort = 0;

    std::deque<int> sendResults;  // per send: -1 fails with sendError, n accepts at most n bytes
    int sendError = win::WSAENOBUFS;
    int sendCalls = 0;
    bool recordSent = true;
    std::string sent;

    bool closed = false;  // once everything is read, reads return 0
    int receiveError = 0;
    int receiveCalls = 0;
    bool readsAllowed = true;  // a read while false (or of no bytes) counts as bad
    int badReads = 0;
    bool recordReads = true;
    std::string consumed;                // every byte read, in order
    std::vector<std::size_t> readSizes;  // what each read returned

    bool peerNameFails = false;
    std::uint32_t peerAddress = 0x0900007Fu;  // 127.0.0.9 in network byte order

private:
    std::string m_in;
    std::size_t m_at = 0;
};

}  // namespace tavrel::test
