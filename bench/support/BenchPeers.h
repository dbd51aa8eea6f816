// The benchmarks' in-process peers, each on its own thread on an ephemeral 127.0.0.1 port,
// serving one connection after another (the clients connect one at a time). The library's client
// and the raw one meet the same peer, so their ratio compares the clients alone; the peers' own
// calls are on their threads and never in the client's count.
//
// Kept free of the platform stand-in headers and of POSIX ones.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::bench {

inline constexpr char kGreeting[] = "220 tavrel bench ready\r\n";
inline constexpr int kGreetingLength = sizeof kGreeting - 1;

// Accepts connections one at a time and hands each to `serve`, which returns when it is done
// with it; the descriptor is closed afterwards. The destructor stops the loop (a blocked
// accept or serve is woken by shutting its socket down) and joins the thread.
class SerialServer {
public:
    explicit SerialServer(std::function<void(int fd)> serve);
    ~SerialServer();
    SerialServer(const SerialServer&) = delete;
    SerialServer& operator=(const SerialServer&) = delete;

    unsigned Port() const { return m_port; }

private:
    void Run();

    std::function<void(int)> m_serve;
    int m_listenFd = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_current{-1};
    std::thread m_thread;
};

// Sends kGreeting at once and shuts its sending side, then waits for the client to close.
class GreetingPeer {
public:
    GreetingPeer();
    unsigned Port() const { return m_server.Port(); }

private:
    SerialServer m_server;
};

// Sends back whatever it receives, at once.
class EchoPeer {
public:
    EchoPeer();
    unsigned Port() const { return m_server.Port(); }

private:
    SerialServer m_server;
};

// Sends blocks of `blockSize` bytes as fast as the client takes them, until it goes.
class BlastPeer {
public:
    explicit BlastPeer(int blockSize);
    unsigned Port() const { return m_server.Port(); }

private:
    SerialServer m_server;
};

// A minimal proxy for one kind of handshake: SOCKS5 without authentication (RFC 1928, CONNECT
// to an IPv4 address, given as such or as dotted text) or HTTP CONNECT to "a.b.c.d:port". It
// grants only destinations on 127.0.0.0/8, connects there, then relays both ways until the
// client closes (the destination's end of input is passed on).
class RelayPeer {
public:
    enum class Kind { Socks5, HttpConnect };

    explicit RelayPeer(Kind kind);
    unsigned Port() const { return m_server.Port(); }

private:
    SerialServer m_server;
};

// Accepts any number of connections and holds them open, reading and writing nothing, until it
// is destroyed.
class HoldingPeer {
public:
    HoldingPeer();
    ~HoldingPeer();
    HoldingPeer(const HoldingPeer&) = delete;
    HoldingPeer& operator=(const HoldingPeer&) = delete;

    unsigned Port() const { return m_port; }
    int Held() const;

private:
    int m_listenFd = -1;
    unsigned m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<int> m_held;
    std::thread m_thread;
};

// The HTTP CONNECT request for 127.0.0.1:port, as the raw client sends it.
std::string HttpConnectRequest(unsigned port);
inline constexpr char kHttpGranted[] = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace tavrel::bench
