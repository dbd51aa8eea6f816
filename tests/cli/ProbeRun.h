// Runs the tavrel-probe program as a user's shell would, for the tests: its own session (so no
// controlling terminal unless the test gives it a pseudo-terminal), standard input from the test,
// standard output and standard error collected apart, everything bounded in time.
//
//     ProbeRequest run;
//     run.args = {"-x", "socks5://127.0.0.1:" + port, "127.0.0.1", "17001"};
//     const ProbeResult result = RunProbe(run);
//     EXPECT_EQ(result.status, 0) << result.err;
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavrel::test {

struct ProbeRequest {
    std::vector<std::string> args;  // after the program's name
    // "NAME=value" added to a minimal environment (PATH, HOME and XDG_CONFIG_HOME of a folder
    // the runner makes, unless given here).
    std::vector<std::string> env;
    std::string input;           // standard input, ended after it
    bool keepInputOpen = false;  // standard input does not end while the probe runs
    // A pseudo-terminal as the controlling terminal; onTerminal sees everything written to it so
    // far and returns what to type next ("" for nothing yet).
    bool terminal = false;
    std::function<std::string(const std::string& shown)> onTerminal;
    // Standard output is not read for this long after the start (a slow reader).
    int stdoutDelayMs = 0;
    // Standard output's reader is gone before the probe starts (a closed pipe).
    bool stdoutClosed = false;
    int timeoutMs = 10000;
    // The build of the probe whose resolver knows the names in TAVREL_TEST_NAMES (a comma
    // list, each 127.0.0.1) and localhost, and no other name: look-up failures without traffic.
    bool hooked = false;
};

struct ProbeResult {
    int status = -1;      // the exit status; -1 when killed by a signal
    bool killed = false;  // the test's time limit ended it
    std::string out;
    std::string err;
    std::string terminal;         // everything written to the pseudo-terminal
    bool terminalEchoes = false;  // the pseudo-terminal's echo is on after the run
    std::chrono::milliseconds elapsed{0};
    long maxRssKb = 0;  // the probe's peak resident memory, as last seen while it ran
    // The status and both outputs, for failure messages.
    std::string Describe() const;
};

ProbeResult RunProbe(const ProbeRequest& request);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tavrel::test
