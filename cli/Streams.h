// The probe's data streams: the connection's bytes to standard output, and with -i standard input
// to the connection. Both wait for the slower side instead of buffering: the connection is not
// read while standard output has no room, and standard input is not read while the connection
// still holds what it was given.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "tavrel/Connection.h"
#include "tavrel/RunLoop.h"

namespace tavrel::probe {

class OutputStream {
public:
    using Clock = std::chrono::steady_clock;

    explicit OutputStream(int fd = 1) : m_fd(fd) {}

    // Writes every byte, waiting for room up to the deadline (none when not given). False when
    // the descriptor failed (Errno()) or the deadline passed first (TimedOut()).
    bool Write(std::string_view data, std::optional<Clock::time_point> deadline);
    bool TimedOut() const { return m_timedOut; }
    int Errno() const { return m_errno; }

private:
    bool WaitForRoom(std::optional<Clock::time_point> deadline);
    std::size_t Room() const;

    enum class Kind { Unknown, File, Pipe, Other };
    int m_fd;
    Kind m_kind = Kind::Unknown;  // known from the first write
    bool m_timedOut = false;
    int m_errno = 0;
};

class InputPump {
public:
    // The connection holds at most about this much of standard input before reading pauses.
    static constexpr std::size_t kMaxPending = 256 * 1024;
    static constexpr std::size_t kChunk = 64 * 1024;

    InputPump(RunLoop& loop, Connection& connection, int fd = 0);
    ~InputPump();
    InputPump(const InputPump&) = delete;
    InputPump& operator=(const InputPump&) = delete;

    // At the end of standard input the connection's sending side is shut down, unless this is
    // false (TLS, whose layer stops receiving once it has sent its close alert).
    bool shutDownAtEnd = true;
    // Called once standard input has ended or failed.
    std::function<void()> onEnd;
    std::function<void(int error)> onError;

    // Starts reading (once connected).
    void Start();
    // The connection has handed on what it was given: reading goes on if it had paused.
    void OnDrained();
    bool Ended() const { return m_ended; }

private:
    void OnReadable();
    void Watch(bool on);

    RunLoop& m_loop;
    Connection& m_connection;
    int m_fd;
    bool m_watching = false;
    bool m_ended = false;
};

}  // namespace tavrel::probe
