// Fixtures for the proxy layer's own tests: a socket that records every handler call and status,
// and the chain socket -> proxy layer -> FakeWire (tests/common), driven without any network
// traffic.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketLayer.h"
#include "tests/common/FakeWire.h"
#include "tests/common/Loop.h"

namespace tavrel::test {

// One handler call of the owner socket: kind C(onnect) A(ccept) R(eceive) W(rite) X (close).
struct OwnerEvent {
    char kind;
    int error;
    bool operator==(const OwnerEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const OwnerEvent& e)
{
    return os << e.kind << "(" << e.error << ")";
}

struct ProxyStatus {
    int code;
    std::string text;          // PROXY_ERR_REQUEST_FAILED with a text detail
    ProxyBindAddress bound{};  // PROXY_STATUS_BIND_ADDRESS
};

class RecordingSocket : public CLayeredSocket {
public:
    void OnConnect(int e) override { events.push_back({'C', e}); }
    void OnAccept(int e) override { events.push_back({'A', e}); }
    void OnSend(int e) override { events.push_back({'W', e}); }
    void OnClose(int e) override { events.push_back({'X', e}); }
    void OnReceive(int e) override
    {
        events.push_back({'R', e});
        if (!readOnReceive)
            return;
        char buffer[4096];
        for (int i = 0; i < 64; ++i) {  // bounded: the wire never holds more than this
            const int n = Receive(buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int OnLayerNotification(CSocketLayer* layer, int kind, int code, std::intptr_t detail) override
    {
        if (kind == NOTIFY_STATE_CHANGE) {
            if (layer == watched)
                states.push_back(code);
            return 0;
        }
        ProxyStatus s{code, {}, {}};
        if (code == PROXY_ERR_REQUEST_FAILED && detail != 0) {
            s.text = reinterpret_cast<const char*>(detail);
        }
        if (code == PROXY_STATUS_BIND_ADDRESS) {
            std::memcpy(&s.bound, reinterpret_cast<const void*>(detail), sizeof s.bound);
        }
        statuses.push_back(s);
        return 0;
    }

    std::vector<int> StatusCodes() const
    {
        std::vector<int> codes;
        for (const auto& s : statuses)
            codes.push_back(s.code);
        return codes;
    }

    bool readOnReceive = true;
    std::vector<OwnerEvent> events;
    std::vector<ProxyStatus> statuses;
    std::vector<int> states;  // state changes of `watched`
    CSocketLayer* watched = nullptr;
    std::string received;
};

// The proxy layer under test, measuring what each read or close event it handles takes from the
// layer below (through `taken`, a running count of the bytes read there).
class MeteredProxy : public CProxyLayer {
public:
    void OnReceive(int errorCode) override
    {
        Measure([&] { CProxyLayer::OnReceive(errorCode); });
    }
    void OnClose(int errorCode) override
    {
        Measure([&] { CProxyLayer::OnClose(errorCode); });
    }

    bool LookupPending() const { return IsLookupPending(); }

    std::function<std::size_t()> taken;
    std::size_t maxPerEvent = 0;
    int handshakeEvents = 0;  // read and close events that found a handshake running

private:
    template <typename Handle>
    void Measure(Handle handle)
    {
        const std::size_t before = taken ? taken() : 0;
        if (GetHandshakeKind() != HANDSHAKE_NONE)
            ++handshakeEvents;
        handle();
        const std::size_t now = taken ? taken() : 0;
        maxPerEvent = std::max(maxPerEvent, now - before);
    }
};

// The chain socket -> proxy layer -> fake wire, with the real dispatch window carrying the events
// the proxy layer posts upwards. One harness per connection: construct, Attach, drive, destroy.
class WireHarness {
public:
    WireHarness()
    {
        // Names resolve only through this table; nothing reaches the system resolver.
        win::SetResolverHook([](const std::string& name, std::vector<std::uint32_t>& addrs) {
            if (name == "resolves.test") {
                addrs.push_back(0x0302010Au);  // 10.1.2.3
                return 0;
            }
            return win::WSAHOST_NOT_FOUND;
        });
        owner.watched = &proxy;
        proxy.taken = [this] { return wire.consumed.size(); };
    }
    ~WireHarness()
    {
        owner.Close();
        Idle();
        win::SetResolverHook({});
    }
    WireHarness(const WireHarness&) = delete;
    WireHarness& operator=(const WireHarness&) = delete;

    void Attach()
    {
        ASSERT_TRUE(owner.AttachLayer(&proxy));
        ASSERT_TRUE(owner.AttachLayer(&wire));
        ASSERT_TRUE(owner.Create());
        owner.states.clear();
    }

    // The TCP connection to the proxy is up (or failed): the proxy layer starts its handshake.
    void ProxyConnected(int error = 0) { proxy.DispatchEvent(win::FD_CONNECT, error); }

    // Bytes from the proxy arrive in one segment.
    void Arrive(const std::string& bytes)
    {
        wire.Feed(bytes);
        proxy.DispatchEvent(win::FD_READ, 0);
    }

    // The proxy closes: seen as a zero-byte read (FD_READ) or as FD_CLOSE.
    void ProxyCloses(bool asCloseEvent)
    {
        wire.closed = true;
        proxy.DispatchEvent(asCloseEvent ? win::FD_CLOSE : win::FD_READ, 0);
    }

    std::string TakeSent()
    {
        std::string s = wire.sent;
        wire.sent.clear();
        return s;
    }

    // Waits for the proxy layer's look-up of a destination name (the resolver hook answers on
    // the look-up worker), then for the queue to empty.
    void Settle()
    {
        EXPECT_TRUE(RunUntil([this] { return !proxy.LookupPending(); }, 5000));
        Idle();
    }

    // Nothing here waits on the network: every event is already queued, so the queue is idle
    // as soon as a pump dispatches nothing.
    static void Idle()
    {
        for (int i = 0; i < 1000 && win::PumpThreadMessages() > 0; ++i) {
        }
    }

    MeteredProxy proxy;
    FakeWire wire;
    RecordingSocket owner;  // declared last: closed and destroyed before its layers
};

inline std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (const int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace tavrel::test
