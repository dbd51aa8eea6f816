/*
 * Starts real programs as child processes for tests, waits until they accept connections on
 * loopback, and takes them down again. A launch fills a ChildPlan before fork; the child then sets
 * up its process group, descriptors, mounts and user in ExecChild and ends in execve. PeerProcess
 * keeps a long-running program together with a watchdog process, while RunProgram drives a helper
 * to its end through two pipes. Ports and system accounts are contended for by test processes
 * running in parallel, so they are claimed through flock on files in one lock directory.
 */
#include "tests/peers/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace tavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Holds files named port-<number> and account-<user>. The flock is the claim, not the file's
// existence, so files left by earlier runs block nothing.
constexpr const char* kLockDir = "/tmp/tavrel-test-locks";

// Everything the child needs, prepared before fork: after fork only system calls are made.
struct ChildPlan {
    // Both arrays borrow their characters from strings the caller owns, which must outlive the
    // fork.
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* logFile = "/dev/null";
    const char* resolvConf = nullptr;
    uid_t uid = 0;
    gid_t gid = 0;
    // uid and gid count only when this is true; their default of 0 would otherwise mean root.
    bool switchUser = false;
    int stdinFd = -1;
    int outFd = -1;  // when >= 0, stdout and stderr go to this descriptor instead of logFile
};

// Builds the null-terminated pointer array execve expects. The pointers alias the given strings,
// so the vector passed in must be a named object that is neither changed nor destroyed before
// fork.
std::vector<char*> CStrings(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const auto& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reports through raw write and leaves with _exit, because stdio and exit handlers copied from the
// test process must not run in the child. Before the dup2 calls the text lands on the test's own
// stderr, afterwards in the log or the output pipe.
[[noreturn]] void ChildFail(const char* what)
{
    const char prefix[] = "peer launcher: ";
    [[maybe_unused]] auto a = ::write(2, prefix, sizeof prefix - 1);
    [[maybe_unused]] auto b = ::write(2, what, std::strlen(what));
    [[maybe_unused]] auto c = ::write(2, "\n", 1);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void ExecChild(const ChildPlan& plan, pid_t parent)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case no death signal would ever
    // come. A changed parent pid reveals that.
    if (::getppid() != parent)
        ::_exit(127);
    // dup2 gives descriptors 0, 1 and 2 without the close-on-exec flag, so they survive execve
    // while pipe ends opened with O_CLOEXEC disappear.
    const int in = plan.stdinFd >= 0 ? plan.stdinFd : ::open("/dev/null", O_RDONLY);
    const int out =
        plan.outFd >= 0 ? plan.outFd : ::open(plan.logFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0)
        ChildFail("cannot open stdin or the log file");
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Mounting needs root's rights, so this has to come before the change of user.
    if (plan.resolvConf != nullptr) {
        if (::unshare(CLONE_NEWNS) != 0)
            ChildFail("unshare(CLONE_NEWNS) failed");
        // Without this, the bind mount below could propagate back to the machine's own namespace
        // and cover resolv.conf for everyone.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ChildFail("making / private failed");
        if (::mount(plan.resolvConf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            ChildFail("bind-mounting the private resolv.conf failed");
    }
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid.
    if (plan.switchUser) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(plan.gid) != 0 || ::setuid(plan.uid) != 0)
            ChildFail("cannot switch user");
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // again: a change of user clears it
    // A blocked-signal mask is inherited through execve. Clearing it makes sure the SIGTERM sent
    // by Stop() is not held back by a mask the test thread had.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    ChildFail("execve failed");
}

// A peer that changes its own user (dante, squid) loses the parent-death signal, so each peer
// also gets a watchdog: a child of the test that waits on a pipe and, when the test process
// dies (the pipe's write end closes with it), kills the peer's process group.
pid_t StartWatchdog(pid_t group, int& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Hold nothing of the test's (listening sockets, other watchdogs' pipes) but the pipe.
        ::dup2(fds[0], 0);
        ::close_range(1, ~0U, 0);
        char b;
        // Nothing is ever written to the pipe, so read returns only at end of file, when the last
        // write end is gone. That works because close_range above also closed the watchdog's own
        // copy of the write end.
        while (::read(0, &b, 1) < 0 && errno == EINTR) {
        }
        ::kill(-group, SIGKILL);
        ::_exit(0);
    }
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        return -1;
    }
    // The caller keeps this end open for as long as the peer lives; closing it makes a running
    // watchdog kill the group.
    writeEnd = fds[1];
    return pid;
}

// Whether this machine lets us make a private mount namespace (root in a container without
// CAP_SYS_ADMIN cannot). Probed once, in a child, so the test process itself stays as it is.
bool PrivateMountsProbe()
{
    // The static initialiser runs once even when several threads call at the same time; later
    // calls return the stored answer.
    static const bool works = [] {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
        int status = 1;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return works;
}

// The test's own environment is not passed on, so a developer's locale or proxy variables cannot
// change how a peer behaves.
std::vector<std::string> BaseEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Returns an open descriptor the caller must close, or -1. The chmod is needed because umask trims
// the mode given to mkdir. O_CLOEXEC matters for the lock itself: a launched program that
// inherited the descriptor would keep the flock held.
int LockFile(const std::string& name)
{
    ::mkdir(kLockDir, 01777);
    ::chmod(kLockDir, 01777);
    // Read-only is enough for flock, and works on lock files another user made.
    return ::open((std::string(kLockDir) + "/" + name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC,
                  0644);
}

bool PortBindable(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Lets the bind succeed over old connections in TIME_WAIT, while a socket still listening on
    // the port makes it fail on Linux.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return ok;
}

// A helper that exits before reading its input must not kill the test with SIGPIPE; the
// process-wide disposition stays as it is.
void WriteWithoutSigpipe(int fd, const std::string& data)
{
    // SIGPIPE from a write goes to the writing thread, so blocking it in this thread alone is
    // enough.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const ssize_t n = ::write(fd, data.data(), data.size());
    // The signal is now pending and would be delivered as soon as the old mask returns, so it is
    // consumed first. The zero timeout keeps the wait from blocking.
    if (n < 0 && errno == EPIPE) {
        const timespec none{0, 0};
        ::sigtimedwait(&pipe, nullptr, &none);  // take the pending SIGPIPE of this thread
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

std::string FindProgram(const std::string& name)
{
    // A name with a slash is taken as a path and tested as it stands, without a search.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : "";
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Appended last, so a program found through the caller's PATH wins over the system
    // directories.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry traditionally means the current directory; it is skipped here, as is
        // the one that arises when PATH is unset.
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::uint16_t ReserveFreePort()
{
    static std::mutex mutex;
    static std::vector<int> held;  // lock descriptors stay open for the life of the process
    std::lock_guard<std::mutex> lock(mutex);
    // Mixing in the pid makes test processes started at the same moment try different ports.
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                               static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    constexpr int kLow = 20000, kHigh = 32000;  // below ip_local_port_range (32768-60999)
    for (int attempt = 0; attempt < 500; ++attempt) {
        // The remainder lies in 0 to 11999, so the port lies in 20000 to 31999.
        const auto port = static_cast<std::uint16_t>(kLow + random() % (kHigh - kLow));
        const int fd = LockFile("port-" + std::to_string(port));
        if (fd < 0)
            continue;
        // The lock comes first, so two processes never test the same port at once. Each LockFile
        // call opens the file anew, and flock treats that as a separate holder, so a port already
        // held by this very process is refused as well.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortBindable(port)) {
            ::close(fd);
            continue;
        }
        held.push_back(fd);
        return port;
    }
    return 0;
}

bool WaitForPort(std::uint16_t port, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The body runs before the deadline is looked at, so a timeout of 0 still makes one attempt;
    // WaitListening relies on that.
    do {
        // Each attempt takes a new socket, since one whose connect failed cannot portably be used
        // again. The peer sees the successful probe as a connection that closes without sending
        // anything.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
        if (fd >= 0)
            ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

TempDir::TempDir(const std::string& tag)
{
    std::string pattern = "/tmp/tavrel-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory with mode 0700, which the chmod
    // widens. On failure m_path stays empty, and that is how callers can tell.
    if (::mkdtemp(pattern.data()) != nullptr) {
        m_path = pattern;
        ::chmod(m_path.c_str(), 0755);
    }
}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const
{
    const std::string path = File(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a full disk shows up in the stream state tested next; a
    // failed open shows there too.
    out.close();
    if (!out || ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        return "";
    return path;
}

std::string TempDir::MakeDir(const std::string& name) const
{
    const std::string path = File(name);
    ::mkdir(path.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
    return path;
}

PeerProcess::~PeerProcess()
{
    Stop();
}

bool PeerProcess::Start(const PeerCommand& command)
{
    // Makes the object reusable: a program from an earlier Start is ended before its pid is
    // overwritten.
    Stop();
    m_error.clear();
    m_logFile = command.logFile;
    m_stopGraceMs = command.stopGraceMs;
    // Checked before fork because the child cannot hand back an error text; an execve that fails
    // later shows only as exit code 127 and a line in the log.
    if (command.argv.empty() || ::access(command.argv[0].c_str(), X_OK) != 0) {
        m_error =
            "not executable: " + (command.argv.empty() ? std::string("(none)") : command.argv[0]);
        return false;
    }
    // Kept in a named local because plan.envp points into these strings until the fork.
    const auto env = BaseEnvironment(command.env);
    ChildPlan plan;
    plan.argv = CStrings(command.argv);
    plan.envp = CStrings(env);
    if (!command.logFile.empty())
        plan.logFile = command.logFile.c_str();
    // Without a private namespace the peers still only ever meet localhost and 127.0.0.1 (from
    // /etc/hosts); the private resolv.conf is a second fence, not the only one.
    if (!command.resolvConf.empty() && PrivateMountsAvailable())
        plan.resolvConf = command.resolvConf.c_str();
    // The account is looked up before fork, as getpwnam is not async-signal-safe. Without root the
    // request is ignored and the peer runs as the current user.
    if (!command.runAsUser.empty() && RunningAsRoot()) {
        const passwd* pw = ::getpwnam(command.runAsUser.c_str());
        if (pw == nullptr) {
            m_error = "no such account: " + command.runAsUser;
            return false;
        }
        plan.uid = pw->pw_uid;
        plan.gid = pw->pw_gid;
        plan.switchUser = true;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0)
        ExecChild(plan, parent);
    ::setpgid(pid, pid);  // also here, so Stop() can signal the group at once
    // The child makes the same setpgid call; whichever side runs first, the group exists before
    // either goes on.
    m_pid = pid;
    m_reaped = false;
    m_watchdog = StartWatchdog(pid, m_watchdogPipe);
    return true;
}

bool PeerProcess::Running()
{
    if (m_pid <= 0 || m_reaped)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    // A pid may be reaped only once, so the status is stored and later calls return early. m_pid
    // is kept, because Stop() still needs it to reach the rest of the group.
    if (r == m_pid) {
        m_reaped = true;
        m_exitStatus = status;
        return false;
    }
    return r == 0;
}

bool PeerProcess::WaitListening(std::uint16_t port, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!Running()) {
            // The status is the raw waitpid value: exit code 127 appears as 32512 (127 * 256),
            // death by SIGKILL as 9.
            m_error = "the peer exited before listening on port " + std::to_string(port) +
                      " (status " + std::to_string(m_exitStatus) + "); log:\n" + LogTail();
            return false;
        }
        if (WaitForPort(port, 0))
            return true;
        if (Clock::now() >= deadline) {
            m_error = "the peer did not listen on port " + std::to_string(port) + " within " +
                      std::to_string(timeoutMs) + " ms; log:\n" + LogTail();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PeerProcess::Stop()
{
    if (m_watchdog > 0) {
        // First, so it can never signal a process group number that has been handed out again.
        ::kill(m_watchdog, SIGKILL);
        ::waitpid(m_watchdog, nullptr, 0);
        m_watchdog = -1;
    }
    if (m_watchdogPipe >= 0) {
        ::close(m_watchdogPipe);
        m_watchdogPipe = -1;
    }
    // This guard matters: with m_pid at -1, kill(-m_pid, ...) would address process 1.
    if (m_pid <= 0)
        return;
    if (!m_reaped) {
        ::kill(-m_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_stopGraceMs);
        // Running() also reaps the program when it exits, so m_reaped may be true after this loop.
        while (Running() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::kill(-m_pid, SIGKILL);  // the rest of the group (workers, helpers), if any
    // Blocking is fine here, as SIGKILL has just been sent.
    if (!m_reaped) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        m_exitStatus = status;
    }
    m_pid = -1;
}

std::string PeerProcess::LogTail(std::size_t maxBytes) const
{
    if (m_logFile.empty())
        return "(no log)";
    std::ifstream in(m_logFile, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For example, a log of 5000 bytes with a limit of 2000 yields the part from offset 3000 on.
    return all.size() > maxBytes ? all.substr(all.size() - maxBytes) : all;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               int timeoutMs)
{
    if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0)
        return -1;
    // Element 0 is the read end and 1 the write end. The parent must close the child's ends after
    // fork, or its read of the output would never see end of file.
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return -1;
    }
    const auto env = BaseEnvironment({});
    ChildPlan plan;
    plan.argv = CStrings(argv);
    plan.envp = CStrings(env);
    plan.stdinFd = inPipe[0];
    plan.outFd = outPipe[1];
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        ExecChild(plan, parent);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (pid < 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        return -1;
    }
    // All input goes in before any output is read, and closing the pipe afterwards gives the
    // helper its end of input.
    WriteWithoutSigpipe(inPipe[1], input);
    ::close(inPipe[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string collected;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{outPipe[0], POLLIN, 0};
        // The test of left comes first because poll takes a negative timeout as "wait forever".
        // Both a timeout and a poll error kill the helper's whole group.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            ::kill(-pid, SIGKILL);
            break;
        }
        char buf[4096];
        const ssize_t got = ::read(outPipe[0], buf, sizeof buf);
        if (got <= 0)
            break;
        collected.append(buf, static_cast<std::size_t>(got));
    }
    ::close(outPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output != nullptr)
        *output = collected;
    // An ordinary exit gives its code, with 127 for a failed launch; death by a signal, including
    // the timeout's SIGKILL, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

bool PrivateMountsAvailable()
{
    return RunningAsRoot() && PrivateMountsProbe();
}

bool EnsureSystemAccount(const std::string& user, const std::string& password, std::string& why)
{
    // Parallel test processes may all arrive here at once: one creates, the others wait.
    const int fd = LockFile("account-" + user);
    if (fd >= 0)
        ::flock(fd, LOCK_EX);
    // Closing the descriptor releases the lock on each of the returns below.
    struct Unlock {
        int fd;
        ~Unlock()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } unlock{fd};
    // Looked up only after the lock is held, so a process that waited sees the account the first
    // one created.
    const bool exists = ::getpwnam(user.c_str()) != nullptr;
    if (!RunningAsRoot()) {
        if (exists)
            return true;  // the password cannot be checked; assume the lab set it
        why = "the account '" + user + "' is missing and only root can create it";
        return false;
    }
    std::string out;
    // A failed useradd is forgiven when the account exists afterwards, for instance because
    // something outside this lock made it.
    if (!exists &&
        RunProgram({FindProgram("useradd"), "--system", "--no-create-home", "--shell",
                    "/usr/sbin/nologin", user},
                   "", &out) != 0 &&
        ::getpwnam(user.c_str()) == nullptr) {
        why = "useradd " + user + " failed: " + out;
        return false;
    }
    // Runs for existing accounts too, so the password matches what the caller passed. It travels
    // on stdin, which keeps it out of the process list.
    if (RunProgram({FindProgram("chpasswd")}, user + ":" + password + "\n", &out) != 0) {
        why = "chpasswd for " + user + " failed: " + out;
        return false;
    }
    return true;
}

}  // namespace tavrel::test
