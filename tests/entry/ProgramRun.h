// Runs a program of the examples (or a consumer built from one) against the test peers: the
// program runs on a thread of its own while the test waits for what the server receives, then
// ends the server so the program sees the close.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/PeerProcess.h"
#include "tests/peers/TlsPeers.h"

namespace tavrel::test {

struct ProgramResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

class ProgramRun {
public:
    explicit ProgramRun(std::vector<std::string> argv, int timeoutMs = 15000)
        : m_thread([this, argv = std::move(argv), timeoutMs] {
              m_result.status = RunProgram(argv, "", &m_result.output, timeoutMs);
          })
    {
    }
    ~ProgramRun() { Wait(); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    const ProgramResult& Wait()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_result;
    }

private:
    ProgramResult m_result;
    std::thread m_thread;
};

// Waits (bounded) until the server has received `text`.
inline bool WaitReceived(const TlsServer& server, const std::string& text, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (server.Received().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The SHA-1 fingerprint as the entry words it ("AB:CD:..."), from the raw bytes.
inline std::string Sha1Text(const std::string& raw)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : raw) {
        if (!text.empty())
            text += ':';
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

}  // namespace tavrel::test
