// tavrel-probe's command line: options in curl's spelling ("--opt value", "--opt=value", "-x URL",
// "-xURL", "-vk"), read into a tavrel::Chain and the run's own settings.
#pragma once

#include <chrono>
#include <string>

#include "tavrel/Chain.h"

namespace tavrel::probe {

enum class Mode {
    Print,        // what arrives goes to standard output until the peer closes
    Interactive,  // standard input to the connection as well, until either side closes
    FirstBlock,   // the first block received, then the probe closes (as the desktop client does)
};

struct ProbeOptions {
    Chain chain;
    Mode mode = Mode::Print;
    bool verbose = false;
    bool json = false;
    std::chrono::milliseconds maxTime{0};  // the whole run; 0: no limit
    // --pin as "AB:CD:..." (upper-case hex with colons); the certificate with this SHA-256
    // fingerprint is accepted and every other one refused.
    std::string pinSha256;
    // -U USER without ":PASSWORD": the password is asked for on the terminal.
    bool askProxyPassword = false;
};

struct ParsedCommandLine {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Usage;
    ProbeOptions options;
    std::string error;  // for Usage: one line, without the program's name
};

// Reads argv[1..argc). The proxy password is overwritten with '*' in argv afterwards, so other
// users' `ps` does not show it.
ParsedCommandLine ParseCommandLine(int argc, char** argv);

// "sha256//" and then the fingerprint as 64 hex digits (colons between the pairs allowed) or as
// 44 characters of base64: the canonical "AB:CD:..." text, or "" when it is neither.
std::string ParsePin(const std::string& text);

}  // namespace tavrel::probe
