// CSystemSocket's connect: one attempt, or every address of a name in turn, with a new system
// socket wherever the handle cannot take the attempt (another family, or a connect that failed).
#include <cstring>

#include "socket/LastErrorKeeper.h"
#include "socket/LayeredSocket.h"
#include "socket/SystemSocket.h"
#include "socket/SystemSocketState.h"

namespace tavrel {

namespace {

// The family an address says it is of; 0 when it is too short to say.
int FamilyOf(const win::SOCKADDR* address, int addressLength)
{
    std::uint16_t family = 0;
    if (!address || addressLength < static_cast<int>(sizeof family))
        return 0;
    std::memcpy(&family, address, sizeof family);
    return family;
}

}  // namespace

BOOL CSystemSocket::Connect(const win::SOCKADDR* address, int addressLength)
{
    SystemSocketState& state = State();
    const int family = FamilyOf(address, addressLength);
    const bool knownFamily = family == win::AF_INET || family == win::AF_INET6;
    // A bound local address keeps its family: the system then refuses the other one.
    const bool otherFamily = knownFamily && family != state.family && !state.localAddress;
    const bool renew = (state.stage == ConnectStage::Fresh && otherFamily) ||
                       (state.stage == ConnectStage::Failed && knownFamily);
    if (renew && !Renew(otherFamily ? family : state.family)) {
        state.stage = ConnectStage::Failed;
        return FALSE;
    }
    const bool fresh = state.stage == ConnectStage::Fresh || state.stage == ConnectStage::Failed;
    if (win::connect(m_owner.m_socketHandle, address, addressLength) != win::SOCKET_ERROR) {
        // A stream announces its connect with FD_CONNECT even when it finished at once.
        state.stage = state.socketType == win::SOCK_STREAM ? ConnectStage::Connecting
                                                           : ConnectStage::Connected;
        return TRUE;
    }
    // A refusal of a connect under way or done (WSAEINVAL, WSAEISCONN) leaves it as it is.
    if (win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
        state.stage = ConnectStage::Connecting;
    } else if (fresh) {
        state.stage = ConnectStage::Failed;
    }
    return FALSE;
}

BOOL CSystemSocket::Renew(int family)
{
    SystemSocketState& state = State();
    const win::SOCKET fresh = win::socket(family, state.socketType, 0);
    if (fresh == win::INVALID_SOCKET)
        return FALSE;
    {
        LastErrorKeeper keep;
        win::closesocket(m_owner.m_socketHandle);
    }
    // Same slot and message number: what is still queued for the old handle is dropped by the
    // dispatch window's handle test.
    m_owner.m_socketHandle = fresh;
    state.family = family;
    state.stage = ConnectStage::Fresh;
    if (!Select(Selection()))
        return FALSE;
    const std::optional<std::string> local = state.localAddress;
    return Bind(state.localPort, local ? local->c_str() : nullptr);
}

BOOL CSystemSocket::ConnectToAny(const std::vector<HostAddress>& addresses, unsigned int port)
{
    SystemSocketState& state = State();
    std::vector<HostAddress> usable;
    for (const HostAddress& address : addresses) {
        if (!state.localAddress || address.SystemFamily() == state.family)
            usable.push_back(address);
    }
    state.pending = InterleaveFamilies(usable);
    state.pendingPort = port;
    if (state.pending.empty()) {
        win::WSASetLastError(win::WSAEAFNOSUPPORT);
        return FALSE;
    }
    return ConnectNext();
}

BOOL CSystemSocket::ConnectNext()
{
    SystemSocketState& state = State();
    int error = win::WSAEAFNOSUPPORT;
    while (!state.pending.empty()) {
        const HostAddress next = state.pending.front();
        state.pending.erase(state.pending.begin());
        win::SOCKADDR_STORAGE address{};
        const int length = next.ToSockAddr(state.pendingPort, address);
        const auto* to = reinterpret_cast<const win::SOCKADDR*>(&address);
        // Without layers each attempt is the socket's own (virtual) Connect, as its look-up's
        // connect is; it may close the socket, which ends the list.
        const BOOL started =
            m_owner.m_pBottomLayer ? Connect(to, length) : m_owner.Connect(to, length);
        error = win::WSAGetLastError();
        if (started || error == win::WSAEWOULDBLOCK) {
            if (!state.pending.empty())
                ArmRace();  // the next address gets a head start of its own if this one dawdles
            win::WSASetLastError(error);
            return started;
        }
    }
    win::WSASetLastError(error);
    return FALSE;
}

bool CSystemSocket::ConnectEnded(win::SOCKET handle, int& error)
{
    if (handle != m_owner.m_socketHandle)
        return RacerEnded(error);
    SystemSocketState& state = State();
    state.stage = error == 0 ? ConnectStage::Connected : ConnectStage::Failed;
    if (error == 0) {
        EndRace();
        state.pending.clear();
        return true;
    }
    // The racing attempt takes over; it has the last word now.
    if (PromoteRacer())
        return false;
    EndRace();
    if (state.pending.empty())
        return true;
    if (ConnectNext() || win::WSAGetLastError() == win::WSAEWOULDBLOCK)
        return false;
    error = win::WSAGetLastError();
    return true;
}

void CSystemSocket::AbandonConnect()
{
    SystemSocketState& state = State();
    EndRace();
    state.pending.clear();
    state.stage = ConnectStage::Failed;
    if (m_owner.m_socketHandle == win::INVALID_SOCKET)
        return;
    LastErrorKeeper keep;
    win::WSAAsyncSelect(m_owner.m_socketHandle, m_owner.GetDispatchWindowHandle(), 0, 0);
}

}  // namespace tavrel
