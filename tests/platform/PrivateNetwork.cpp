/*
 * Moves a short-lived thread into a new network namespace, prepares it and runs the caller's
 * function there. Each step reports failure as text and an empty string means success, so the
 * first failure skips what follows, the body included. Unsharing must come first: the socket and
 * the /proc file opened afterwards then act on the new namespace and not on the machine's.
 */
#include "tests/platform/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tavrel::test {
namespace {

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string LoopbackUp()
{
    // The socket sends nothing; it is a handle for the interface requests.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Errno("socket");
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        error = Errno("SIOCGIFFLAGS lo");
    } else {
        // Adds the up flag to the flags just read, so the others are kept.
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0)
            error = Errno("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return error;
}

// /proc/sys/net belongs to the network namespace of the thread that opens it.
std::string SetPortRange(const std::string& range)
{
    const int fd = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return Errno("open ip_local_port_range");
    const bool written =
        ::write(fd, range.data(), range.size()) == static_cast<ssize_t>(range.size());
    // The text is built before close, which could overwrite errno. A short write counts as a
    // failure too.
    const std::string error = written ? "" : Errno("write ip_local_port_range");
    ::close(fd);
    return error;
}

}  // namespace

std::string RunInPrivateNetwork(const std::string& portRange, const std::function<void()>& body)
{
    std::string reason;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            reason = Errno("unshare(CLONE_NEWNET)");
            return;
        }
        reason = LoopbackUp();
        if (reason.empty())
            reason = SetPortRange(portRange);
        if (reason.empty())
            body();
    }).join();
    return reason;
}

}  // namespace tavrel::test
