// CLayeredSocket: a non-blocking IPv4 or IPv6 socket whose events arrive as handler calls on the
// thread that created it, optionally through a chain of layers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "socket/SocketDefs.h"

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

class CSocketLayer;
class CSocketDispatchWindow;
class CConnectClock;
struct DispatchThreadEntry;
struct SystemSocketState;

class CLayeredSocket {
public:
    CLayeredSocket();
    virtual ~CLayeredSocket();

    CLayeredSocket(const CLayeredSocket&) = delete;
    CLayeredSocket& operator=(const CLayeredSocket&) = delete;

    // Takes the next pending connection into newSocket (which gets no selected events yet).
    virtual BOOL Accept(CLayeredSocket& newSocket, win::SOCKADDR* address = nullptr,
                        int* addressLength = nullptr);
    // Closes the chain from the top down, then the system socket; detaches the layers.
    virtual void Close();
    // An address of either family (SOCKADDR_IN or SOCKADDR_IN6). One of the other family than the
    // socket's is connected from a new system socket of its family, which takes the old one's
    // place (GetHandle changes), unless a local address was given to Create.
    virtual BOOL Connect(const win::SOCKADDR* address, int addressLength);
    // Dotted IPv4 or IPv6 text (also "[v6]") connects at once; a name is looked up
    // asynchronously (TRUE, WSAEWOULDBLOCK; with layers the bottom layer looks it up, and the
    // chain answers FALSE, WSAEWOULDBLOCK). Every address of the name is tried in turn, the
    // families taking turns, the next after a failure, or beside one that has not answered within
    // 250 ms (at most two at a time; the first to connect wins); OnConnect comes once, with the
    // last attempt's error when all fail.
    virtual BOOL Connect(const char* hostName, unsigned int port);
    virtual int Receive(void* buffer, int length, int flags = 0);
    virtual int Send(const void* buffer, int length, int flags = 0);

    virtual void OnAccept(int errorCode);
    virtual void OnClose(int errorCode);
    virtual void OnConnect(int errorCode);
    virtual void OnReceive(int errorCode);
    virtual void OnSend(int errorCode);
    // Layers report state changes and their own status here; the answer matters only for a
    // certificate decision, where 0 means refusal.
    virtual int OnLayerNotification(CSocketLayer* layer, int kind, int code, std::intptr_t detail);

    // An IPv4 socket; localAddress is dotted text or null for any address.
    BOOL Create(unsigned int port = 0, int socketType = win::SOCK_STREAM,
                long eventMask = FD_ALL_EVENTS, const char* localAddress = nullptr);
    // A socket of the family; localAddress is text of that family or null for any address.
    BOOL Create(AddressFamily family, unsigned int port = 0, int socketType = win::SOCK_STREAM,
                long eventMask = FD_ALL_EVENTS, const char* localAddress = nullptr);
    // localAddress is text of the socket's family (dotted IPv4, IPv6) or null for any address.
    BOOL Bind(unsigned int port, const char* localAddress = nullptr);
    BOOL AsyncSelect(long eventMask = FD_ALL_EVENTS);
    BOOL IOCtl(long command, unsigned long* argument);
    win::SOCKET GetHandle() const { return m_socketHandle; }
    static int GetLastSocketError();
    win::HWND GetDispatchWindowHandle() const;

    // Only before Create: the first layer is the top, each later one goes below all others.
    BOOL AttachLayer(CSocketLayer* layer);
    void DetachAllLayers();

    BOOL AcquireDispatchWindow();
    void ReleaseDispatchWindow();

    // One timeout over a whole Connect, for the Connects that follow (0, the default: none). It
    // covers the look-up, every address's TCP connect, every proxy handshake and the TLS
    // handshake. When it runs out the chain is aborted (every layer LAYER_ABORTED with
    // WSAETIMEDOUT), and the owner gets OnConnect(WSAETIMEDOUT) once and no event after it until
    // Close (or, without layers, a new Connect); Send and Receive fail with WSAETIMEDOUT. A TLS
    // layer has passed OnConnect(0) up before its handshake: a timeout in the handshake is then a
    // second OnConnect, with WSAETIMEDOUT. While the TLS layer waits for a deferred certificate
    // decision the clock stands still.
    void SetConnectTimeout(unsigned int milliseconds);
    unsigned int GetConnectTimeout() const;

    // To the top layer when one is attached, else to the operating system.
    BOOL Listen(int backlog = 5);
    BOOL ShutDown(int how = win::SD_SEND);
    // The address as text in the usual form: dotted IPv4, or IPv6 as RFC 5952 writes it ("::1").
    BOOL GetPeerName(std::string& peerAddress, unsigned int& peerPort);
    BOOL GetPeerName(win::SOCKADDR* address, int* addressLength);
    // The system socket's own address (below any layer: a proxy's tunnel has no other).
    BOOL GetSockName(std::string& localAddress, unsigned int& localPort);
    BOOL GetSockName(win::SOCKADDR* address, int* addressLength);

protected:
    friend class CSocketDispatchWindow;
    friend class CSocketLayer;
    friend class CSystemSocket;
    friend class CConnectClock;

    BOOL CreateOfFamily(int family, unsigned int port, int socketType, long eventMask,
                        const char* localAddress);
    BOOL StartLookup(const char* hostName, unsigned int port);
    void CancelOwnLookup();
    // The connect clock ran out: aborts the chain and tells the owner.
    void TimeOutConnect();
    // After a time-out Send and Receive fail with WSAETIMEDOUT (until Close or the next Connect).
    bool RefuseAfterTimeout() const;
    // Frees the records of layer events still queued for this socket.
    void DropQueuedLayerEvents();

    win::SOCKET m_socketHandle;
    int m_slotIndex;
    long m_eventMask;
    char* m_pLookupBuffer;
    win::HANDLE m_hLookupTask;
    unsigned int m_lookupPort;
    DispatchThreadEntry* m_pThreadEntry;
    CSocketLayer* m_pTopLayer;
    CSocketLayer* m_pBottomLayer;
    // The system socket's family, its bind, and the addresses a connect has still to try.
    std::unique_ptr<SystemSocketState> m_pSystem;
    std::unique_ptr<CConnectClock> m_pConnectClock;
};

}  // namespace tavrel
#pragma GCC visibility pop
