// CSocketLayer: base of every layer between a CLayeredSocket and its system socket. Calls go down
// through the Forward* operations, events come up through DispatchEvent and the On* handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "socket/HostLookup.h"
#include "socket/SocketDefs.h"

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

class CLayeredSocket;
class CSystemSocket;

class CSocketLayer {
public:
    CSocketLayer();
    // A layer still in a chain takes itself out: its neighbours and the socket close ranks, and
    // its look-ups and the events queued for it go with it. So layers may end before their
    // socket (members of it, or declared after it) as well as after it.
    virtual ~CSocketLayer();

    CSocketLayer(const CSocketLayer&) = delete;
    CSocketLayer& operator=(const CSocketLayer&) = delete;

    // Overrides:            proxy  ssl
    //   destructor           yes   yes
    //   OnAccept             no    no
    //   OnClose              yes   no
    //   OnConnect            yes   no
    //   OnReceive            yes   yes
    //   OnSend               no    yes
    //   Accept               yes   no
    //   Close                yes   yes
    //   Connect (both)       yes   yes
    //   Create               no    no
    //   GetPeerName (both)   yes   no
    //   Listen               yes   no
    //   Receive, Send        yes   yes
    //   ShutDown             no    yes
    //   OnCloseFromBelow     no    yes
    //   OnLookupDone         yes   no
    //
    // Helpers of the base they call:        proxy  ssl
    //   StartLookup, CancelLookup             yes   no    the destination's local look-up
    //   HoldConnectClock, ReleaseConnectClock yes   yes   over the proxy or TLS handshake
    //   PauseConnectClock                     no    yes   during a certificate decision
    //   NotifyOwner, PostLayerEvent           yes   yes

    // Upward events: the base passes each to the upper layer at once, at the top to the owner's
    // handler when the owner's mask holds the event's bit.
    virtual void OnAccept(int errorCode);
    virtual void OnClose(int errorCode);
    virtual void OnConnect(int errorCode);
    virtual void OnReceive(int errorCode);
    virtual void OnSend(int errorCode);

    // Downward operations: the base calls the Forward* operation of the same name.
    virtual BOOL Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength);
    virtual void Close();
    virtual BOOL Connect(const win::SOCKADDR* address, int addressLength);
    virtual BOOL Connect(const char* hostName, unsigned int port);
    virtual BOOL Create(unsigned int port, int socketType, long eventMask,
                        const char* localAddress);
    virtual BOOL GetPeerName(std::string& peerAddress, unsigned int& peerPort);
    virtual BOOL GetPeerName(win::SOCKADDR* address, int* addressLength);
    virtual BOOL Listen(int backlog);
    virtual int Receive(void* buffer, int length, int flags = 0);
    virtual int Send(const void* buffer, int length, int flags = 0);
    virtual BOOL ShutDown(int how = win::SD_SEND);

    // An FD_CLOSE from below that DispatchEvent is about to handle, before the layer's state
    // follows it: a layer whose own protocol has an end of its own (TLS) tells that end first.
    // TRUE means the layer has taken the close over and ends the connection itself (through
    // PostLayerEvent); DispatchEvent then does nothing more. The base returns FALSE.
    virtual BOOL OnCloseFromBelow(int errorCode);

    void JoinChain(CSocketLayer* upper, CLayeredSocket* owner);
    CSocketLayer* AppendBelow(CSocketLayer* newLayer, CLayeredSocket* owner);
    // The socket lets go of its chain (Close): this layer and every one below it cancel their
    // look-ups and take no more; their links and states stay as they are.
    void LeaveChain();

    // Runs the state machine for an event from the dispatch window, then the handler.
    void DispatchEvent(int event, int error);

    int GetState() const { return m_state; }

protected:
    BOOL ForwardAccept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength);
    void ForwardClose();
    BOOL ForwardConnect(const win::SOCKADDR* address, int addressLength);
    BOOL ForwardConnect(const char* hostName, unsigned int port);
    BOOL ForwardCreate(unsigned int port, int socketType, long eventMask, const char* localAddress);
    BOOL ForwardGetPeerName(std::string& peerAddress, unsigned int& peerPort);
    BOOL ForwardGetPeerName(win::SOCKADDR* address, int* addressLength);
    BOOL ForwardListen(int backlog);
    int ForwardReceive(void* buffer, int length, int flags);
    int ForwardSend(const void* buffer, int length, int flags);
    BOOL ForwardShutDown(int how);

    // Posts the event through the dispatch window: to the upper layer (the socket at the top)
    // when toUpper, else to this layer itself.
    BOOL PostLayerEvent(int event, int error, BOOL toUpper);
    // Keeps the thread's last socket error across the owner's handler.
    int NotifyOwner(int kind, int code, std::intptr_t detail);
    void ChangeState(int newState);

    // A host look-up of the layer's own, through the dispatch window like the socket's: TRUE
    // when it has started, and then OnLookupDone follows once, unless Close, CancelLookup or the
    // layer's destruction comes first. FALSE with the last error when it cannot start:
    // WSAENOTSOCK before Create or after Close, WSAEALREADY while one is pending, WSAEINVAL
    // without a name.
    BOOL StartLookup(const char* hostName);
    void CancelLookup();
    bool IsLookupPending() const { return m_lookup.IsPending(); }
    // The look-up's end: error 0 with at least one address (in the resolver's order), or one of
    // WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA (WSAENOBUFS for an answer too
    // large to keep) with none. The look-up is over when this runs: the handler may start the
    // next one, close the socket or destroy the layer.
    virtual void OnLookupDone(int error, const std::vector<HostAddress>& addresses);

    // The owner's connect timeout (CLayeredSocket::SetConnectTimeout) runs until the connect has
    // reached the owner and no layer holds it: a layer whose handshake goes on after it has passed
    // the connect up (or may do so) holds it until the handshake is done or has failed. A layer
    // waiting for its owner (a certificate decision) pauses it. Each layer holds and pauses at most
    // once; without a connect under way with a timeout these change nothing that matters.
    void HoldConnectClock();
    void ReleaseConnectClock();
    void PauseConnectClock(bool paused);

    CLayeredSocket* m_pOwner;
    int m_state;
    int m_stickyError;
    CSocketLayer* m_pLower;
    CSocketLayer* m_pUpper;

private:
    friend class CLayeredSocket;  // marks the layers it holds
    friend class CSocketDispatchWindow;

    CSystemSocket System() const;
    // The bottom of the chain connecting by name: dotted text at once, a name through the
    // dispatch window, the connect when it has resolved.
    BOOL ConnectAtBottom(const char* hostName, unsigned int port);
    void ConnectResolved(int error, const std::vector<HostAddress>& addresses);
    // A look-up completion for this layer, if the task is one of its look-ups.
    bool CompleteLookup(win::HANDLE task, win::LPARAM reply);
    void CancelLookups();
    // Out of a live socket's chain, in the destructor: no call reaches the owner's handlers.
    void Unlink();
    // The owner's connect timed out: look-ups end, the error sticks, the state is LAYER_ABORTED.
    void AbortConnect(int error);

    bool m_bInChain;              // attached by a socket that has not let go yet
    CHostLookup m_lookup;         // StartLookup's
    CHostLookup m_connectLookup;  // the bottom's connect by name
    unsigned int m_connectPort;   // host byte order, for m_connectLookup
};

}  // namespace tavrel
#pragma GCC visibility pop
