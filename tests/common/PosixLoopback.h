// Plain POSIX calls for the peers and raw ends of tests, so they do not go through the code
// under test. On 127.0.0.1 (or ::1 where asked), ports in host order, blocking.
// This header includes no platform stand-in header (nor any POSIX one), so tests may include it
// anywhere.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::test {

enum class Loopback { IPv4, IPv6 };  // 127.0.0.1 or ::1

// A listening socket on an ephemeral port, its port written to `port`; -1 on failure, with
// errno telling why.
int PosixListen(int backlog, std::uint16_t& port, Loopback where = Loopback::IPv4);
// Blocking connect to the loopback address, -1 on failure.
int PosixConnect(std::uint16_t port, Loopback where = Loopback::IPv4);
bool PosixSendAll(int fd, const std::string& bytes);
void PosixReset(int fd);  // SO_LINGER 0, then close: the other side sees a reset

// A self-pipe that wakes a peer thread blocked in poll: the thread polls ReadEnd() beside its
// sockets, the owner sets its stop flag and then calls Wake(). Both ends close on destruction.
class WakePipe {
public:
    WakePipe() = default;
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool Open();  // false with errno set when the pipe cannot be made
    int ReadEnd() const { return m_fds[0]; }
    void Wake();

private:
    int m_fds[2] = {-1, -1};
};

}  // namespace tavrel::test
