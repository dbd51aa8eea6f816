// The proxy layer against real proxy servers: a socket with a CProxyLayer whose handler calls
// and status notifications are recorded, and a choice of running peers (tests/peers).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/common/Loop.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace tavrel::test {

// The proxy servers the tests can run, each in the configuration named.
enum class PeerKind {
    Dante,           // SOCKS4 + SOCKS5, no authentication, BIND
    DanteAuth,       // SOCKS5 user/password against the system account, BIND
    DanteOnIPv6,     // SOCKS4 + SOCKS5 on [::1], to loopback destinations of both families
    Microsocks,      // SOCKS5, no authentication
    MicrosocksAuth,  // SOCKS5 user/password
    SshDynamic,      // ssh -D: SOCKS4, SOCKS4A, SOCKS5
    Tinyproxy,       // HTTP CONNECT
    TinyproxyAuth,   // HTTP CONNECT with Basic
    Squid,           // HTTP CONNECT
    SquidAuth,       // HTTP CONNECT with Basic
};

// One running peer: its proxy port and the credentials it accepts.
class RunningProxy {
public:
    PeerStart Start(PeerKind kind, const LabTargets& targets)
    {
        switch (kind) {
            case PeerKind::Dante:
            case PeerKind::DanteAuth:
            case PeerKind::DanteOnIPv6: {
                auto p = std::make_unique<DantePeer>();
                const auto auth =
                    kind == PeerKind::DanteAuth ? DantePeer::Auth::Username : DantePeer::Auth::None;
                const auto where = kind == PeerKind::DanteOnIPv6 ? Loopback::IPv6 : Loopback::IPv4;
                return Keep(
                    std::move(p), [&](DantePeer& d) { return d.Start(auth, targets, where); },
                    [](DantePeer& d) { return d.Port(); },
                    [](DantePeer& d) { return d.Account(); });
            }
            case PeerKind::Microsocks:
            case PeerKind::MicrosocksAuth: {
                const auto auth = kind == PeerKind::Microsocks ? MicrosocksPeer::Auth::None
                                                               : MicrosocksPeer::Auth::UserPassword;
                return Keep(
                    std::make_unique<MicrosocksPeer>(),
                    [&](MicrosocksPeer& m) { return m.Start(auth); },
                    [](MicrosocksPeer& m) { return m.Port(); },
                    [](MicrosocksPeer&) { return ConfigCredentials(); });
            }
            case PeerKind::SshDynamic:
                return Keep(
                    std::make_unique<SshDynamicPeer>(),
                    [&](SshDynamicPeer& s) { return s.Start(targets); },
                    [](SshDynamicPeer& s) { return s.Port(); },
                    [](SshDynamicPeer&) { return Credentials{}; });
            case PeerKind::Tinyproxy:
            case PeerKind::TinyproxyAuth: {
                const auto auth = kind == PeerKind::Tinyproxy ? TinyproxyPeer::Auth::None
                                                              : TinyproxyPeer::Auth::Basic;
                return Keep(
                    std::make_unique<TinyproxyPeer>(),
                    [&](TinyproxyPeer& t) { return t.Start(auth, targets); },
                    [](TinyproxyPeer& t) { return t.Port(); },
                    [](TinyproxyPeer&) { return ConfigCredentials(); });
            }
            case PeerKind::Squid:
            case PeerKind::SquidAuth: {
                const bool auth = kind == PeerKind::SquidAuth;
                return Keep(
                    std::make_unique<SquidPeer>(), [&](SquidPeer& s) { return s.Start(targets); },
                    [auth](SquidPeer& s) { return auth ? s.AuthPort() : s.OpenPort(); },
                    [](SquidPeer&) { return ConfigCredentials(); });
            }
        }
        return {PeerStart::Fail, "unknown peer"};
    }

    std::uint16_t Port() const { return m_port; }
    const Credentials& Accepted() const { return m_accepted; }
    std::string Logs() const { return m_peer ? m_peer->Logs() : std::string(); }

private:
    template <typename Peer, typename StartFn, typename PortFn, typename CredFn>
    PeerStart Keep(std::unique_ptr<Peer> peer, StartFn start, PortFn port, CredFn credentials)
    {
        const PeerStart s = start(*peer);
        m_port = port(*peer);
        m_accepted = credentials(*peer);
        m_peer = std::move(peer);
        return s;
    }

    std::unique_ptr<ProxyPeerBase> m_peer;
    std::uint16_t m_port = 0;
    Credentials m_accepted;
};

// While it lives, every local name lookup fails: a destination name then travels to the proxy
// (SOCKS4A, SOCKS5 address type 3), which resolves it itself. Nothing reaches the real resolver.
class NoLocalNames {
public:
    NoLocalNames()
    {
        win::SetResolverHook(
            [](const std::string&, std::vector<std::uint32_t>&) { return win::WSAHOST_NOT_FOUND; });
    }
    ~NoLocalNames() { win::SetResolverHook({}); }
    NoLocalNames(const NoLocalNames&) = delete;
    NoLocalNames& operator=(const NoLocalNames&) = delete;
};

// The events begin with `prefix`, and every later one is a successful read (how many depends on
// how the proxy's and the server's bytes were split into segments).
inline bool StartsWithThenOnlyReads(const std::vector<OwnerEvent>& events,
                                    const std::vector<OwnerEvent>& prefix)
{
    if (events.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), events.begin()))
        return false;
    return std::all_of(events.begin() + static_cast<std::ptrdiff_t>(prefix.size()), events.end(),
                       [](const OwnerEvent& e) {
                           return e == OwnerEvent{'R', 0};
                       });
}

// The chain socket -> proxy layer -> system socket.
class ProxiedSocket {
public:
    ProxiedSocket() { owner.watched = &proxy; }
    ~ProxiedSocket()
    {
        owner.Close();
        RunUntilIdle(20, 2000);
    }
    ProxiedSocket(const ProxiedSocket&) = delete;
    ProxiedSocket& operator=(const ProxiedSocket&) = delete;

    void Configure(int type, std::uint16_t proxyPort, const Credentials* credentials,
                   const char* proxyHost = "127.0.0.1")
    {
        if (credentials) {
            proxy.ConfigureProxy(type, proxyHost, proxyPort, credentials->user.c_str(),
                                 credentials->password.c_str());
        } else {
            proxy.ConfigureProxy(type, proxyHost, proxyPort);
        }
        ASSERT_TRUE(owner.AttachLayer(&proxy));
        ASSERT_TRUE(owner.Create());
    }

    // A connect that is under way answers FALSE with WSAEWOULDBLOCK (or TRUE).
    void Connect(const char* host, std::uint16_t port)
    {
        const BOOL ok = owner.Connect(host, port);
        const int error = CLayeredSocket::GetLastSocketError();
        ASSERT_TRUE(ok || error == win::WSAEWOULDBLOCK) << "Connect failed with " << error;
    }

    int Count(char kind) const
    {
        return static_cast<int>(
            std::count_if(owner.events.begin(), owner.events.end(),
                          [kind](const OwnerEvent& e) { return e.kind == kind; }));
    }

    std::vector<OwnerEvent> EventsExcept(char kind) const
    {
        std::vector<OwnerEvent> out;
        for (const auto& e : owner.events) {
            if (e.kind != kind)
                out.push_back(e);
        }
        return out;
    }

    // Sends all of `data` through the tunnel.
    bool SendAll(const std::string& data)
    {
        return owner.Send(data.data(), static_cast<int>(data.size())) ==
               static_cast<int>(data.size());
    }

    CProxyLayer proxy;
    RecordingSocket owner;  // declared last: closed and destroyed before its layer
};

}  // namespace tavrel::test
