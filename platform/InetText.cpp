// Address text of either family on the system's strict parser and formatter: inet_pton,
// inet_ntop, and inet_ntoa, which is inet_ntop into a thread-local buffer (the one place that
// writes an address as text).
#include "platform/SocketRecord.h"
#include "platform/ws2tcpip.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace win {

int inet_pton(int family, const char* text, void* addr)
{
    const int systemFamily = detail::SystemFamily(family);
    if (systemFamily < 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    if (text == nullptr || addr == nullptr) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }
    // Both layouts are the system's: four bytes, or sixteen in network order.
    static_assert(sizeof(win::in6_addr) == sizeof(::in6_addr));
    return ::inet_pton(systemFamily, text, addr) == 1 ? 1 : 0;
}

const char* inet_ntop(int family, const void* addr, char* buf, std::size_t size)
{
    const int systemFamily = detail::SystemFamily(family);
    if (systemFamily < 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (addr == nullptr || buf == nullptr || size == 0 ||
        ::inet_ntop(systemFamily, addr, buf, static_cast<socklen_t>(size)) == nullptr) {
        WSASetLastError(WSA_INVALID_PARAMETER);  // ENOSPC: the text does not fit
        return nullptr;
    }
    return buf;
}

char* inet_ntoa(in_addr in)
{
    thread_local char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

}  // namespace win
