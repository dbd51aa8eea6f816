// Name resolution for every look-up call: getaddrinfo, or the test hook in its place. One hook
// slot serves both hook kinds, so the one set last answers every call; each call keeps the
// families it asked for.
#include "platform/PlatformInternal.h"
#include "platform/ws2tcpip.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace win::detail {
namespace {

constexpr std::size_t kMaxNameLength = 255;  // longest DNS name; anything longer cannot exist

using Hook = std::function<int(const std::string& name, std::vector<ResolvedAddress>& out)>;

struct HookSlot {
    std::mutex mutex;
    Hook hook;
};

HookSlot& Slot()
{
    static HookSlot* slot = new HookSlot;  // never destroyed: the worker may resolve at exit
    return *slot;
}

// Replaces whatever either public setter stored before. A look-up already running is unaffected,
// since Resolve works on its own copy of the hook.
void SetHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(Slot().mutex);
    Slot().hook = std::move(hook);
}

ResolvedAddress FromIpv4(std::uint32_t networkOrder)
{
    ResolvedAddress a{AF_INET, {}};
    std::memcpy(a.bytes, &networkOrder, 4);
    return a;
}

int SystemHints(int family)
{
    // A family that is neither IPv4 nor IPv6 asks the system for both; Resolve's filter then drops
    // what does not match.
    return family == WIN_AF_INET6 ? AF_INET6 : family == AF_INET ? AF_INET : AF_UNSPEC;
}

Resolved ResolveWithSystem(const std::string& name, int family)
{
    Resolved r;
    ::addrinfo hints{};
    hints.ai_family = SystemHints(family);
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    ::addrinfo* list = nullptr;
    // Cleared so that the errno handed to MapAddrInfoError cannot be left over from an earlier
    // call.
    errno = 0;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        r.error = MapAddrInfoError(rc, errno);
        return r;
    }
    // getaddrinfo sets the canonical name on the first entry only, so it is read before the walk.
    r.name = list->ai_canonname != nullptr ? list->ai_canonname : name;
    for (::addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(::sockaddr_in)) {
            const auto* sin = reinterpret_cast<const ::sockaddr_in*>(ai->ai_addr);
            r.addrs.push_back(FromIpv4(sin->sin_addr.s_addr));
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(::sockaddr_in6)) {
            const auto* sin6 = reinterpret_cast<const ::sockaddr_in6*>(ai->ai_addr);
            // Stored under Winsock's family number, because Wanted compares it with the caller's.
            ResolvedAddress a{WIN_AF_INET6, {}};
            std::memcpy(a.bytes, &sin6->sin6_addr, 16);
            r.addrs.push_back(a);
        }
    }
    ::freeaddrinfo(list);
    return r;
}

bool Wanted(const ResolvedAddress& a, int family)
{
    return family == AF_UNSPEC || a.family == family;
}

}  // namespace

Resolved Resolve(const std::string& name, int family)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return Resolved{WSAHOST_NOT_FOUND, {}, {}};
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(Slot().mutex);
        // Copied so that a slow hook holds up no other thread, and a hook may itself set a new one
        // without deadlock.
        hook = Slot().hook;
    }
    Resolved r;
    if (!hook) {
        r = ResolveWithSystem(name, family);
    } else {
        r.name = name;
        r.error = hook(name, r.addrs);  // blocking, without the lock
    }
    // Hooks are not told the family, so their answers are cut down here. One IPv4 address for a
    // WIN_AF_INET6 request leaves an empty list, which becomes WSANO_DATA.
    std::erase_if(r.addrs, [family](const ResolvedAddress& a) { return !Wanted(a, family); });
    if (r.error == 0 && r.addrs.empty())
        r.error = WSANO_DATA;
    // A hook may fail after adding addresses, as when its third text is malformed; callers get no
    // partial list.
    if (r.error != 0)
        r.addrs.clear();
    return r;
}

}  // namespace win::detail

namespace win {

void SetResolverHook(ResolverHook hook)
{
    // Wrapped in the lambda, an empty hook would look set, and Resolve would call it instead of
    // the system.
    if (!hook) {
        detail::SetHook(nullptr);
        return;
    }
    detail::SetHook([hook = std::move(hook)](const std::string& name,
                                             std::vector<detail::ResolvedAddress>& out) {
        std::vector<std::uint32_t> addrs;
        const int error = hook(name, addrs);
        for (std::uint32_t a : addrs)
            out.push_back(detail::FromIpv4(a));
        return error;
    });
}

void SetAddressResolverHook(AddressResolverHook hook)
{
    if (!hook) {
        detail::SetHook(nullptr);
        return;
    }
    detail::SetHook([hook = std::move(hook)](const std::string& name,
                                             std::vector<detail::ResolvedAddress>& out) {
        std::vector<std::string> texts;
        const int error = hook(name, texts);
        if (error != 0)
            return error;
        for (const std::string& text : texts) {
            detail::ResolvedAddress a{WIN_AF_INET6, {}};
            if (inet_pton(WIN_AF_INET6, text.c_str(), a.bytes) != 1) {
                a.family = AF_INET;
                if (inet_pton(AF_INET, text.c_str(), a.bytes) != 1)
                    return WSANO_RECOVERY;  // the hook answered something that is no address
            }
            out.push_back(a);
        }
        return 0;
    });
}

}  // namespace win
