// A loopback listener that never completes another connection: its accept queue is full (nobody
// accepts), so the system drops every further SYN and a connect to it stays pending, as one to
// a blackholed address does. Plain POSIX, no stand-in involved.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel::test {

class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // 127.0.0.1; 0 when the queue could not be filled.
    std::uint16_t Port() const { return m_full ? m_port : 0; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

}  // namespace tavrel::test
