// ScriptedPeer: a TCP peer for tests that plays a fixed script on 127.0.0.1 (or ::1).
//
// It listens on an ephemeral loopback port on its own thread, accepts ONE connection and runs
// the steps in order. Every wait is bounded (stepTimeoutMs per step, acceptTimeoutMs for the
// connection); a mismatch or a time-out fails the running test with ADD_FAILURE (hex dumps of
// what was wanted and what came) and ends the script. After the last step the peer keeps
// reading (everything lands in Received()) until the client closes or the peer is destroyed.
//
//     using P = tavrel::test::ScriptedPeer;
//     P peer({P::Expect("\x05\x01\x00"s), P::SendInPieces("\x05\x00"s, {1, 1}), P::Stall()});
//     socket.Connect("127.0.0.1", peer.Port());
//     RunUntil([&] { return peer.ScriptDone(); });
//
// The destructor stops the thread (a stalled script ends there) and joins it.
// This header includes no platform stand-in header, so tests may include it anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/PosixLoopback.h"

namespace tavrel::test {

class ScriptedPeer {
public:
    enum class Kind { Expect, ExpectAny, ExpectEof, Send, Pause, Stall, Close, Reset };
    struct Step {
        Kind kind;
        std::string bytes;               // Expect, Send
        std::vector<std::size_t> sizes;  // Send in pieces (sizes repeat the last one)
        std::size_t count = 0;           // ExpectAny
        int ms = 0;                      // Pause; also the gap between pieces
    };

    // Waits for exactly these bytes next in the stream.
    static Step Expect(std::string bytes);
    // Takes the next n bytes, whatever they are.
    static Step ExpectAny(std::size_t n);
    // Waits until the client closes its side; bytes that arrive before are kept but fail.
    static Step ExpectEof();
    // Sends the bytes in one call.
    static Step Send(std::string bytes);
    // Sends the bytes as separate TCP segments of the given sizes (the last size repeats),
    // with gapMs between them so the receiver sees each piece on its own.
    static Step SendInPieces(std::string bytes, std::vector<std::size_t> sizes, int gapMs = 20);
    // The same with pieces of every k bytes.
    static Step SendEvery(std::string bytes, std::size_t k, int gapMs = 20);
    static Step Pause(int ms);
    // Keeps the connection open and says nothing until the peer is destroyed (or the client
    // closes); arriving bytes are still collected.
    static Step Stall();
    // Orderly close (FIN).
    static Step Close();
    // Abortive close: SO_LINGER 0, so the client sees a reset.
    static Step Reset();

    explicit ScriptedPeer(std::vector<Step> steps, int stepTimeoutMs = 5000,
                          int acceptTimeoutMs = 10000, Loopback where = Loopback::IPv4);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Host byte order.
    std::uint16_t Port() const { return m_port; }
    // A client connection was accepted.
    bool Accepted() const { return m_accepted.load(); }
    // Every step ran (successfully or not; see Failed()).
    bool ScriptDone() const { return m_scriptDone.load(); }
    // A step failed (mismatch, time-out, send error).
    bool Failed() const { return m_failed.load(); }
    // The client closed its side (EOF seen by the peer).
    bool ClientClosed() const { return m_clientClosed.load(); }
    // Every byte received from the client so far.
    std::string Received() const;

    // Hex dump for failure messages: "05 01 00 |...|".
    static std::string Hex(const std::string& bytes);

private:
    void Run();
    bool RunStep(std::size_t index, const Step& step);
    bool AcceptClient();
    // Reads into m_received until it holds `want` bytes past m_cursor, EOF, stop or deadline.
    bool ReadUntil(std::size_t want, int timeoutMs);
    bool SendAll(const char* data, std::size_t length);
    void Drain();
    bool WaitReadable(int fd, int timeoutMs);
    void Fail(const std::string& what);
    void CloseConnection(bool reset);

    std::vector<Step> m_steps;
    int m_stepTimeoutMs;
    int m_acceptTimeoutMs;
    int m_listenFd = -1;
    int m_connFd = -1;
    WakePipe m_wake;
    std::uint16_t m_port = 0;
    std::size_t m_cursor = 0;  // bytes of m_received consumed by Expect steps
    bool m_eof = false;
    mutable std::mutex m_mutex;
    std::string m_received;
    std::atomic<bool> m_accepted{false};
    std::atomic<bool> m_scriptDone{false};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_clientClosed{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace tavrel::test
