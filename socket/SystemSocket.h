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
    // The system's FD_CONNECT for the handle, before it goes further: false when it failed and
    // the next address is under way (the event ends here); true with the error to deliver
    // otherwise (the last attempt's when every one failed).
    bool ConnectEnded(int& error);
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

    CLayeredSocket& m_owner;
};

}  // namespace tavrel
