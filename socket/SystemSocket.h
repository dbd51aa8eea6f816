// The system socket under a CLayeredSocket and its chain: the only code that makes socket calls on
// the socket's handle, gives the handle its slot in the dispatch window and selects its events.
// The socket uses it when no layer is attached; the bottom layer of a chain uses it when layers
// are. Internal to the socket core.
//
// A connect may need another system socket than the one Create made: for an address of the other
// family, and for every attempt after a failed one. That socket takes the old one's place under
// the owner (its handle becomes the owner's, in the same slot, with the same selection and
// bind), so the owner, its chain and the dispatch window go on as before.
#pragma once

#include <string>
#include <vector>

#include "socket/HostLookup.h"
#include "socket/SocketDefs.h"

namespace tavrel {

class CLayeredSocket;
struct SystemSocketState;

class CSystemSocket {
public:
    explicit CSystemSocket(CLayeredSocket& owner) : m_owner(owner) {}

    // The handle (of the family in the owner's state), its slot, the owner's event mask (through
    // AsyncSelect), the selection and the bind. Without layers the owner's mask is the selection;
    // a chain hears every event. A failure after the handle exists closes the owner and keeps the
    // failing call's error.
    BOOL Create(unsigned int port, int socketType, long eventMask, const char* localAddress);
    // Selects events for the owner's window, under the owner's slot.
    BOOL Select(long events);
    // The local address is read in the handle's family (dotted IPv4, or IPv6 text).
    BOOL Bind(unsigned int port, const char* localAddress);
    // One attempt, on a new system socket when the address is of the other family (unless a
    // local address was bound) or the handle's last connect failed.
    BOOL Connect(const win::SOCKADDR* address, int addressLength);
    // A connect to each address in turn, the families interleaved, the next after a failure:
    // TRUE or FALSE with WSAEWOULDBLOCK while an attempt is under way, FALSE with the last
    // attempt's error when every one has failed at once. With a local address bound, only
    // addresses of its family are tried (WSAEAFNOSUPPORT when there is none).
    BOOL ConnectToAny(const std::vector<HostAddress>& addresses, unsigned int port);
    // The system's FD_CONNECT for the handle (the owner's, or the racing attempt's), before it
    // goes further: false when it ends here (an attempt failed and another is under way); true
    // with the error to deliver otherwise (the last attempt's when every one failed). A racing
    // attempt that connects first becomes the owner's system socket.
    bool ConnectEnded(win::SOCKET handle, int& error);
    // The handle of a second attempt racing the owner's (RFC 8305): it reports only its connect.
    bool IsRacer(win::SOCKET handle) const;
    // The race timer fired: the next address starts beside the one under way.
    void RaceTimerFired(win::UINT_PTR id);
    // The connect timed out: no more attempts, no more events from the handle (a new Connect
    // takes a new system socket).
    void AbandonConnect();
    BOOL Listen(int backlog);
    // The next connection goes to newSocket, with a slot and no selected events.
    BOOL Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength);
    int Send(const void* buffer, int length, int flags);
    int Receive(void* buffer, int length, int flags);
    BOOL ShutDown(int how);
    // Addresses as text in the usual form: dotted IPv4, IPv6 as RFC 5952 writes it.
    BOOL GetPeerName(std::string& peerAddress, unsigned int& peerPort);
    BOOL GetPeerName(win::SOCKADDR* address, int* addressLength);
    BOOL GetSockName(std::string& address, unsigned int& port);
    BOOL GetSockName(win::SOCKADDR* address, int* addressLength);
    BOOL IOCtl(long command, unsigned long* argument);
    // Closes the handle and gives the slot back; the owner's layers and look-up are its own.
    void Close();

private:
    SystemSocketState& State() const;
    // Puts the owner in a slot of its window; without a free slot it closes what was made and
    // fails with WSAEMFILE.
    BOOL Register();
    // Gives an accepted handle to the owner: dispatch window, slot, no selected events.
    BOOL Adopt(win::SOCKET handle, const SystemSocketState& listener);
    // A new system socket of the family in the old one's place: same slot, selection and bind.
    BOOL Renew(int family);
    // Tries the pending addresses until one is under way or none is left.
    BOOL ConnectNext();
    BOOL SelectHandle(win::SOCKET handle, long events);
    // What the system socket reports: every event to a chain, the owner's mask without one.
    long Selection() const;
    BOOL BindHandle(win::SOCKET handle, int family, unsigned int port, const char* localAddress);

    // The race (SystemSocketRace.cpp): a second attempt, on a system socket of its own in the
    // owner's slot, once the first has had CONNECTION_ATTEMPT_DELAY_MS without an answer.
    void ArmRace();
    void StartRacer();
    bool RacerEnded(int& error);
    // The owner's attempt failed: a racing one in flight becomes the owner's.
    bool PromoteRacer();
    // Closes the racing attempt and stops the race timer.
    void EndRace();

    CLayeredSocket& m_owner;
};

}  // namespace tavrel
