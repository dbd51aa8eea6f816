/*
 * Puts a certificate question to the user and reads passwords, both on one terminal descriptor
 * that stays open until destruction. Ask stores the state of a single question and watches the
 * descriptor; OnReadable gathers bytes into lines and judges them, and Finish ends the watch and
 * hands over the answer. Open must have succeeded before Ask, which does not open the terminal
 * itself, while AskPassword does. EchoOff shares its saved settings with a signal handler through
 * globals, so only one may exist at a time.
 */
#include "cli/Terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cerrno>

#include "cli/Reporter.h"

namespace tavrel::probe {

namespace {

constexpr int kMaxAttempts = 3;
constexpr std::size_t kMaxAnswerLength = 256;

// The terminal's settings while its echo is off, put back also when a signal ends the program
// meanwhile (the shell would be left without echo).
int g_echoFd = -1;
termios g_echoSaved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreEchoAndDie(int signal)
{
    ::tcsetattr(g_echoFd, TCSANOW, &g_echoSaved);
    // With the default action back, raising the signal again ends the program by that signal, so
    // the parent process sees the true cause.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class EchoOff {
public:
    explicit EchoOff(int fd)
    {
        if (::tcgetattr(fd, &g_echoSaved) != 0)
            return;  // not a terminal: nothing is echoed anyway
        // Settings and descriptor are stored before the handlers go in, and echo goes off last, so
        // the handler has something to restore whenever it runs.
        g_echoFd = fd;
        for (int signal : kEndingSignals)
            std::signal(signal, RestoreEchoAndDie);
        termios quiet = g_echoSaved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so the cursor moves on when the user presses Enter.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ~EchoOff()
    {
        // Still -1 when the constructor found no terminal and changed nothing.
        if (g_echoFd < 0)
            return;
        ::tcsetattr(g_echoFd, TCSAFLUSH, &g_echoSaved);
        for (int signal : kEndingSignals)
            std::signal(signal, SIG_DFL);
        g_echoFd = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

std::string Lowered(std::string text)
{
    const std::size_t start = text.find_first_not_of(" \t\r");
    const std::size_t end = text.find_last_not_of(" \t\r");
    // Blank input has no start and becomes empty. In " YES \r" start is 1 and end is 3, which
    // leaves three characters.
    text = start == std::string::npos ? "" : text.substr(start, end - start + 1);
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TerminalQuestion::~TerminalQuestion()
{
    Cancel();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TerminalQuestion::Open()
{
    if (m_fd < 0)
        m_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return m_fd >= 0;
}

void TerminalQuestion::Ask(RunLoop& loop, const std::string& question, bool offerAlways,
                           std::function<void(Answer)> done)
{
    m_loop = &loop;
    m_offerAlways = offerAlways;
    m_attempts = 0;
    m_line.clear();
    m_done = std::move(done);
    WriteFully(m_fd, question);
    Prompt();
    loop.Watch(m_fd, [this] { OnReadable(); });
}

void TerminalQuestion::Prompt()
{
    WriteFully(m_fd, m_offerAlways ? "Do you want to trust this certificate? [yes/no/always] "
                                   : "Do you want to trust this certificate? [yes/no] ");
}

void TerminalQuestion::Cancel()
{
    // m_loop is set only while a question is open, so a second Cancel, or the one in the
    // destructor, does not unwatch again.
    if (m_loop && m_fd >= 0)
        m_loop->Unwatch(m_fd);
    m_loop = nullptr;
    m_done = nullptr;
}

void TerminalQuestion::Finish(Answer answer)
{
    // Moved out first because Cancel clears m_done. The call comes last, with the state already
    // reset, so done may ask a new question.
    std::function<void(Answer)> done = std::move(m_done);
    Cancel();
    if (done)
        done(answer);
}

void TerminalQuestion::OnReadable()
{
    char buffer[512];
    const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of input or a read error counts as a refusal. The newline leaves the line that holds the
    // prompt.
    if (got <= 0) {
        WriteFully(m_fd, "\n");
        Finish(Answer::No);
        return;
    }
    for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] != '\n') {
            // Past the limit the rest of a line is dropped up to its newline, which bounds the
            // memory used.
            if (m_line.size() < kMaxAnswerLength)
                m_line += buffer[i];
            continue;
        }
        const std::string word = Lowered(std::move(m_line));
        // A moved-from string has no specified content, so it is emptied before the next line.
        m_line.clear();
        if (word == "yes" || word == "y")
            return Finish(Answer::Yes);
        if (word == "no" || word == "n")
            return Finish(Answer::No);
        if (m_offerAlways && (word == "always" || word == "a"))
            return Finish(Answer::Always);
        // The first two wrong answers prompt again; the third ends the question as No.
        if (++m_attempts >= kMaxAttempts)
            return Finish(Answer::No);
        WriteFully(m_fd, m_offerAlways ? "Please answer yes, no or always.\n"
                                       : "Please answer yes or no.\n");
        Prompt();
    }
}

std::optional<std::string> TerminalQuestion::AskPassword(const std::string& prompt)
{
    if (!Open())
        return std::nullopt;
    // Echo is off before the prompt appears and comes back on every return. Input typed earlier is
    // discarded by the flush.
    const EchoOff quiet(m_fd);
    WriteFully(m_fd, prompt);
    std::string password;
    bool ended = false;
    for (;;) {
        char c = 0;
        // Reading single bytes leaves whatever follows the newline for a later read.
        const ssize_t got = ::read(m_fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ended = true;
            break;
        }
        if (c == '\n')
            break;
        if (password.size() < 1024)
            password += c;
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // Enter alone gives an empty password, which differs from input that ended with nothing typed.
    if (ended && password.empty())
        return std::nullopt;
    return password;
}

}  // namespace tavrel::probe
