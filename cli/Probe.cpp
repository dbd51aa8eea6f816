/*
 * Drives one connection from the command line to the exit status. Main parses the arguments, asks
 * for a proxy password if one is needed, and hands the options to a Probe. Run opens the chain and
 * stays in the run loop, where callbacks from the connection and from standard input do the work:
 * received data goes to standard output, and a close, an error or a completed first block leads to
 * Finish. Finish keeps the first outcome and stops the loop, after which Run closes the connection
 * and returns the status.
 */
#include "cli/Probe.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "cli/ExitStatus.h"
#include "cli/Help.h"
#include "cli/TextEscape.h"

namespace tavrel::probe {

namespace {

// What the desktop client reads for its one reply: the first block is at most this long.
constexpr std::size_t kFirstBlockLimit = 4096;

std::string Milliseconds(std::chrono::milliseconds ms)
{
    return std::to_string(ms.count()) + " ms";
}

}  // namespace

// Members are built in the order the class declares them, so m_options is filled before m_reporter
// reads it, and m_loop and m_connection exist before m_input refers to them. The callbacks hold
// this, so the object must stay where it is; the class forbids copying for that reason as well.
Probe::Probe(ProbeOptions options, Clock::time_point start)
    : m_options(std::move(options)),
      m_start(start),
      m_reporter(m_options.verbose, m_options.json, start),
      m_input(m_loop, m_connection)
{
    m_connection.onStatus = [this](const StatusEvent& event) { m_reporter.Status(event); };
    m_connection.onConnected = [this] { OnConnected(); };
    m_connection.onData = [this](std::string_view data) { OnData(data); };
    m_connection.onDrained = [this] { m_input.OnDrained(); };
    m_connection.onClosed = [this](std::error_code code) { OnClosed(code); };
    m_connection.onError = [this](const Error& error) { OnError(error); };
    m_connection.onCertificate = [this](const CertificateInfo& info, CertificateAnswer answer) {
        OnCertificate(info, answer);
    };
    // A TLS session cannot receive after its close alert: the server ends the run instead.
    m_input.shutDownAtEnd = !m_options.chain.tls.enabled;
    m_input.onEnd = [this] {
        m_reporter.Event("input-closed", m_connection.GetStage(), "connection", 0,
                         m_input.shutDownAtEnd ? "standard input ended: sending side shut down"
                                               : "standard input ended");
    };
    m_input.onError = [this](int error) {
        Finish(kExitReadError, std::string("cannot read standard input: ") + std::strerror(error));
    };
}

// Empty when no limit is set. The time counts from m_start, which by default is when the Probe is
// built, so in Main the wait for a proxy password is not charged to --max-time.
std::optional<Probe::Clock::time_point> Probe::Deadline() const
{
    if (m_options.maxTime.count() <= 0)
        return std::nullopt;
    return m_start + m_options.maxTime;
}

int Probe::Run()
{
    m_connection.Open(m_options.chain);
    bool stopped = true;
    if (const std::optional<Clock::time_point> deadline = Deadline()) {
        // Rounds up so that the loop does not end before the deadline: 0.4 ms left becomes 1 ms,
        // not 0. If the deadline has passed already, max turns the negative rest into 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        stopped = m_loop.RunFor(std::max(left, std::chrono::milliseconds(0)));
    } else {
        m_loop.Run();
    }
    // False from RunFor means that the time ran out. The check of m_finished keeps an outcome that
    // was already reached from being reported as a timeout too.
    if (!stopped && !m_finished) {
        Finish(kExitTimedOut, "operation timed out after " + Milliseconds(m_options.maxTime) +
                                  " (--max-time) with " + std::to_string(m_received) +
                                  " bytes received");
    }
    m_terminal.Cancel();
    // Read before Close, so that the exit report shows the stage the run had reached and not the
    // one closing leads to.
    const Stage stage = m_connection.GetStage();
    m_connection.Close();
    m_reporter.Exit(m_status, stage);
    return m_status;
}

// The first call wins: later ones return at once, so an event that arrives while the run is ending
// cannot change the status or report a second failure. An empty message ends the run without a
// failure report, as a normal end does. Stopping the loop lets Run continue with its closing
// steps.
void Probe::Finish(int status, const std::string& message, std::string_view layer, long long code,
                   std::string_view failureName, std::optional<Stage> stage)
{
    if (m_finished)
        return;
    m_finished = true;
    m_status = status;
    if (!message.empty()) {
        // Without a stage from the caller, the connection's present one is reported; an empty
        // failure name becomes "run".
        m_reporter.Failure(message, stage.value_or(m_connection.GetStage()), layer, code, status,
                           failureName.empty() ? "run" : failureName);
    }
    m_terminal.Cancel();
    m_loop.Stop();
}

void Probe::OnConnected()
{
    m_reporter.Event("connected", m_connection.GetStage(), "connection", 0, "");
    if (m_options.mode == Mode::Interactive)
        m_input.Start();
}

void Probe::OnData(std::string_view data)
{
    // Data may still be delivered after the outcome is settled; it is neither counted nor written.
    if (m_finished)
        return;
    const bool firstBlock = m_options.mode == Mode::FirstBlock;
    if (firstBlock)
        data = data.substr(0, kFirstBlockLimit);
    // Counts what was received, before it is known whether it can be written. In first-block mode
    // only the part within the limit counts: a block of 5000 bytes adds 4096.
    m_received += data.size();
    JsonObject bytes;
    bytes.Add("bytes", static_cast<long long>(data.size()));
    m_reporter.Event("data", m_connection.GetStage(), "connection", 0, "", &bytes);
    // The write happens inside a callback, so the loop cannot go on until it returns. It is given
    // the deadline itself, so that a reader that has stalled does not hold the run beyond
    // --max-time.
    if (!m_output.Write(data, Deadline())) {
        if (m_output.TimedOut()) {
            Finish(kExitTimedOut, "operation timed out after " + Milliseconds(m_options.maxTime) +
                                      " (--max-time) writing standard output");
        } else {
            Finish(kExitWriteError,
                   std::string("cannot write standard output: ") + std::strerror(m_output.Errno()));
        }
        return;
    }
    if (firstBlock) {
        // As the desktop client does: the first block, then the client closes.
        m_connection.Close();
        Finish(kExitOk);
    }
}

// A code other than zero means that the connection broke. A close without one is a success, except
// in first-block mode when nothing had arrived; the other modes accept a server that sends
// nothing.
void Probe::OnClosed(std::error_code code)
{
    const std::string where = HostAndPort(m_options.chain.host, m_options.chain.port);
    if (code) {
        Finish(kExitReceiveFailed,
               "connection to " + where + " failed: " + code.message() + " (" +
                   std::to_string(code.value()) + ")",
               "connection", code.value(), "receive failed");
        return;
    }
    m_reporter.Event("closed", Stage::Closed, "connection", 0, "closed by the server");
    if (m_options.mode == Mode::FirstBlock && m_received == 0) {
        Finish(kExitEmptyReply, "the server at " + where + " closed the connection without data",
               "connection", 0, "empty reply");
        return;
    }
    Finish(kExitOk);
}

// Sorts the failure into proxy, tls or connection for the report. The stage comes from the error
// itself, so it is the one recorded with the failure and not the one the connection is in now.
void Probe::OnError(const Error& error)
{
    const char* layer = "connection";
    if (error.failure == Failure::ProxyNotResolved || error.failure == Failure::ProxyRefused)
        layer = "proxy";
    else if (error.failure == Failure::TlsFailed || error.failure == Failure::CertificateRejected)
        layer = "tls";
    Finish(ExitStatusFor(error.failure), FailureText(error), layer, error.code.value(),
           FailureName(error.failure), error.stage);
}

// Reports usage errors itself, since there is no Probe and so no Reporter at that point. The text
// goes through TerminalText because it can quote the command line.
int Main(int argc, char** argv)
{
    // A reader that goes away shows as a write error (23), not as a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    switch (parsed.action) {
        case ParsedCommandLine::Action::Help:
            return WriteFully(1, HelpText()) ? kExitOk : kExitWriteError;
        case ParsedCommandLine::Action::Version:
            return WriteFully(1, VersionText()) ? kExitOk : kExitWriteError;
        case ParsedCommandLine::Action::Usage:
            WriteFully(2, "tavrel-probe: " + TerminalText(parsed.error) +
                              "\nTry 'tavrel-probe --help' for more information.\n");
            return kExitUsage;
        case ParsedCommandLine::Action::Run:
            break;
    }
    // A reference into parsed.options: the password has to be stored through it before the options
    // are moved into the Probe.
    ProxySettings& proxy = parsed.options.chain.proxy;
    if (parsed.options.askProxyPassword) {
        // Lives only in this block, so it is gone before the Probe creates a terminal question of
        // its own.
        TerminalQuestion terminal;
        const std::optional<std::string> password = terminal.AskPassword(
            "Enter the proxy password for user '" + TerminalText(proxy.user) + "': ");
        if (!password) {
            WriteFully(2,
                       "tavrel-probe: no terminal to ask for the proxy password (give -U "
                       "USER:PASSWORD)\n");
            return kExitUsage;
        }
        proxy.password = *password;
    }
    Probe probe(std::move(parsed.options));
    return probe.Run();
}

}  // namespace tavrel::probe
