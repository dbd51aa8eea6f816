// A loopback listener that never completes another connection: its accept queue is full (nobody
// accepts), so the system drops every further SYN and a connect to it stays pending, as one to
// a blackholed address does. Plain POSIX, no stand-in involved.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/common/PosixLoopback.h"

namespace tavrel::test {

class SilentListener {
public:
    // On 127.0.0.1 or ::1, at the given port (0: one the system picks).
    explicit SilentListener(Loopback where = Loopback::IPv4, std::uint16_t port = 0);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // 0 when the listener could not be made or its queue filled.
    std::uint16_t Port() const { return m_full ? m_port : 0; }
    // Stops being silent: the queue empties, and the next SYN (a client's retransmission) is
    // answered; the connection then waits in the queue.
    void Open();
    // Stops listening: the next SYN is refused.
    void Shut();

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

// A listening socket on 127.0.0.1 or ::1 at the given port; -1 on failure.
int PosixListenAt(Loopback where, std::uint16_t port, int backlog = 4);
// True when a connection waits in the listener's queue within waitMs.
bool PosixConnectionWaits(int listenFd, int waitMs);

}  // namespace tavrel::test
