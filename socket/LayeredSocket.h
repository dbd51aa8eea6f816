// CLayeredSocket: a non-blocking IPv4 socket whose events arrive as handler calls on the thread
// that created it, optionally through a chain of layers.
#pragma once

#include <cstdint>
#include <string>

#include "socket/SocketDefs.h"

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

class CSocketLayer;
class CSocketDispatchWindow;
struct DispatchThreadEntry;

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
    virtual BOOL Connect(const win::SOCKADDR* address, int addressLength);
    // Dotted text connects at once; a name is looked up asynchronously (TRUE, WSAEWOULDBLOCK;
    // with layers the bottom layer looks it up, and the chain answers FALSE, WSAEWOULDBLOCK).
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

    BOOL Create(unsigned int port = 0, int socketType = win::SOCK_STREAM,
                long eventMask = FD_ALL_EVENTS, const char* localAddress = nullptr);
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

    // To the top layer when one is attached, else to the operating system.
    BOOL Listen(int backlog = 5);
    BOOL ShutDown(int how = win::SD_SEND);
    BOOL GetPeerName(std::string& peerAddress, unsigned int& peerPort);
    BOOL GetPeerName(win::SOCKADDR* address, int* addressLength);

protected:
    friend class CSocketDispatchWindow;
    friend class CSocketLayer;
    friend class CSystemSocket;

    BOOL StartLookup(const char* hostName, unsigned int port);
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
};

}  // namespace tavrel
#pragma GCC visibility pop
