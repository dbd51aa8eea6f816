// Test doubles for the socket core: a socket and a layer that record every handler call and
// notification into one shared log, and a plain POSIX loopback peer (no stand-in involved).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "socket/LayeredSocket.h"
#include "socket/SocketDispatchWindow.h"
#include "socket/SocketLayer.h"
#include "tests/common/PosixLoopback.h"

namespace tavrel::test {

// Handler calls and notifications in the order they happened, e.g. "sock.OnConnect(0)",
// "A.state 0->1".
struct EventLog {
    std::vector<std::string> lines;
    void Add(std::string line) { lines.push_back(std::move(line)); }
    int Count(const std::string& line) const;
    std::string Joined() const;  // for failure messages
};

class RecordingLayer;

class RecordingSocket : public CLayeredSocket {
public:
    explicit RecordingSocket(EventLog* log = nullptr, std::string name = "sock")
        : m_log(log), m_name(std::move(name))
    {
    }
    ~RecordingSocket() override;

    void OnAccept(int e) override { Handle("OnAccept", e, accepts, onAccept); }
    void OnClose(int e) override { Handle("OnClose", e, closes, onClose); }
    void OnConnect(int e) override { Handle("OnConnect", e, connects, onConnect); }
    void OnReceive(int e) override { Handle("OnReceive", e, receives, onReceive); }
    void OnSend(int e) override { Handle("OnSend", e, sends, onSend); }
    int OnLayerNotification(CSocketLayer* layer, int kind, int code, std::intptr_t detail) override;

    int Slot() const { return m_slotIndex; }
    long Mask() const { return m_eventMask; }
    DispatchThreadEntry* Entry() const { return m_pThreadEntry; }
    CSocketDispatchWindow* Window() const
    {
        return m_pThreadEntry ? m_pThreadEntry->pWindow : nullptr;
    }
    bool LookupPending() const { return m_hLookupTask != nullptr; }
    bool HasLookupBuffer() const { return m_pLookupBuffer != nullptr; }
    CSocketLayer* Top() const { return m_pTopLayer; }
    CSocketLayer* Bottom() const { return m_pBottomLayer; }
    // Puts this socket object in a slot without a system socket (fills the registry cheaply).
    bool RegisterBare();
    void UnregisterBare();

    int accepts = 0, closes = 0, connects = 0, receives = 0, sends = 0, notifications = 0;
    int lastError = -1;
    int notifyAnswer = 0;
    std::function<void(int)> onAccept, onClose, onConnect, onReceive, onSend;
    std::function<void()> onNotify;

private:
    void Handle(const char* what, int error, int& counter, const std::function<void(int)>& extra);

    EventLog* m_log;
    std::string m_name;
};

// A transparent layer that records its handlers (and ShutDown) before passing them on.
class RecordingLayer : public CSocketLayer {
public:
    RecordingLayer(std::string name, EventLog* log) : m_name(std::move(name)), m_log(log) {}

    void OnAccept(int e) override
    {
        Record("OnAccept", e);
        CSocketLayer::OnAccept(e);
    }
    void OnClose(int e) override
    {
        Record("OnClose", e);
        CSocketLayer::OnClose(e);
    }
    void OnConnect(int e) override
    {
        Record("OnConnect", e);
        CSocketLayer::OnConnect(e);
    }
    void OnReceive(int e) override
    {
        Record("OnReceive", e);
        CSocketLayer::OnReceive(e);
    }
    void OnSend(int e) override
    {
        Record("OnSend", e);
        CSocketLayer::OnSend(e);
    }
    BOOL ShutDown(int how) override
    {
        Record("ShutDown", how);
        return CSocketLayer::ShutDown(how);
    }

    using CSocketLayer::ChangeState;
    using CSocketLayer::NotifyOwner;
    using CSocketLayer::PostLayerEvent;
    void SetState(int state) { m_state = state; }
    void SetSticky(int error) { m_stickyError = error; }
    int Sticky() const { return m_stickyError; }
    CSocketLayer* Lower() const { return m_pLower; }
    CSocketLayer* Upper() const { return m_pUpper; }
    CLayeredSocket* Owner() const { return m_pOwner; }
    const std::string& Name() const { return m_name; }

private:
    void Record(const char* what, int value);

    std::string m_name;
    EventLog* m_log;
};

// The resolver hook for one test; the system resolver is back however the test ends.
struct ScopedResolverHook {
    explicit ScopedResolverHook(win::ResolverHook hook) { win::SetResolverHook(std::move(hook)); }
    ~ScopedResolverHook() { win::SetResolverHook({}); }
    ScopedResolverHook(const ScopedResolverHook&) = delete;
    ScopedResolverHook& operator=(const ScopedResolverHook&) = delete;
};

// The resolver hook of both families for one test (numeric text of either family).
struct ScopedAddressResolverHook {
    explicit ScopedAddressResolverHook(win::AddressResolverHook hook)
    {
        win::SetAddressResolverHook(std::move(hook));
    }
    ~ScopedAddressResolverHook() { win::SetAddressResolverHook({}); }
    ScopedAddressResolverHook(const ScopedAddressResolverHook&) = delete;
    ScopedAddressResolverHook& operator=(const ScopedAddressResolverHook&) = delete;
};

// What the resolver hook answers for one name, and how a look-up of it ends: for a layer's own
// look-up, and for a chain that connects by that name (to a port nobody listens on when
// `refusedPort` is set).
struct ResolverAnswer {
    const char* name;
    std::string host;
    int hookError;
    std::vector<std::uint32_t> addresses;  // network byte order
    bool refusedPort;
    int lookupError;
    int connectError;
};
std::vector<ResolverAnswer> ResolverAnswers();
inline void PrintTo(const ResolverAnswer& row, std::ostream* os)
{
    *os << row.name;
}
// The hook that gives each row's answer for its host.
win::ResolverHook AnswersHook();

// A listening POSIX socket on 127.0.0.1 with an ephemeral port, and POSIX client helpers; all
// waits are bounded. Kept apart from the stand-in so a test can check it from the outside.
class PosixListener {
public:
    PosixListener();
    ~PosixListener();
    PosixListener(const PosixListener&) = delete;
    PosixListener& operator=(const PosixListener&) = delete;
    std::uint16_t Port() const { return m_port; }
    int AcceptOne(int timeoutMs = 5000);  // the accepted descriptor, or -1

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

std::string PosixReceiveSome(int fd, int timeoutMs = 5000);  // "" on EOF or time-out
void PosixClose(int fd);
int OpenDescriptorCount();  // entries of /proc/self/fd
// The same once the calling thread's message queue and its timer descriptor (which it keeps for
// the thread's life) exist, so a count taken before the first socket compares with later ones.
int BaselineDescriptorCount();

// The dispatch window's entry count in the process-wide list, read under its lock.
int DispatchEntryCount();

}  // namespace tavrel::test
