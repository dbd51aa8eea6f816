// One run of tavrel-probe: opens the chain the options describe, copies data between the
// connection and the standard streams, puts an unverified certificate to the user, and ends with
// an exit status (ExitStatus.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/Options.h"
#include "cli/Reporter.h"
#include "cli/Streams.h"
#include "cli/Terminal.h"
#include "tavrel/Connection.h"
#include "tavrel/KnownCertificates.h"
#include "tavrel/RunLoop.h"

namespace tavrel::probe {

// The whole program: the command line in, the exit status out.
int Main(int argc, char** argv);

class Probe {
public:
    using Clock = std::chrono::steady_clock;

    explicit Probe(ProbeOptions options, Clock::time_point start = Clock::now());
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    int Run();

private:
    void OnConnected();
    void OnData(std::string_view data);
    void OnClosed(std::error_code code);
    void OnError(const Error& error);

    // The certificate question (ProbeCertificate.cpp).
    void OnCertificate(const CertificateInfo& info, const CertificateAnswer& answer);
    void AskTerminal(const CertificateInfo& info, const CertificateAnswer& answer,
                     bool storeUsable);
    void Decide(const CertificateInfo& info, const CertificateAnswer& answer, bool accept,
                const char* by, std::string refusal = "");

    // Failures in words (ProbeFailure.cpp).
    std::string FailureText(const Error& error) const;
    std::string ProxyRefusalText(const Error& error) const;

    // Ends the run once; a message is reported as the run's failure, at `stage` when given.
    void Finish(int status, const std::string& message = "", std::string_view layer = "connection",
                long long code = 0, std::string_view failureName = "",
                std::optional<Stage> stage = std::nullopt);
    std::optional<Clock::time_point> Deadline() const;

    ProbeOptions m_options;
    Clock::time_point m_start;
    Reporter m_reporter;
    RunLoop m_loop;
    Connection m_connection;
    OutputStream m_output;
    InputPump m_input;
    TerminalQuestion m_terminal;
    KnownCertificates m_known;
    std::optional<CertificateInfo> m_certificate;  // the last one decided
    std::string m_refusal;                         // why it was refused, when it was
    std::uint64_t m_received = 0;
    bool m_finished = false;
    int m_status = 0;
};

}  // namespace tavrel::probe
