#include "tests/socket/SocketTestSupport.h"

#include "platform/kernel32.h"
#include "platform/user32.h"

// The system's headers, in any order with the stand-in ones; below them a name both spell
// (FIONREAD, htons) is the system's macro (see platform/winsock.h).
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::test {

int EventLog::Count(const std::string& line) const
{
    int n = 0;
    for (const auto& l : lines)
        n += l == line ? 1 : 0;
    return n;
}

std::string EventLog::Joined() const
{
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

int RecordingSocket::OnLayerNotification(CSocketLayer* layer, int kind, int code,
                                         std::intptr_t detail)
{
    ++notifications;
    if (m_log) {
        const auto* named = dynamic_cast<RecordingLayer*>(layer);
        const std::string who = named ? named->Name() : "?";
        if (kind == NOTIFY_STATE_CHANGE) {
            m_log->Add(who + ".state " + std::to_string(detail) + "->" + std::to_string(code));
        } else {
            m_log->Add(who + ".status " + std::to_string(code));
        }
    }
    if (onNotify)
        onNotify();
    return notifyAnswer;
}

RecordingSocket::~RecordingSocket()
{
    // A bare registration has no system socket, so Close would leave its slot behind.
    if (GetHandle() == win::INVALID_SOCKET && m_slotIndex != -1)
        UnregisterBare();
}

bool RecordingSocket::RegisterBare()
{
    if (!AcquireDispatchWindow())
        return false;
    return Window()->RegisterSocket(this, m_slotIndex) != FALSE;
}

void RecordingSocket::UnregisterBare()
{
    Window()->UnregisterSocket(this);
}

void RecordingSocket::Handle(const char* what, int error, int& counter,
                             const std::function<void(int)>& extra)
{
    ++counter;
    lastError = error;
    if (m_log)
        m_log->Add(m_name + "." + what + "(" + std::to_string(error) + ")");
    if (extra)
        extra(error);
}

void RecordingLayer::Record(const char* what, int value)
{
    if (m_log)
        m_log->Add(m_name + "." + what + "(" + std::to_string(value) + ")");
}

PosixListener::PosixListener()
{
    m_fd = PosixListen(64, m_port);
}

PosixListener::~PosixListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int PosixListener::AcceptOne(int timeoutMs)
{
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string PosixReceiveSome(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return {};
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void PosixClose(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int OpenDescriptorCount()
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir))
            n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
        --n;  // the directory's own descriptor
    }
    return n;
}

int BaselineDescriptorCount()
{
    win::GetThreadQueueFd();
    // The queue's timer descriptor too, which the thread's first timer makes for good.
    if (const win::UINT_PTR id = win::SetTimer(nullptr, 0, win::USER_TIMER_MAXIMUM, nullptr))
        win::KillTimer(nullptr, id);
    return OpenDescriptorCount();
}

std::vector<ResolverAnswer> ResolverAnswers()
{
    const std::uint32_t lo = win::htonl(win::INADDR_LOOPBACK);
    constexpr int kNotFound = win::WSAHOST_NOT_FOUND;
    constexpr int kAgain = win::WSATRY_AGAIN;
    constexpr int kNoRecovery = win::WSANO_RECOVERY;
    constexpr int kNoData = win::WSANO_DATA;
    // name, host, the hook's error and addresses, refused port, look-up error, connect error
    return {
        {"HostNotFound", "gone.test", kNotFound, {}, false, kNotFound, kNotFound},
        {"TryAgain", "later.test", kAgain, {}, false, kAgain, kAgain},
        {"NoRecovery", "broken.test", kNoRecovery, {}, false, kNoRecovery, kNoRecovery},
        {"NoData", "nodata.test", kNoData, {}, false, kNoData, kNoData},
        {"EmptyAnswer", "empty.test", 0, {}, false, kNoData, kNoData},
        // Longer than any DNS name: refused before the resolver is asked.
        {"NameTooLong", std::string(300, 'n') + ".test", 0, {lo}, false, kNotFound, kNotFound},
        // Resolves, but the connect fails at once (the system refuses the any-address).
        {"AnyAddress", "zero.test", 0, {0}, false, 0, win::WSAEADDRNOTAVAIL},
        // Resolves, and the network refuses the connect.
        {"NobodyListening", "refused.test", 0, {lo}, true, 0, win::WSAECONNREFUSED},
    };
}

win::ResolverHook AnswersHook()
{
    return [](const std::string& name, std::vector<std::uint32_t>& addrs) {
        for (const ResolverAnswer& row : ResolverAnswers()) {
            if (row.host == name) {
                addrs = row.addresses;
                return row.hookError;
            }
        }
        return win::WSAHOST_NOT_FOUND;
    };
}

int DispatchEntryCount()
{
    win::EnterCriticalSection(&g_dispatchLock);
    int n = 0;
    for (const DispatchThreadNode* node = g_dispatchThreads; node; node = node->next)
        ++n;
    win::LeaveCriticalSection(&g_dispatchLock);
    return n;
}

}  // namespace tavrel::test
