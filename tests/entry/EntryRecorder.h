// A tavrel::Connection with every callback recorded in order, for the entry's tests.
//
//     EntryRecorder r;
//     r.connection.Open(chain);
//     ASSERT_TRUE(r.RunToEnd());             // until onError or onClosed, bounded
//     EXPECT_EQ(r.Events(), (Events{"connected", "data", "closed 0"}));
//
// Status lines are kept apart (Lines()); Events() holds the other callbacks, one word each
// ("certificate", "connected", "data", "drained", "closed <code>", "error <failure> <code>").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavrel/Connection.h"
#include "tavrel/RunLoop.h"
#include "tests/common/Loop.h"

namespace tavrel::test {

using Events = std::vector<std::string>;

inline const char* FailureWord(Failure f)
{
    switch (f) {
        case Failure::InvalidChain:
            return "InvalidChain";
        case Failure::ProxyNotResolved:
            return "ProxyNotResolved";
        case Failure::HostNotResolved:
            return "HostNotResolved";
        case Failure::ConnectFailed:
            return "ConnectFailed";
        case Failure::TimedOut:
            return "TimedOut";
        case Failure::ProxyRefused:
            return "ProxyRefused";
        case Failure::TlsFailed:
            return "TlsFailed";
        case Failure::CertificateRejected:
            return "CertificateRejected";
    }
    return "?";
}

class EntryRecorder {
public:
    // How the certificate question is answered.
    enum class Answer { AcceptNow, RejectNow, AcceptLater, RejectLater, Drop, Keep };

    EntryRecorder()
    {
        connection.onStatus = [this](const StatusEvent& e) {
            lines.push_back(e.text);
            statusEvents.push_back(e);
            if (hook.status)
                hook.status(e);
        };
        connection.onConnected = [this] {
            events.push_back("connected");
            if (hook.connected)
                hook.connected();
        };
        connection.onData = [this](std::string_view data) {
            if (events.empty() || events.back() != "data")
                events.push_back("data");
            received.append(data);
            if (hook.data)
                hook.data(data);
        };
        connection.onDrained = [this] { ++drained; };
        connection.onClosed = [this](std::error_code code) {
            events.push_back("closed " + std::to_string(code.value()));
            ended = true;
            if (hook.closed)
                hook.closed(code);
        };
        connection.onCertificate = [this](const CertificateInfo& info, CertificateAnswer a) {
            events.push_back("certificate");
            certificate = info;
            Reply(a);
            if (hook.certificate)
                hook.certificate(info, a);
        };
        connection.onError = [this](const Error& e) {
            events.push_back(std::string("error ") + FailureWord(e.failure) + " " +
                             std::to_string(e.code.value()));
            error = e;
            ended = true;
            if (hook.error)
                hook.error(e);
        };
    }

    // Pumps until onError or onClosed (bounded), then until the queue stays quiet, so counts
    // can be asserted exactly.
    bool RunToEnd(int timeoutMs = 5000)
    {
        const bool done = RunUntil([this] { return ended; }, timeoutMs);
        RunUntilIdle(50, 2000);
        return done;
    }

    Connection connection;
    Answer answer = Answer::AcceptNow;
    int laterMs = 50;
    // Extra actions after recording, e.g. destroying the connection.
    struct {
        std::function<void(const StatusEvent&)> status;
        std::function<void()> connected;
        std::function<void(std::string_view)> data;
        std::function<void(std::error_code)> closed;
        std::function<void(const CertificateInfo&, CertificateAnswer)> certificate;
        std::function<void(const Error&)> error;
    } hook;

    std::vector<std::string> events;
    std::vector<std::string> lines;
    std::vector<StatusEvent> statusEvents;
    std::string received;
    CertificateInfo certificate;
    Error error;
    int drained = 0;
    bool ended = false;
    std::vector<CertificateAnswer> kept;

private:
    void Reply(CertificateAnswer a)
    {
        switch (answer) {
            case Answer::AcceptNow:
                a.Accept();
                break;
            case Answer::RejectNow:
                a.Reject();
                break;
            case Answer::AcceptLater:
            case Answer::RejectLater:
                later.Post(a, answer == Answer::AcceptLater, laterMs);
                break;
            case Answer::Drop:
                break;
            case Answer::Keep:
                kept.push_back(a);
                break;
        }
    }

    // Answers from another thread after a while, as a dialog would from its own loop.
    struct Later {
        void Post(CertificateAnswer a, bool accept, int ms)
        {
            threads.emplace_back([a, accept, ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                accept ? a.Accept() : a.Reject();
            });
        }
        ~Later()
        {
            for (std::thread& t : threads)
                t.join();
        }
        std::vector<std::thread> threads;
    } later;
};

// True when `wanted` appears in `lines` in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted)
{
    std::size_t next = 0;
    for (const std::string& line : lines) {
        if (next < wanted.size() && line == wanted[next])
            ++next;
    }
    return next == wanted.size();
}

inline std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace tavrel::test
