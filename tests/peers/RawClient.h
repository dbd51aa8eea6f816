// RawClient: a blocking TCP client for tests that talk to peers by hand (POSIX sockets, no
// Tavrel code). Every read is bounded in time. Kept free of the platform stand-in headers and
// of the POSIX socket headers, so any test may include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrel::test {

class RawClient {
public:
    // Connects at once (blocking) to address:port, both in host byte order.
    explicit RawClient(std::uint16_t port, std::uint32_t address = 0x7F000001u);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    // Sends every byte; false on error.
    bool Send(const std::string& bytes);
    // Reads exactly n bytes, or less on EOF, error or time-out.
    std::string Read(std::size_t n, int timeoutMs = 5000);
    // Reads up to the end of an HTTP header, one byte at a time (nothing of what follows).
    std::string ReadHeader(int timeoutMs = 5000);
    // The peer closed (or reset) the connection during a read.
    bool Eof() const { return m_eof; }
    // errno of the read that ended the stream (0 for an orderly close).
    int LastErrno() const { return m_lastErrno; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
    int m_lastErrno = 0;
};

}  // namespace tavrel::test
