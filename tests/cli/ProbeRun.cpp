/*
 * Forks and executes the probe on prepared pipes, then serves its input, both outputs and an
 * optional pseudo-terminal from one poll loop until both outputs have ended or the deadline kills
 * it. Child carries what the new process needs and is filled in before the fork; the runner then
 * closes its copies of the child's pipe ends, since otherwise no end of file would ever arrive.
 * Once the loop is over the process is reaped, and its status, run time and the terminal's echo
 * setting go into the result.
 */
#include "tests/cli/ProbeRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "tests/peers/PeerProcess.h"

namespace tavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer to the strings' own buffers, so the vector passed in must stay alive and
// unchanged while they are used. execve() finds the end of the list by the final null.
std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Compares the name together with its "=", so "HOME" does not match an entry such as "HOMEPAGE=x".
bool HasVariable(const std::vector<std::string>& env, const std::string& name)
{
    for (const std::string& entry : env) {
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return true;
    }
    return false;
}

// Everything the child needs, made before fork: after it only async-signal-safe calls run.
struct Child {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int in = -1, out = -1, err = -1, terminal = -1;

    // setsid() comes first because only a session leader without a terminal can take one as its
    // controlling terminal. The copies made by dup2() do not inherit close-on-exec, so 0, 1 and 2
    // survive into the probe. Status 127 means that the program could not be executed.
    [[noreturn]] void Exec()
    {
        std::vector<char*> args = CStrings(argv);
        std::vector<char*> envp = CStrings(env);
        ::setsid();
        if (terminal >= 0)
            ::ioctl(terminal, TIOCSCTTY, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Everything else closes at exec, the runner's exec pipe with it.
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
};

// Reads what is there; false at the end (or on an error such as a closed pseudo-terminal).
bool Drain(int fd, std::string& into)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Nothing to read at the moment is not the end, so the caller keeps the descriptor open.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got <= 0)
        return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// The program's own peak memory (VmHWM, in KiB), 0 once it has exited. The peak of rusage would
// count the test's pages the child held between fork and exec.
long PeakMemoryKb(pid_t pid)
{
    // When the file is gone or has no such line the loop finds nothing and the result is 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The -1 makes a second call harmless and also tells poll() to ignore the entry.
void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

std::string ProbeResult::Describe() const
{
    // Standard output is cut to 2000 bytes to keep failures readable, but its full size is given.
    return "status " + std::to_string(status) + (killed ? " (killed)" : "") + "\n--- stdout (" +
           std::to_string(out.size()) + " bytes):\n" + out.substr(0, 2000) + "\n--- stderr:\n" +
           err + "\n--- terminal:\n" + terminal;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // Text after the last newline still counts as a line: "a\nb" and "a\nb\n" both give "a"
        // and "b", and an empty text gives none. A carriage return stays in the line.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

ProbeResult RunProbe(const ProbeRequest& request)
{
    ProbeResult result;
    TempDir home("probe-home");
    Child child;
    child.argv.push_back(request.hooked ? TAVREL_PROBE_HOOKED : TAVREL_PROBE);
    child.argv.insert(child.argv.end(), request.args.begin(), request.args.end());
    // Nothing is inherited from the test's own environment, so results do not depend on the user's
    // settings.
    child.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (!HasVariable(request.env, "HOME"))
        child.env.push_back("HOME=" + home.Path());
    if (!HasVariable(request.env, "XDG_CONFIG_HOME"))
        child.env.push_back("XDG_CONFIG_HOME=" + home.Path() + "/config");
    child.env.insert(child.env.end(), request.env.begin(), request.env.end());

    int in[2], out[2], err[2];
    int master = -1;
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    if (request.terminal) {
        ::openpty(&master, &child.terminal, nullptr, nullptr, nullptr);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    child.in = in[0], child.out = out[1], child.err = err[1];
    const auto start = Clock::now();
    // Closed before the fork, so no reader exists at the probe's first write.
    if (request.stdoutClosed)
        CloseFd(out[0]);
    int exec[2];
    ::pipe2(exec, O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0)
        child.Exec();
    // Its end reaches the end of file when the child has exec'd: only then is the memory its own.
    CloseFd(exec[1]);
    char none = 0;
    // Nobody writes to this pipe, so the read blocks until exec closes the last writing end and
    // then returns 0.
    while (::read(exec[0], &none, 1) < 0 && errno == EINTR) {
    }
    CloseFd(exec[0]);
    // The runner keeps the terminal's other end open: while no process has it open the master
    // reports a hang-up, and closing the master then would hang up the probe's session.
    CloseFd(in[0]), CloseFd(out[1]), CloseFd(err[1]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (request.input.empty() && !request.keepInputOpen)
        CloseFd(in[1]);
    const auto deadline = start + std::chrono::milliseconds(request.timeoutMs);
    const auto readFrom = start + std::chrono::milliseconds(request.stdoutDelayMs);
    // Runs until both outputs have ended, which can be later than the last byte; standard input
    // and the terminal do not keep it going.
    while (out[0] >= 0 || err[0] >= 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            result.killed = true;
            break;
        }
        // While the delay lasts the pipe is left unread, so a probe with much to write fills it
        // and blocks.
        const bool readOut = out[0] >= 0 && Clock::now() >= readFrom;
        const bool feed = in[1] >= 0 && written < request.input.size();
        // Entries with a negative descriptor are skipped and report no events. The 10 ms limit in
        // poll() keeps the deadline, the delay and the memory samples going when nothing happens.
        pollfd fds[4] = {{readOut ? out[0] : -1, POLLIN, 0},
                         {err[0], POLLIN, 0},
                         {feed ? in[1] : -1, POLLOUT, 0},
                         {master, POLLIN, 0}};
        ::poll(fds, 4, 10);
        result.maxRssKb = std::max(result.maxRssKb, PeakMemoryKb(pid));
        // A hang-up can come while data is still in the pipe, so it is read on until Drain()
        // reports the end.
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !Drain(out[0], result.out))
            CloseFd(out[0]);
        if ((fds[1].revents & (POLLIN | POLLHUP)) && !Drain(err[0], result.err))
            CloseFd(err[0]);
        if (fds[2].revents & (POLLOUT | POLLERR)) {
            const ssize_t n = ::write(in[1], request.input.data() + written,
                                      std::min<std::size_t>(request.input.size() - written, 65536));
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // Closing after the last byte is what gives the probe its end of input; a full pipe
            // (EAGAIN) just waits for the next round.
            if ((n < 0 && errno != EAGAIN) ||
                (written == request.input.size() && !request.keepInputOpen))
                CloseFd(in[1]);
        }
        if (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!Drain(master, result.terminal))
                CloseFd(master);
            else if (request.onTerminal) {
                // Called after every read with all the text so far, so the callback must remember
                // what it has already answered.
                const std::string typed = request.onTerminal(result.terminal);
                if (!typed.empty() && ::write(master, typed.data(), typed.size()) < 0)
                    CloseFd(master);
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken after waitpid(), so the time includes the probe's exit.
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    termios settings{};
    result.terminalEchoes = child.terminal >= 0 && ::tcgetattr(child.terminal, &settings) == 0 &&
                            (settings.c_lflag & ECHO) != 0;
    CloseFd(in[1]), CloseFd(out[0]), CloseFd(err[0]), CloseFd(master), CloseFd(child.terminal);
    return result;
}

}  // namespace tavrel::test
