#include "tests/common/ScriptedPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

const char* KindName(ScriptedPeer::Kind kind)
{
    switch (kind) {
        case ScriptedPeer::Kind::Expect:
            return "Expect";
        case ScriptedPeer::Kind::ExpectAny:
            return "ExpectAny";
        case ScriptedPeer::Kind::ExpectEof:
            return "ExpectEof";
        case ScriptedPeer::Kind::Send:
            return "Send";
        case ScriptedPeer::Kind::Pause:
            return "Pause";
        case ScriptedPeer::Kind::Stall:
            return "Stall";
        case ScriptedPeer::Kind::Close:
            return "Close";
        case ScriptedPeer::Kind::Reset:
            return "Reset";
    }
    return "?";
}

}  // namespace

ScriptedPeer::Step ScriptedPeer::Expect(std::string bytes)
{
    return Step{Kind::Expect, std::move(bytes), {}, 0, 0};
}
ScriptedPeer::Step ScriptedPeer::ExpectAny(std::size_t n)
{
    return Step{Kind::ExpectAny, {}, {}, n, 0};
}
ScriptedPeer::Step ScriptedPeer::ExpectEof()
{
    return Step{Kind::ExpectEof, {}, {}, 0, 0};
}
ScriptedPeer::Step ScriptedPeer::Send(std::string bytes)
{
    return Step{Kind::Send, std::move(bytes), {}, 0, 0};
}
ScriptedPeer::Step ScriptedPeer::SendInPieces(std::string bytes, std::vector<std::size_t> sizes,
                                              int gapMs)
{
    return Step{Kind::Send, std::move(bytes), std::move(sizes), 0, gapMs};
}
ScriptedPeer::Step ScriptedPeer::SendEvery(std::string bytes, std::size_t k, int gapMs)
{
    return SendInPieces(std::move(bytes), {k == 0 ? 1 : k}, gapMs);
}
ScriptedPeer::Step ScriptedPeer::Pause(int ms)
{
    return Step{Kind::Pause, {}, {}, 0, ms};
}
ScriptedPeer::Step ScriptedPeer::Stall()
{
    return Step{Kind::Stall, {}, {}, 0, 0};
}
ScriptedPeer::Step ScriptedPeer::Close()
{
    return Step{Kind::Close, {}, {}, 0, 0};
}
ScriptedPeer::Step ScriptedPeer::Reset()
{
    return Step{Kind::Reset, {}, {}, 0, 0};
}

std::string ScriptedPeer::Hex(const std::string& bytes)
{
    std::string hex;
    std::string text;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        hex += buf;
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    return hex + "|" + text + "|";
}

ScriptedPeer::ScriptedPeer(std::vector<Step> steps, int stepTimeoutMs, int acceptTimeoutMs,
                           Loopback where)
    : m_steps(std::move(steps)), m_stepTimeoutMs(stepTimeoutMs), m_acceptTimeoutMs(acceptTimeoutMs)
{
    if (!m_wake.Open()) {
        ADD_FAILURE() << "ScriptedPeer: pipe2: " << std::strerror(errno);
        return;
    }
    m_listenFd = PosixListen(4, m_port, where);
    if (m_listenFd < 0) {
        ADD_FAILURE() << "ScriptedPeer: cannot listen on the loopback address: "
                      << std::strerror(errno);
        return;
    }
    m_thread = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer()
{
    m_stop = true;
    m_wake.Wake();
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_connFd, m_listenFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string ScriptedPeer::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void ScriptedPeer::Fail(const std::string& what)
{
    m_failed = true;
    ADD_FAILURE() << "ScriptedPeer on port " << m_port << ": " << what;
}

bool ScriptedPeer::WaitReadable(int fd, int timeoutMs)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {m_wake.ReadEnd(), POLLIN, 0}};
    const int n = ::poll(p, 2, timeoutMs);
    if (n <= 0 || m_stop)
        return false;
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool ScriptedPeer::AcceptClient()
{
    if (!WaitReadable(m_listenFd, m_acceptTimeoutMs)) {
        if (!m_stop)
            Fail("no client connected within " + std::to_string(m_acceptTimeoutMs) + " ms");
        return false;
    }
    m_connFd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (m_connFd < 0) {
        Fail(std::string("accept: ") + std::strerror(errno));
        return false;
    }
    const int one = 1;
    ::setsockopt(m_connFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_accepted = true;
    return true;
}

bool ScriptedPeer::ReadUntil(std::size_t want, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_received.size() - m_cursor >= want)
                return true;
        }
        if (m_eof || m_stop)
            return false;
        if (!WaitReadable(m_connFd, MsLeft(deadline)))
            return false;
        char buf[4096];
        const ssize_t n = ::recv(m_connFd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            m_eof = true;  // a reset counts as the end of the stream too
            m_clientClosed = true;
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(buf, static_cast<std::size_t>(n));
    }
}

bool ScriptedPeer::SendAll(const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(m_connFd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(std::string("send: ") + std::strerror(errno));
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void ScriptedPeer::CloseConnection(bool reset)
{
    if (m_connFd < 0)
        return;
    if (reset) {
        const linger l{1, 0};
        ::setsockopt(m_connFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(m_connFd);
    m_connFd = -1;
}

bool ScriptedPeer::RunStep(std::size_t index, const Step& step)
{
    const std::string where = "step " + std::to_string(index) + " " + KindName(step.kind);
    switch (step.kind) {
        case Kind::Expect:
        case Kind::ExpectAny: {
            const std::size_t want = step.kind == Kind::Expect ? step.bytes.size() : step.count;
            const bool complete = ReadUntil(want, m_stepTimeoutMs);
            std::string got;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                got = m_received.substr(m_cursor, want);
                m_cursor += got.size();
            }
            if (m_stop)
                return false;
            if (!complete) {
                Fail(where + ": " + (m_eof ? "client closed" : "timed out") + " after " +
                     std::to_string(got.size()) + " of " + std::to_string(want) + " bytes: " +
                     Hex(got) + (step.kind == Kind::Expect ? " want " + Hex(step.bytes) : ""));
                return false;
            }
            if (step.kind == Kind::Expect && got != step.bytes) {
                Fail(where + ": got  " + Hex(got) + "\n  want " + Hex(step.bytes));
                return false;
            }
            return true;
        }
        case Kind::ExpectEof: {
            ReadUntil(static_cast<std::size_t>(-1) / 2, m_stepTimeoutMs);
            if (m_stop)
                return false;
            if (!m_eof) {
                Fail(where + ": the client did not close within " +
                     std::to_string(m_stepTimeoutMs) + " ms");
                return false;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_received.size() > m_cursor) {
                m_failed = true;
                ADD_FAILURE() << "ScriptedPeer on port " << m_port << ": " << where
                              << ": unexpected bytes before close: "
                              << Hex(m_received.substr(m_cursor));
                return false;
            }
            return true;
        }
        case Kind::Send: {
            if (step.sizes.empty())
                return SendAll(step.bytes.data(), step.bytes.size());
            std::size_t offset = 0;
            for (std::size_t i = 0; offset < step.bytes.size(); ++i) {
                if (i > 0 && step.ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
                if (m_stop)
                    return false;
                std::size_t size = step.sizes[i < step.sizes.size() ? i : step.sizes.size() - 1];
                if (size == 0)
                    size = 1;
                if (size > step.bytes.size() - offset)
                    size = step.bytes.size() - offset;
                if (!SendAll(step.bytes.data() + offset, size))
                    return false;
                offset += size;
            }
            return true;
        }
        case Kind::Pause: {
            pollfd p{m_wake.ReadEnd(), POLLIN, 0};
            ::poll(&p, 1, step.ms);
            return !m_stop;
        }
        case Kind::Stall:
            Drain();
            return false;  // nothing may follow a stall
        case Kind::Close:
        case Kind::Reset:
            CloseConnection(step.kind == Kind::Reset);
            return true;
    }
    return false;
}

// Collects whatever the client still sends, until it closes or the peer is stopped.
void ScriptedPeer::Drain()
{
    while (m_connFd >= 0 && !m_eof && !m_stop) {
        ReadUntil(static_cast<std::size_t>(-1) / 2, 1000);
    }
}

void ScriptedPeer::Run()
{
    if (!AcceptClient()) {
        m_scriptDone = true;
        return;
    }
    bool ok = true;
    for (std::size_t i = 0; i < m_steps.size() && ok; ++i) {
        if (m_steps[i].kind == Kind::Stall)
            m_scriptDone = true;  // a stall is the script's end
        ok = RunStep(i, m_steps[i]);
        if (!ok)
            break;
    }
    m_scriptDone = true;
    if (ok)
        Drain();
}

}  // namespace tavrel::test
