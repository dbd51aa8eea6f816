// Real proxy servers from Debian's packages, started per test on free 127.0.0.1 ports with
// configurations written into a temporary directory. Each fixture ends its processes in its
// destructor (also when the test fails).
//
//     LabTargets targets;                     // in-process destinations (see below)
//     DantePeer dante;
//     TAVREL_ASSERT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
//     ... proxy 127.0.0.1:dante.Port(), destination 127.0.0.1:targets.GreetPort()
//
// What each peer does and does not support (checked on Debian 12):
//   dante       SOCKS4 + SOCKS5 CONNECT and BIND; SOCKS5 user/password against the system
//               account (Auth::Username). No SOCKS4A.
//   microsocks  SOCKS5 only, no ACL; Auth::UserPassword. Every reply carries 0.0.0.0:0.
//   ssh -D      SOCKS4, SOCKS4A, SOCKS5 (no auth, no BIND); every failure is a close without
//               a reply byte.
//   tinyproxy   HTTP CONNECT; Auth::Basic answers a wrong password with 401, not 407, and
//               closes after every error.
//   squid       HTTP CONNECT on two ports: open, and Basic (407 without or with wrong
//               credentials; 403 for the forbidden port, 503 for a refused destination);
//               destinations on ::1 too.
// Every ACL refuses LabTargets::ForbiddenPort() (microsocks has none). Peers run in a private
// mount namespace whose resolv.conf points at 127.0.0.1, so no name other than localhost is
// ever looked up off the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/GreetingServer.h"
#include "tests/peers/PeerProcess.h"

namespace tavrel::test {

struct Credentials {
    std::string user;
    std::string password;
};

// The system account that dante's username method and sshd's login use. Created (with a
// random password kept in a root-only file) when running as root; otherwise it must exist
// already. False with a reason when it is not usable.
bool LabAccount(Credentials& account, std::string& why);

// The user name and password that microsocks, tinyproxy and squid are configured with (they
// live only in each test's temporary configuration, not in any system database).
Credentials ConfigCredentials();

// The outcome of starting a peer: Skip when a program or the system account is missing.
struct PeerStart {
    enum Status { Ok, Skip, Fail } status = Ok;
    std::string why;
};

// In a test body: skips with the reason, or fails fatally, unless the peer started.
#define TAVREL_ASSERT_PEER_STARTED(expr)                                               \
    do {                                                                               \
        const ::tavrel::test::PeerStart peerStart_ = (expr);                           \
        if (peerStart_.status == ::tavrel::test::PeerStart::Skip)                      \
            GTEST_SKIP() << peerStart_.why;                                            \
        ASSERT_EQ(peerStart_.status, ::tavrel::test::PeerStart::Ok) << peerStart_.why; \
    } while (0)

// The destinations the proxy fixtures are configured for, all on 127.0.0.1.
class LabTargets {
public:
    LabTargets();
    // Sends kGreeting, then closes.
    std::uint16_t GreetPort() const { return m_greet.Port(); }
    // Sends kGreeting, then echoes everything.
    std::uint16_t EchoPort() const { return m_echo.Port(); }
    // Sends kForbiddenGreeting; every proxy ACL refuses it (the "refused destination").
    std::uint16_t ForbiddenPort() const { return m_forbidden.Port(); }
    // Nothing listens there (the "connection refused" destination).
    std::uint16_t RefusedPort() const { return m_refusedPort; }
    const GreetingServer& Greet() const { return m_greet; }
    const GreetingServer& Echo() const { return m_echo; }
    const GreetingServer& Forbidden() const { return m_forbidden; }
    // One more destination every proxy allows (a server the test runs itself, such as a TLS
    // server); call it before starting the proxies.
    void AllowPort(std::uint16_t port) { m_extraPorts.push_back(port); }
    // Every port a proxy lets a client reach.
    std::vector<std::uint16_t> AllowedPorts() const;

private:
    GreetingServer m_greet;
    GreetingServer m_echo;
    GreetingServer m_forbidden;
    std::uint16_t m_refusedPort;
    std::vector<std::uint16_t> m_extraPorts;
};

// Shared part of the fixtures: a temporary directory and the processes started in it.
class ProxyPeerBase {
public:
    explicit ProxyPeerBase(const std::string& tag);
    virtual ~ProxyPeerBase();
    // Logs of every process of the peer (for failure messages).
    std::string Logs() const;
    const TempDir& Dir() const { return m_dir; }

protected:
    // Starts a process whose stdout/stderr go to <dir>/<name>.log and waits for its port.
    PeerStart Launch(PeerProcess& process, const std::string& name, PeerCommand command,
                     std::uint16_t port, Loopback where = Loopback::IPv4);
    std::string ResolvConf();
    TempDir m_dir;

private:
    std::string m_logNames;
};

class DantePeer : public ProxyPeerBase {
public:
    enum class Auth { None, Username };
    DantePeer() : ProxyPeerBase("dante") {}
    // None: SOCKS4 + SOCKS5 without authentication, CONNECT and BIND. Username: SOCKS5 with
    // the RFC 1929 method only, checked against the system account (LabAccount). With
    // Loopback::IPv6 it listens on ::1 only and connects to loopback destinations of both
    // families (any port of ::1).
    PeerStart Start(Auth auth, const LabTargets& targets, Loopback where = Loopback::IPv4);
    std::uint16_t Port() const { return m_port; }
    const Credentials& Account() const { return m_account; }

private:
    PeerProcess m_process;
    std::uint16_t m_port = 0;
    Credentials m_account;
};

class MicrosocksPeer : public ProxyPeerBase {
public:
    enum class Auth { None, UserPassword };
    MicrosocksPeer() : ProxyPeerBase("microsocks") {}
    // UserPassword uses ConfigCredentials().
    PeerStart Start(Auth auth);
    std::uint16_t Port() const { return m_port; }

private:
    PeerProcess m_process;
    std::uint16_t m_port = 0;
};

// sshd on a free port, and `ssh -D` logged in to it as the system account: a SOCKS4/4A/5
// proxy whose destinations are the LabTargets ports except the forbidden one (PermitOpen).
// Keys are generated into the temporary directory at start. Needs root.
class SshDynamicPeer : public ProxyPeerBase {
public:
    SshDynamicPeer() : ProxyPeerBase("sshd") {}
    ~SshDynamicPeer() override;
    PeerStart Start(const LabTargets& targets);
    std::uint16_t Port() const { return m_socksPort; }

private:
    PeerStart MakeKeys(std::uint16_t sshPort);
    PeerProcess m_sshd;
    PeerProcess m_client;
    std::uint16_t m_socksPort = 0;
};

class TinyproxyPeer : public ProxyPeerBase {
public:
    enum class Auth { None, Basic };
    TinyproxyPeer() : ProxyPeerBase("tinyproxy") {}
    // Basic uses ConfigCredentials(). CONNECT is allowed to the LabTargets ports except the
    // forbidden one (403 Access violation); a refused destination gets 500.
    PeerStart Start(Auth auth, const LabTargets& targets);
    std::uint16_t Port() const { return m_port; }

private:
    PeerProcess m_process;
    std::uint16_t m_port = 0;
};

// One squid with two ports: OpenPort() without authentication, AuthPort() with Basic
// (ConfigCredentials(), checked by squid's NCSA helper).
class SquidPeer : public ProxyPeerBase {
public:
    SquidPeer() : ProxyPeerBase("squid") {}
    ~SquidPeer() override;
    PeerStart Start(const LabTargets& targets);
    std::uint16_t OpenPort() const { return m_openPort; }
    std::uint16_t AuthPort() const { return m_authPort; }

private:
    PeerProcess m_process;
    std::uint16_t m_openPort = 0;
    std::uint16_t m_authPort = 0;
    std::string m_service;  // squid's service name, unique per instance
};

}  // namespace tavrel::test
