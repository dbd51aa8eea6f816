// Socket addresses between Winsock's structures and the system's, and the calls that report them
// (getpeername, getsockname). The layouts are the same; only AF_INET6's number differs.
#include "platform/SocketRecord.h"
#include "platform/ws2tcpip.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace win::detail {
namespace {

static_assert(sizeof(::sockaddr_in) == sizeof(win::sockaddr_in));
static_assert(sizeof(::sockaddr_in6) == sizeof(win::sockaddr_in6));
static_assert(sizeof(SystemAddress::bytes) >= sizeof(::sockaddr_in6));

int Fail(int error)
{
    WSASetLastError(error);
    return SOCKET_ERROR;
}

int WinFamily(int systemFamily)
{
    return systemFamily == AF_INET6 ? WIN_AF_INET6 : systemFamily;
}

}  // namespace

int SystemFamily(int winFamily)
{
    if (winFamily == AF_INET)
        return AF_INET;
    if (winFamily == WIN_AF_INET6)
        return AF_INET6;
    return -1;
}

unsigned WinAddressLength(int systemFamily)
{
    return systemFamily == AF_INET6 ? sizeof(win::sockaddr_in6) : sizeof(win::sockaddr_in);
}

int ReadAddress(const sockaddr* name, int namelen, int systemFamily, SystemAddress& out)
{
    if (name == nullptr || namelen < static_cast<int>(sizeof name->sa_family))
        return WSAEFAULT;
    std::uint16_t family;
    std::memcpy(&family, name, sizeof family);
    if (SystemFamily(family) != systemFamily)
        return WSAEAFNOSUPPORT;
    const unsigned length = WinAddressLength(systemFamily);
    if (namelen < static_cast<int>(length))
        return WSAEFAULT;
    out = SystemAddress{};
    std::memcpy(out.bytes, name, length);
    const auto systemValue = static_cast<sa_family_t>(systemFamily);
    std::memcpy(out.bytes, &systemValue, sizeof systemValue);
    if (systemFamily == AF_INET)
        std::memset(reinterpret_cast<::sockaddr_in*>(out.bytes)->sin_zero, 0, 8);
    out.length = length;
    return 0;
}

int WriteAddress(const SystemAddress& in, sockaddr* name, int* namelen)
{
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(in.length))
        return WSAEFAULT;
    unsigned char out[sizeof in.bytes];
    std::memcpy(out, in.bytes, in.length);
    sa_family_t systemFamily;
    std::memcpy(&systemFamily, in.bytes, sizeof systemFamily);
    const auto family = static_cast<std::uint16_t>(WinFamily(systemFamily));
    std::memcpy(out, &family, sizeof family);
    std::memcpy(name, out, in.length);
    *namelen = static_cast<int>(in.length);
    return 0;
}

bool IsUnspecified(const SystemAddress& a)
{
    return PortOf(a) == 0 || IsWildcard(a);
}

bool IsWildcard(const SystemAddress& a)
{
    sa_family_t family;
    std::memcpy(&family, a.bytes, sizeof family);
    if (family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const ::sockaddr_in6*>(a.bytes);
        static const ::in6_addr any{};
        return std::memcmp(&in6->sin6_addr, &any, sizeof any) == 0;
    }
    return reinterpret_cast<const ::sockaddr_in*>(a.bytes)->sin_addr.s_addr == 0;
}

std::uint16_t PortOf(const SystemAddress& a)
{
    std::uint16_t port;  // at the same offset in both families
    std::memcpy(&port, a.bytes + offsetof(::sockaddr_in, sin_port), sizeof port);
    static_assert(offsetof(::sockaddr_in, sin_port) == offsetof(::sockaddr_in6, sin6_port));
    return port;
}

void SetPortDeferred(SocketRecord& rec, bool deferred)
{
    const int value = deferred ? 1 : 0;
    ::setsockopt(rec.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &value, sizeof value);
}

// A stream socket bound to port 0 gets its port at connect, where the system may share a local
// port between different peers and reuse one in TIME_WAIT; chosen at bind, every connection that
// closed first would keep a port of its own for a minute. Winsock names the port at bind, so a
// getsockname before the connect settles it there and then.
void SettlePort(SocketRecord& rec)
{
    if (!rec.portDeferred || rec.state != SocketState::Unconnected)
        return;
    if (rec.bindDeferred) {
        // The bind the caller asked for, made now; the system names the port at once.
        SystemAddress any{};
        const auto family = static_cast<sa_family_t>(rec.family);
        std::memcpy(any.bytes, &family, sizeof family);
        any.length = rec.family == AF_INET6 ? sizeof(::sockaddr_in6) : sizeof(::sockaddr_in);
        ::bind(rec.fd, reinterpret_cast<::sockaddr*>(any.bytes), any.length);
        rec.bindDeferred = false;
        rec.portDeferred = false;
        return;
    }
    SetPortDeferred(rec, false);
    ::sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    SystemAddress bound;
    if (::getsockname(rec.fd, reinterpret_cast<::sockaddr*>(&addr), &len) == 0 &&
        len <= sizeof bound.bytes) {
        std::memcpy(bound.bytes, &addr, len);
        bound.length = len;
        if (PortOf(bound) == 0)
            ::bind(rec.fd, reinterpret_cast<::sockaddr*>(&addr), len);  // the port only: allowed
    }
    rec.portDeferred = false;
}

}  // namespace win::detail

namespace win {

namespace {

// getpeername and getsockname differ only in the system call and in Winsock's "not bound yet".
int QueryAddress(SOCKET s, sockaddr* name, int* namelen, int (*query)(int, ::sockaddr*, socklen_t*),
                 bool requireBound)
{
    auto rec = detail::FindSocket(s);
    if (!rec)
        return detail::Fail(WSAENOTSOCK);
    if (requireBound) {
        std::lock_guard<std::mutex> lock(rec->mutex);
        detail::SettlePort(*rec);
    }
    ::sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (query(rec->fd, reinterpret_cast<::sockaddr*>(&addr), &len) != 0) {
        return detail::Fail(detail::MapErrno(errno, detail::ErrorContext::Generic));
    }
    if (requireBound && !rec->bound)
        return detail::Fail(WSAEINVAL);
    detail::SystemAddress found;
    found.length = detail::WinAddressLength(rec->family);
    std::memcpy(found.bytes, &addr, found.length);
    if (const int err = detail::WriteAddress(found, name, namelen))
        return detail::Fail(err);
    return 0;
}

}  // namespace

int getpeername(SOCKET s, sockaddr* name, int* namelen)
{
    return QueryAddress(s, name, namelen, ::getpeername, false);
}

int getsockname(SOCKET s, sockaddr* name, int* namelen)
{
    return QueryAddress(s, name, namelen, ::getsockname, true);
}

}  // namespace win
