// The system socket under a CLayeredSocket and its chain: the only code that makes socket calls on
// the socket's handle, gives the handle its slot in the dispatch window and selects its events.
// The socket uses it when no layer is attached; the bottom layer of a chain uses it when layers
// are. Internal to the socket core.
#pragma once

#include <string>

#include "socket/SocketDefs.h"

namespace tavrel {

class CLayeredSocket;

class CSystemSocket {
public:
    explicit CSystemSocket(CLayeredSocket& owner) : m_owner(owner) {}

    // The handle, its slot, the owner's event mask (through AsyncSelect), the selection and the
    // bind. Without layers the owner's mask is the selection; a chain hears every event. A
    // failure after the handle exists closes the owner and keeps the failing call's error.
    BOOL Create(unsigned int port, int socketType, long eventMask, const char* localAddress);
    // Selects events for the owner's window, under the owner's slot.
    BOOL Select(long events);
    BOOL Bind(unsigned int port, const char* localAddress);
    BOOL Connect(const win::SOCKADDR* address, int addressLength);
    BOOL Listen(int backlog);
    // The next connection goes to newSocket, with a slot and no selected events.
    BOOL Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength);
    int Send(const void* buffer, int length, int flags);
    int Receive(void* buffer, int length, int flags);
    BOOL ShutDown(int how);
    BOOL GetPeerName(std::string& peerAddress, unsigned int& peerPort);
    BOOL GetPeerName(win::SOCKADDR* address, int* addressLength);
    BOOL IOCtl(long command, unsigned long* argument);
    // Closes the handle and gives the slot back; the owner's layers and look-up are its own.
    void Close();

private:
    // Puts the owner in a slot of its window; without a free slot it closes what was made and
    // fails with WSAEMFILE.
    BOOL Register();
    // Gives an accepted handle to the owner: dispatch window, slot, no selected events.
    BOOL Adopt(win::SOCKET handle);

    CLayeredSocket& m_owner;
};

}  // namespace tavrel
