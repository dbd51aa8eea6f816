// The options as given, before they are checked against each other and turned into a chain.
// Internal to the option parser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"

namespace tavrel::probe {

enum class OptionId {
    Proxy,
    ProxyUser,
    Tls,
    CaCert,
    CaPath,
    NoSystemCa,
    Pin,
    Insecure,
    Sni,
    NoSni,
    ConnectTimeout,
    MaxTime,
    Verbose,
    Json,
    Interactive,
    FirstBlock,
    Help,
    Version,
};

struct RawOptions {
    std::optional<std::string> proxyUrl;
    std::optional<std::string> proxyUser;
    std::optional<std::string> caCert;
    std::optional<std::string> caPath;
    std::optional<std::string> pin;
    std::optional<std::string> sni;
    std::optional<std::string> connectTimeout;
    std::optional<std::string> maxTime;
    bool tls = false;
    bool noSystemCa = false;
    bool insecure = false;
    bool noSni = false;
    bool verbose = false;
    bool json = false;
    bool interactive = false;
    bool firstBlock = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> positional;

    // Takes one option (value is null for a flag). A later value replaces an earlier one.
    void Set(OptionId id, char* value);
    // Overwrites the password bytes in the argv strings they came from.
    void HideSecrets();

private:
    std::vector<std::pair<char*, std::size_t>> m_secrets;
};

// Checks the options against each other and builds the chain; false with a one-line error.
bool BuildOptions(const RawOptions& raw, ProbeOptions& out, std::string& error);

}  // namespace tavrel::probe
