// Per-socket state behind an opaque SOCKET handle, shared by the socket calls and the async-select
// engine. Internal to platform/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/PlatformInternal.h"

namespace win::detail {

enum class SocketState { Unconnected, Connecting, Connected, Listening };

struct Selection {
    std::shared_ptr<WindowRecord> window;  // null: nothing selected
    HWND hwnd = nullptr;
    UINT msg = 0;
    long events = 0;
};

struct SocketRecord {
    SocketRecord(int fdIn, int typeIn, int familyIn) : fd(fdIn), type(typeIn), family(familyIn) {}
    ~SocketRecord();  // closes fd: the descriptor lives as long as any call still uses it
    SocketRecord(const SocketRecord&) = delete;
    SocketRecord& operator=(const SocketRecord&) = delete;

    std::mutex mutex;  // guards everything below
    SOCKET handle = INVALID_SOCKET;
    int fd;
    int type;
    int family;  // the system's AF_INET or AF_INET6
    SocketState state = SocketState::Unconnected;
    bool closed = false;
    bool bound = false;
    bool portDeferred = false;  // bound with port 0: the system picks the port at connect or listen
    bool bindDeferred = false;  // bound to the wildcard address and port 0: no bind made yet
    bool nonBlocking = false;   // the mode the caller chose
    // The descriptor's own mode, made the caller's before a call that it affects: sockets start
    // non-blocking, so one that goes asynchronous never changes it.
    bool fdNonBlocking = true;
    bool everConnected = false;
    bool shutRead = false;
    bool shutWrite = false;
    bool peerClosed = false;  // the peer's FIN has been seen (data may still be unread)
    bool hungUp = false;   // EPOLLHUP/EPOLLERR seen: the descriptor never leaves epoll quiet again
    int latchedError = 0;  // WSA code later calls fail with after an abortive close
    int closeError = 0;    // the FD_CLOSE code of that abortive close
    std::atomic<int> blockingCalls{0};

    Selection sel;
    long posted = 0;          // events posted and not yet re-enabled
    bool writeArmed = false;  // FD_WRITE owed once the socket is writable

    // Read-ahead (ReadAhead.cpp): bytes of a stream taken from the kernel before the recv asks.
    std::unique_ptr<char[]> ahead;  // held while it holds bytes
    std::uint32_t aheadStart = 0;
    std::uint32_t aheadEnd = 0;
    bool aheadFull = false;          // the last fill took all the room: the kernel may hold more
    bool bulk = false;               // the data comes in large blocks: count it, leave it there
    bool drainedAfterClose = false;  // the peer's FIN seen and a read since came back short
    bool readOwed = false;           // on its queue's list for an FD_READ at the next pass

    std::shared_ptr<ThreadQueue> regQueue;  // whose epoll set holds fd (null: none)
    std::uint32_t regMask = 0;
};

std::shared_ptr<SocketRecord> FindSocket(SOCKET s);

// Addresses between Winsock's structures and the system's (the same layouts; AF_INET6 differs).
int SystemFamily(int winFamily);  // -1 for a family the stand-in does not carry
struct SystemAddress {
    alignas(8) unsigned char bytes[28];  // the system's sockaddr_in or sockaddr_in6
    unsigned length = 0;
};
// 0, or WSAEAFNOSUPPORT for another family than the socket's, WSAEFAULT for a short one.
int ReadAddress(const sockaddr* name, int namelen, int systemFamily, SystemAddress& out);
int WriteAddress(const SystemAddress& in, sockaddr* name, int* namelen);  // 0 or WSAEFAULT
bool IsUnspecified(const SystemAddress& a);    // the wildcard address or port 0
bool IsWildcard(const SystemAddress& a);       // the wildcard address, whatever the port
std::uint16_t PortOf(const SystemAddress& a);  // network byte order
unsigned WinAddressLength(int systemFamily);   // what an accepted peer's address needs

// Port 0 at bind: chosen by the system at connect (or listen); getsockname settles it earlier.
// Bound to the wildcard address as well, a stream socket makes no bind at all until then: connect
// and listen bind it as that bind would have.
void SetPortDeferred(SocketRecord& rec, bool deferred);
void SettlePort(SocketRecord& rec);
// The caller's blocking mode; the descriptor follows it before the next call that could block.
void SetNonBlocking(SocketRecord& rec, bool nonBlocking);

// Async-select engine, called with rec.mutex held.
bool CanPost(const SocketRecord& rec, long event);  // selected, and not posted since re-enabled
void PostSocketEvent(SocketRecord& rec, long event, int error);
void SyncInterest(SocketRecord& rec, std::uint32_t keepLazily = 0);
void AnnounceAfterPeerClose(SocketRecord& rec);
void LatchAbort(SocketRecord& rec, int linuxErrno);
int ReadSocketError(SocketRecord& rec);  // the one place SO_ERROR is read
void StopSelection(SocketRecord& rec);

// Read-ahead, called with rec.mutex held.
std::uint32_t Buffered(const SocketRecord& rec);
// FIONREAD: what a recv can take now, read ahead on a connected stream; 0 or a WSA error.
int CountReadable(SocketRecord& rec, unsigned long& available);
// recv from the read-ahead (Buffered() > 0, len > 0): its bytes first, then the kernel's when the
// read-ahead was full. MSG_PEEK leaves them.
int TakeBuffered(SocketRecord& rec, char* buf, int len, int flags);
void DropBuffered(SocketRecord& rec);
// After a recv from the kernel on a stream: what its result says about what is left.
void NoteStreamRead(SocketRecord& rec, std::size_t requested, ssize_t got, int err, int flags);
// After a recv on a stream: FD_READ while data is left, or FD_CLOSE once the peer has closed and
// everything has been read.
void AfterStreamRecv(SocketRecord& rec);
// FD_READ for bytes in the read-ahead, which no readiness of the kernel announces: at the queue's
// next pass over readiness, as the kernel's own would come (HandleOwedRead).
void AnnounceBuffered(SocketRecord& rec);

}  // namespace win::detail
