// Splitting the command line into options and arguments; OptionValues.cpp gives them meaning.
#include "cli/Options.h"

#include <cstring>
#include <optional>

#include "cli/OptionValues.h"

namespace tavrel::probe {

namespace {

// One row of the option table: how an option is spelled and whether it takes a value. What the
// value means is left to RawOptions::Set, which is reached through id.
struct OptionSpec {
    // Without the leading dashes, as LongOption cuts them off before the search.
    const char* name;
    char letter;  // 0: long form only
    bool takesValue;
    OptionId id;
};

// The only list of spellings, searched from the top, so names and letters must be unique: a second
// row with the same one would never be found.
constexpr OptionSpec kOptions[] = {
    {"proxy", 'x', true, OptionId::Proxy},
    {"proxy-user", 'U', true, OptionId::ProxyUser},
    {"tls", 0, false, OptionId::Tls},
    {"cacert", 0, true, OptionId::CaCert},
    {"capath", 0, true, OptionId::CaPath},
    {"no-system-ca", 0, false, OptionId::NoSystemCa},
    {"pin", 0, true, OptionId::Pin},
    {"insecure", 'k', false, OptionId::Insecure},
    {"sni", 0, true, OptionId::Sni},
    {"no-sni", 0, false, OptionId::NoSni},
    {"connect-timeout", 0, true, OptionId::ConnectTimeout},
    {"max-time", 'm', true, OptionId::MaxTime},
    {"verbose", 'v', false, OptionId::Verbose},
    {"json", 0, false, OptionId::Json},
    {"interactive", 'i', false, OptionId::Interactive},
    {"first-block", 0, false, OptionId::FirstBlock},
    {"help", 'h', false, OptionId::Help},
    {"version", 0, false, OptionId::Version},
};

// Only the full name matches; a shortened "--verb" is unknown.
const OptionSpec* FindLong(std::string_view name)
{
    for (const OptionSpec& option : kOptions) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

const OptionSpec* FindShort(char letter)
{
    for (const OptionSpec& option : kOptions) {
        if (option.letter != 0 && option.letter == letter)
            return &option;
    }
    return nullptr;
}

// Walks argv once; the first malformed option ends the walk with its error.
class Lexer {
public:
    Lexer(int argc, char** argv, RawOptions& raw) : m_argc(argc), m_argv(argv), m_raw(raw) {}

    // Hands each option to m_raw and collects the rest as positional arguments, in their order.
    // Options and arguments may be mixed: "host -v 443" gives two arguments and one flag.
    bool Run(std::string& error)
    {
        bool optionsEnded = false;
        // The index is a member because NextValue moves it past a value that stands in its own
        // argument.
        for (m_index = 1; m_index < m_argc; ++m_index) {
            char* arg = m_argv[m_index];
            // A lone "-" counts as an argument, and after "--" so does everything else, even "-v".
            if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
                m_raw.positional.emplace_back(arg);
            } else if (std::strcmp(arg, "--") == 0) {
                optionsEnded = true;
            } else if (arg[1] == '-') {
                if (!LongOption(arg, error))
                    return false;
            } else if (!ShortOptions(arg, error)) {
                return false;
            }
        }
        return true;
    }

private:
    bool LongOption(char* arg, std::string& error)
    {
        // Splits at the first '=', so the value may hold more of them. In "--pin=x" the '=' is at
        // offset 5, which leaves 5 - 2 = 3 characters for the name.
        char* equals = std::strchr(arg, '=');
        const std::string_view name(arg + 2, equals ? equals - arg - 2 : std::strlen(arg + 2));
        const OptionSpec* option = FindLong(name);
        if (!option) {
            error = "unknown option '--" + std::string(name) + "'";
            return false;
        }
        if (!option->takesValue) {
            if (equals) {
                error = "option '--" + std::string(name) + "' takes no value";
                return false;
            }
            m_raw.Set(option->id, nullptr);
            return true;
        }
        // The value is passed as a pointer into argv, not as a copy, because Set notes where a
        // password lies. "--proxy=" gives an empty value, which is not the same as a missing one.
        if (equals) {
            m_raw.Set(option->id, equals + 1);
            return true;
        }
        return NextValue(*option, "--" + std::string(name), error);
    }

    // Reads a cluster from left to right until a letter takes a value; that value is the rest of
    // the argument or else the next one. "-vkm5" sets two flags and then gives 'm' the value "5".
    bool ShortOptions(char* arg, std::string& error)
    {
        for (char* at = arg + 1; *at != '\0'; ++at) {
            const OptionSpec* option = FindShort(*at);
            if (!option) {
                error = "unknown option '-" + std::string(1, *at) + "'";
                return false;
            }
            if (!option->takesValue) {
                m_raw.Set(option->id, nullptr);
                continue;
            }
            if (at[1] != '\0') {  // "-xURL"
                m_raw.Set(option->id, at + 1);
                return true;
            }
            return NextValue(*option, "-" + std::string(1, *at), error);
        }
        return true;
    }

    // Takes the next argument whatever it looks like, so in "-x -v" the "-v" becomes the proxy
    // URL.
    bool NextValue(const OptionSpec& option, const std::string& spelled, std::string& error)
    {
        if (m_index + 1 >= m_argc) {
            error = "option '" + spelled + "' needs a value";
            return false;
        }
        // Moves on before the value is used, so that Run does not meet it again as an argument of
        // its own.
        ++m_index;
        m_raw.Set(option.id, m_argv[m_index]);
        return true;
    }

    int m_argc;
    char** m_argv;
    RawOptions& m_raw;
    int m_index = 1;
};

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, char** argv)
{
    // The action starts as Usage, so each early return after a failure reports parsed.error
    // without setting anything more.
    ParsedCommandLine parsed;
    RawOptions raw;
    Lexer lexer(argc, argv, raw);
    const bool lexed = lexer.Run(parsed.error);
    // Done before the result of the walk is looked at, so that a malformed option further on does
    // not leave an earlier password in argv. BuildOptions is not affected, as raw holds copies.
    raw.HideSecrets();
    if (!lexed)
        return parsed;
    // Help, and after it version, win over missing arguments and bad values, which are checked
    // only in BuildOptions. A malformed option still comes first.
    if (raw.help) {
        parsed.action = ParsedCommandLine::Action::Help;
        return parsed;
    }
    if (raw.version) {
        parsed.action = ParsedCommandLine::Action::Version;
        return parsed;
    }
    if (!BuildOptions(raw, parsed.options, parsed.error))
        return parsed;
    parsed.action = ParsedCommandLine::Action::Run;
    return parsed;
}

}  // namespace tavrel::probe
