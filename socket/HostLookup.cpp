// Host entries read in one place, and the asynchronous look-up the layers use.
#include "socket/HostLookup.h"

#include <cstring>

#include "socket/LastErrorKeeper.h"

namespace tavrel {

HostAddress HostAddress::FromIPv4(std::uint32_t networkOrder)
{
    HostAddress address;
    address.family = AddressFamily::IPv4;
    std::memcpy(address.bytes.data(), &networkOrder, 4);
    return address;
}

std::uint32_t HostAddress::IPv4() const
{
    std::uint32_t networkOrder = 0;
    std::memcpy(&networkOrder, bytes.data(), 4);
    return networkOrder;
}

win::SOCKADDR_IN HostAddress::ToSockAddrIn(unsigned int port) const
{
    win::SOCKADDR_IN address{};
    address.sin_family = win::AF_INET;
    address.sin_port = win::htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = IPv4();
    return address;
}

std::vector<HostAddress> HostAddressesOf(const win::hostent* host)
{
    std::vector<HostAddress> addresses;
    if (!host || !host->h_addr_list)
        return addresses;
    for (char** entry = host->h_addr_list; *entry; ++entry) {
        if (host->h_addrtype == win::AF_INET && host->h_length == 4) {
            std::uint32_t networkOrder = 0;
            std::memcpy(&networkOrder, *entry, 4);
            addresses.push_back(HostAddress::FromIPv4(networkOrder));
        }
    }
    return addresses;
}

const HostAddress* FirstIPv4(const std::vector<HostAddress>& addresses)
{
    for (const HostAddress& address : addresses) {
        if (address.family == AddressFamily::IPv4)
            return &address;
    }
    return nullptr;
}

int ReadLookupReply(const char* buffer, win::LPARAM reply, std::vector<HostAddress>& addresses)
{
    addresses.clear();
    if (const int error = win::WSAGETASYNCERROR(reply))
        return error;
    addresses = HostAddressesOf(reinterpret_cast<const win::hostent*>(buffer));
    return addresses.empty() ? win::WSANO_DATA : 0;
}

BOOL CHostLookup::Start(win::HWND window, const char* hostName)
{
    if (m_hTask) {
        win::WSASetLastError(win::WSAEALREADY);  // one buffer, one look-up
        return FALSE;
    }
    if (!hostName) {
        win::WSASetLastError(win::WSAEINVAL);
        return FALSE;
    }
    m_buffer.reset(new char[HOST_LOOKUP_BUFFER_SIZE]);
    m_hTask = win::WSAAsyncGetHostByName(window, WM_SOCKET_LOOKUP_DONE, hostName, m_buffer.get(),
                                         HOST_LOOKUP_BUFFER_SIZE);
    if (m_hTask)
        return TRUE;
    m_buffer.reset();
    return FALSE;
}

void CHostLookup::Cancel()
{
    if (!m_hTask)
        return;
    // Housekeeping: whoever cancels reports its own error, not the cancellation's.
    LastErrorKeeper keep;
    win::WSACancelAsyncRequest(m_hTask);
    m_hTask = nullptr;
    m_buffer.reset();
}

int CHostLookup::Finish(win::LPARAM reply, std::vector<HostAddress>& addresses)
{
    const int error = ReadLookupReply(m_buffer.get(), reply, addresses);
    m_hTask = nullptr;
    m_buffer.reset();
    return error;
}

}  // namespace tavrel
