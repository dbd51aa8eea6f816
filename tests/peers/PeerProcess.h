// Launching real peer programs (proxies, TLS servers) for tests, on 127.0.0.1 only.
//
//     TAVREL_SKIP_UNLESS_INSTALLED("microsocks");
//     TempDir dir("microsocks");
//     const std::uint16_t port = ReserveFreePort();
//     PeerProcess peer;
//     PeerCommand command;
//     command.argv = {FindProgram("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(port)};
//     command.logFile = dir.File("microsocks.log");
//     ASSERT_TRUE(peer.Start(command)) << peer.Error();
//     ASSERT_TRUE(peer.WaitListening(port)) << peer.Error();
//     ...                                   // the destructor stops it, also when the test fails
//
// Every peer runs in its own process group, which Stop() ends (SIGTERM, then SIGKILL after a
// grace time). If the test process dies first (a crash, a CTest time-out), a watchdog process
// kills the group, also when the peer has switched to another user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::test {

// Full path of an installed program (PATH, then /usr/sbin and /sbin), or "" when missing.
std::string FindProgram(const std::string& name);

// Skips the running test with a reason when the program is not installed.
#define TAVREL_SKIP_UNLESS_INSTALLED(program)                                                 \
    do {                                                                                      \
        if (::tavrel::test::FindProgram(program).empty())                                     \
            GTEST_SKIP() << (program) << " is not installed (scripts/install-deps.sh peers)"; \
    } while (0)

// A free TCP port on 127.0.0.1 (host byte order), reserved for this test process: a lock file
// keeps parallel test processes from being handed the same port. The ports come from below the
// kernel's ephemeral range, so outgoing connections never occupy them. 0 when none is found.
std::uint16_t ReserveFreePort();

// True once a TCP connection to 127.0.0.1:port succeeds, retrying until timeoutMs passes.
bool WaitForPort(std::uint16_t port, int timeoutMs);

// A fresh directory under /tmp (mode 0755, so peers that drop privileges can read it), removed
// with everything in it by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Writes a file in the directory and returns its path ("" on failure).
    std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;
    // Creates a subdirectory (mode 0755) and returns its path.
    std::string MakeDir(const std::string& name) const;

private:
    std::string m_path;
};

struct PeerCommand {
    std::vector<std::string> argv;  // argv[0] is the program's full path (see FindProgram)
    std::vector<std::string> env;   // "NAME=value" added to a minimal PATH-only environment
    std::string logFile;            // stdout and stderr go here; "" means /dev/null
    std::string runAsUser;          // account to switch to before exec (only when root)
    // When set (and PrivateMountsAvailable()), the program runs in a private mount namespace
    // where this file covers /etc/resolv.conf: a peer's lookups of names other than localhost
    // (which come from /etc/hosts) then never leave the machine.
    std::string resolvConf;
    int stopGraceMs = 2000;  // SIGTERM, then SIGKILL after this long
};

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts the program; false with Error() when it cannot be started.
    bool Start(const PeerCommand& command);
    // Waits (bounded) until 127.0.0.1:port accepts connections; false with Error() (and the
    // log's tail) when the process exited or the time ran out.
    bool WaitListening(std::uint16_t port, int timeoutMs = 10000);
    // The process has not exited yet (a zombie counts as exited).
    bool Running();
    // Ends the whole process group and reaps the program; safe to call more than once.
    void Stop();

    pid_t Pid() const { return m_pid; }
    const std::string& Error() const { return m_error; }
    // The last bytes of the log file, for failure messages.
    std::string LogTail(std::size_t maxBytes = 2000) const;

private:
    pid_t m_pid = -1;
    pid_t m_watchdog = -1;  // kills the group if the test process dies first
    int m_watchdogPipe = -1;
    bool m_reaped = true;
    int m_exitStatus = 0;
    int m_stopGraceMs = 2000;
    std::string m_logFile;
    std::string m_error;
};

// Runs a helper program to its end (bounded: SIGKILL after timeoutMs), feeding `input` on its
// stdin; stdout and stderr go to *output when given. Returns the exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
               std::string* output = nullptr, int timeoutMs = 30000);

// True when running as root where mount namespaces may be made (not in a container without
// CAP_SYS_ADMIN).
bool PrivateMountsAvailable();

// True when the tests run as root (needed to create accounts and to start sshd).
bool RunningAsRoot();

// Makes sure a system account exists with the given password (useradd --system, no home,
// shell /usr/sbin/nologin); creates it only when running as root. False with a reason when the
// account is missing and cannot be made.
bool EnsureSystemAccount(const std::string& user, const std::string& password, std::string& why);

}  // namespace tavrel::test
