// Drives CProxyLayer's reply steps with arbitrary bytes in arbitrary pieces, without sockets:
// the shared FakeWire below plays the proxy, the owner is never created (so nothing is posted), and
// the layer's status reports are checked as they come.
//
// Input: byte 0 chooses the set-up (credentials, bind, destination by name, peer-name failure,
// an IPv6 destination);
// then a sequence of pieces, each a length byte L and L bytes. L = 0 makes a read event with
// nothing new, L >= 0xF0 ends the input with a close (0xF0-0xF7 as FD_CLOSE, else as a zero read).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ws2tcpip.h"
#include "proxy/ProxyLayer.h"
#include "socket/LayeredSocket.h"
#include "tests/common/FakeWire.h"

namespace tavrel::fuzz {

class FuzzOwner : public CLayeredSocket {
public:
    int OnLayerNotification(CSocketLayer*, int kind, int code, std::intptr_t detail) override
    {
        if (kind != NOTIFY_LAYER_STATUS)
            return 0;
        if (code == PROXY_STATUS_BIND_ADDRESS) {
            ProxyBindAddress bound;
            std::memcpy(&bound, reinterpret_cast<const void*>(detail), sizeof bound);
            ++bindReports;
        } else {
            if (detail)
                lastTextLength = std::strlen(reinterpret_cast<const char*>(detail));
            ++failures;
        }
        return 0;
    }
    int failures = 0;
    int bindReports = 0;
    std::size_t lastTextLength = 0;
};

// The SOCKS5 replies a granted handshake took, from the request reply on: each of address type
// 1, 3 or 4 and exactly as long as that type says, with nothing behind the last.
inline bool SocksRepliesFramed(const std::string& consumed, bool bind)
{
    // Method selection (2 bytes) and, when it was chosen, the RFC 1929 reply (2 more).
    std::size_t at = 2;
    if (consumed.size() > 1 && consumed[1] == 2)
        at += 2;
    for (int reply = 0; reply < (bind ? 2 : 1); ++reply) {
        if (consumed.size() < at + 5)
            return false;
        const auto atyp = static_cast<std::uint8_t>(consumed[at + 3]);
        const auto nameLength = static_cast<std::uint8_t>(consumed[at + 4]);
        const std::size_t length = atyp == 1   ? 10
                                   : atyp == 3 ? nameLength + 7u
                                   : atyp == 4 ? 22
                                               : 0;
        if (length == 0)
            return false;
        at += length;
    }
    return at == consumed.size();
}

inline void RunProxyFuzz(int type, const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    const std::uint8_t setup = data[0];
    const bool credentials = setup & 1;
    const bool bind = (setup & 2) != 0;
    const bool byName = (setup & 4) != 0;

    CProxyLayer proxy;
    test::FakeWire wire;
    FuzzOwner owner;
    wire.recordSent = false;
    wire.peerNameFails = (setup & 8) != 0;
    if (credentials) {
        proxy.ConfigureProxy(type, "127.0.0.1", 1080, (setup & 16) ? nullptr : "user",
                             (setup & 32) ? "" : "password");
    } else {
        proxy.ConfigureProxy(type, "127.0.0.1", 1080);
    }
    owner.AttachLayer(&proxy);
    owner.AttachLayer(&wire);
    if (bind) {
        proxy.Listen((setup & 64) ? 0 : 0x0302010A);
    } else if (byName && type != PROXY_SOCKS4) {
        // The name goes to the proxy as given: no look-up, whose answer would need a loop.
        proxy.SetResolveThroughProxy(true);
        proxy.Connect("destination.test", 443);
    } else if ((setup & 128) && type != PROXY_SOCKS4 && type != PROXY_SOCKS4A) {
        // SOCKS5 address type 4, HTTP "[::1]:443"; SOCKS4 and SOCKS4A refuse it at Connect.
        win::SOCKADDR_IN6 sa{};
        sa.sin6_family = win::AF_INET6;
        sa.sin6_port = win::htons(443);
        sa.sin6_addr = win::in6addr_loopback;
        proxy.Connect(reinterpret_cast<win::SOCKADDR*>(&sa), sizeof sa);
    } else {
        win::SOCKADDR_IN sa{};
        sa.sin_family = win::AF_INET;
        sa.sin_port = win::htons(443);
        sa.sin_addr.s_addr = 0x0302010Au;
        proxy.Connect(reinterpret_cast<win::SOCKADDR*>(&sa), sizeof sa);
    }
    if (proxy.GetHandshakeKind() == HANDSHAKE_NONE)
        std::abort();
    proxy.DispatchEvent(win::FD_CONNECT, 0);

    std::size_t i = 1;
    bool closeAsEvent = false;
    while (i < size && !wire.closed) {
        const std::uint8_t length = data[i++];
        if (length >= 0xF0) {
            wire.closed = true;
            closeAsEvent = length < 0xF8;
            break;
        }
        const std::size_t take = length < size - i ? length : size - i;
        wire.Feed({reinterpret_cast<const char*>(data + i), take});
        i += take;
        // The layer reads nothing once the tunnel is open.
        wire.readsAllowed = proxy.GetHandshakeKind() != HANDSHAKE_NONE;
        proxy.DispatchEvent(win::FD_READ, 0);
    }
    // The proxy goes away at the end of every input: no handshake may be left waiting.
    wire.closed = true;
    wire.readsAllowed = proxy.GetHandshakeKind() != HANDSHAKE_NONE;
    proxy.DispatchEvent(closeAsEvent ? win::FD_CLOSE : win::FD_READ, 0);
    if (proxy.GetHandshakeKind() != HANDSHAKE_NONE && proxy.GetState() == LAYER_CONNECTED) {
        proxy.DispatchEvent(win::FD_CLOSE, 0);
    }
    if (proxy.GetHandshakeKind() != HANDSHAKE_NONE)
        std::abort();
    if (owner.failures > 1)
        std::abort();  // a layer reports its own failure once
    if (wire.badReads > 0)
        std::abort();

    // A granted HTTP header ends exactly at its empty line (lines end in LF, a CR before it
    // optional); nothing behind it was taken, and it holds no zero byte; its status line is
    // "HTTP/1.d 2dd".
    if (type == PROXY_HTTP11 && owner.failures == 0) {
        const std::string& c = wire.consumed;
        const bool emptyLast =
            c.size() >= 2 && c.back() == '\n' &&
            (c[c.size() - 2] == '\n' ||
             (c.size() >= 3 && c[c.size() - 2] == '\r' && c[c.size() - 3] == '\n'));
        if (!emptyLast || c.find('\0') != std::string::npos)
            std::abort();
        if (c.compare(0, 7, "HTTP/1.") != 0 || c.size() < 14 || c[8] != ' ' || c[9] != '2')
            std::abort();
    }
    // A granted SOCKS5 reply carried an address type whose length is known.
    if (type == PROXY_SOCKS5 && owner.failures == 0 && !SocksRepliesFramed(wire.consumed, bind))
        std::abort();
    // A granted SOCKS4 handshake took exactly its one or two 8-byte replies.
    if ((type == PROXY_SOCKS4 || type == PROXY_SOCKS4A) && owner.failures == 0 &&
        wire.consumed.size() != (bind ? 16u : 8u)) {
        std::abort();
    }
    owner.DetachAllLayers();
}

}  // namespace tavrel::fuzz
