// GreetingServer: an in-process destination for tunnel tests. It listens on an ephemeral
// 127.0.0.1 (or ::1) port on its own thread, accepts any number of connections, sends each one its
// greeting at once and then either closes or echoes what it receives.
//
//     GreetingServer target("220 hello\r\n");             // greet and close
//     GreetingServer echo("220 hello\r\n", GreetingServer::Mode::Echo);
//     ... connect through a proxy to 127.0.0.1:target.Port() and read "220 hello\r\n"
//
// Kept free of the platform stand-in headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/PosixLoopback.h"

namespace tavrel::test {

inline constexpr const char* kGreeting = "220 hello\r\n";
inline constexpr const char* kForbiddenGreeting = "220 forbidden-target\r\n";

class GreetingServer {
public:
    enum class Mode { GreetAndClose, Echo };

    explicit GreetingServer(std::string greeting = kGreeting, Mode mode = Mode::GreetAndClose,
                            Loopback where = Loopback::IPv4);
    ~GreetingServer();
    GreetingServer(const GreetingServer&) = delete;
    GreetingServer& operator=(const GreetingServer&) = delete;

    // Host byte order; 0 when the server could not listen.
    std::uint16_t Port() const { return m_port; }
    // Connections accepted so far.
    int Connections() const { return m_connections.load(); }
    // Everything received on all connections (Echo mode), in arrival order.
    std::string Received() const;

private:
    void Run();
    void Serve(std::vector<int>& clients, std::size_t index);

    std::string m_greeting;
    Mode m_mode;
    int m_listenFd = -1;
    WakePipe m_wake;
    std::uint16_t m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

}  // namespace tavrel::test
