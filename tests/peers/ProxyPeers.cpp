/*
 * Configures and launches real proxy servers (danted, microsocks, ssh -D over sshd, tinyproxy,
 * squid) on loopback, so that tests can tunnel through them to a set of greeting servers. Each
 * Start finds its program, reserves ports, writes configuration into the peer's temporary
 * directory and hands a command to ProxyPeerBase::Launch, which starts it and waits for its port.
 * LabTargets must exist before the peers that take it, because its port numbers are written into
 * their rules. Missing programs or rights lead to Skip, while a peer that is present but does not
 * come up leads to Fail.
 */
#include "tests/peers/ProxyPeers.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/peers/TlsPeers.h"

namespace tavrel::test {

namespace {

// ConfigCredentials() uses the same user name, but with a fixed password that has nothing to do
// with this system account.
constexpr const char* kAccountName = "peeruser";
// Root-only, outside /tmp so no other user can plant or read it.
constexpr const char* kAccountDir = "/var/lib/tavrel-tests";
constexpr const char* kAccountPasswordFile = "/var/lib/tavrel-tests/peeruser.password";

// Fills only what differs between peers; Launch adds the log file and the resolv.conf.
PeerCommand Command(std::vector<std::string> argv, std::string runAsUser = "",
                    int stopGraceMs = 2000)
{
    PeerCommand command;
    command.argv = std::move(argv);
    command.runAsUser = std::move(runAsUser);
    command.stopGraceMs = stopGraceMs;
    return command;
}

PeerStart Skip(std::string why)
{
    return {PeerStart::Skip, std::move(why)};
}
PeerStart Fail(std::string why)
{
    return {PeerStart::Fail, std::move(why)};
}

// The alphabet has 57 characters and leaves out l, I, O, 0 and 1, which are easy to confuse. It
// also has no colon or line break, either of which would spoil the "user:password" line given to
// chpasswd.
std::string RandomPassword()
{
    std::random_device random;
    const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    // sizeof counts the terminating null, so 58 - 1 = 57 keeps the index within 0 to 56.
    for (int i = 0; i < 20; ++i)
        password += alphabet[random() % (sizeof alphabet - 1)];
    return password;
}

// The password of the lab account: made once per machine, readable by root only.
bool AccountPassword(std::string& password, std::string& why)
{
    ::mkdir(kAccountDir, 0700);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(kAccountPasswordFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = std::string("cannot open ") + kAccountPasswordFile;
        return false;
    }
    ::flock(fd, LOCK_EX);  // parallel tests: one writes, the others read the same password
    char buf[128];
    // An empty file means this process is the first to get the lock and must choose the password.
    // The file holds the bare password without a line break, so what is read can be used
    // unchanged.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
        password.assign(buf, static_cast<std::size_t>(n));
    } else {
        password = RandomPassword();
        // Written before the close below, which releases the lock; a waiting process therefore
        // finds the complete password.
        [[maybe_unused]] auto w = ::pwrite(fd, password.data(), password.size(), 0);
    }
    ::close(fd);
    return true;
}

// Gives a directory (and the files in it) to an account, so a peer that drops privileges to
// it can write its logs and state there.
void GiveTo(const std::string& path, const std::string& user)
{
    // Only root may give files away; without root the peer runs as the current user, who owns the
    // directory already.
    if (!RunningAsRoot())
        return;
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr)
        return;
    RunProgram({FindProgram("chown"), "-R",
                std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid), path});
}

}  // namespace

// Needs root even when the account exists, since the password file is closed to others. The
// password is settled first, because EnsureSystemAccount then sets it on the account.
bool LabAccount(Credentials& account, std::string& why)
{
    account.user = kAccountName;
    if (!RunningAsRoot()) {
        why = "the lab account '" + account.user +
              "' needs root (to create it and to know its "
              "password)";
        return false;
    }
    return AccountPassword(account.password, why) &&
           EnsureSystemAccount(account.user, account.password, why);
}

// For proxies that keep users in their own configuration or command line, so no system account and
// no root are needed.
Credentials ConfigCredentials()
{
    return {"peeruser", "peerpass"};
}

// Nothing listens on m_refusedPort. Reserving it keeps parallel tests from starting a server
// there, so connections to it are refused.
LabTargets::LabTargets()
    : m_greet(kGreeting),
      m_echo(kGreeting, GreetingServer::Mode::Echo),
      m_forbidden(kForbiddenGreeting),
      m_refusedPort(ReserveFreePort())
{
}

std::vector<std::uint16_t> LabTargets::AllowedPorts() const
{
    // The refused port is on the list on purpose: a proxy must try it and report the refused
    // connection, not turn it down by rule. The forbidden port is left out, so peers that build an
    // allow list from this deny it.
    std::vector<std::uint16_t> ports{GreetPort(), EchoPort(), RefusedPort()};
    ports.insert(ports.end(), m_extraPorts.begin(), m_extraPorts.end());
    return ports;
}

ProxyPeerBase::ProxyPeerBase(const std::string& tag) : m_dir(tag)
{
}

ProxyPeerBase::~ProxyPeerBase() = default;

std::string ProxyPeerBase::ResolvConf()
{
    // Names other than localhost (from /etc/hosts) fail at once instead of leaving the machine.
    return m_dir.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

// The common last step of each Start. It takes the command by value because it completes it with
// the log file and the resolv.conf.
PeerStart ProxyPeerBase::Launch(PeerProcess& process, const std::string& name, PeerCommand command,
                                std::uint16_t port, Loopback where)
{
    if (m_dir.Path().empty())
        return Fail("cannot make a temporary directory");
    // ReserveFreePort gives 0 on failure. Callers do not test for it themselves; it is caught here
    // for the port being waited on.
    if (port == 0)
        return Fail("no free port for " + name);
    command.logFile = m_dir.File(name + ".log");
    if (command.resolvConf.empty())
        command.resolvConf = ResolvConf();
    // Recorded before the start, so Logs() also covers a peer that failed to come up.
    m_logNames += name + "\n";
    if (!process.Start(command))
        return Fail(name + ": " + process.Error());
    if (where == Loopback::IPv4) {
        if (!process.WaitListening(port, 10000))
            return Fail(name + ": " + process.Error());
        return {};
    }
    // Nothing connects to find out: the listener shows in /proc/net/tcp6.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting in slices of 50 ms lets the loop notice an exited process soon instead of sitting
    // out the whole 10 seconds.
    while (!WaitForListener(port, 50, Loopback::IPv6)) {
        if (!process.Running() || std::chrono::steady_clock::now() >= deadline)
            return Fail(name + " did not listen on [::1]:" + std::to_string(port) + "; log:\n" +
                        process.LogTail());
    }
    return {};
}

std::string ProxyPeerBase::Logs() const
{
    // Joins the logs in launch order, each under a header with its name. A log that cannot be
    // opened adds only its header.
    std::string all;
    std::stringstream names(m_logNames);
    for (std::string name; std::getline(names, name);) {
        std::ifstream in(m_dir.File(name + ".log"));
        all += "--- " + name + ".log\n" +
               std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return all;
}

PeerStart DantePeer::Start(Auth auth, const LabTargets& targets, Loopback where)
{
    const std::string program = FindProgram("danted");
    if (program.empty())
        return Skip("danted is not installed (scripts/install-deps.sh peers)");
    // The username method checks against system accounts, so this case needs the lab account and
    // is skipped without root.
    if (auth == Auth::Username) {
        std::string why;
        if (!LabAccount(m_account, why))
            return Skip(why);
    }
    m_port = ReserveFreePort();
    const std::string forbidden = std::to_string(targets.ForbiddenPort());
    const bool user = auth == Auth::Username;
    const bool v6 = where == Loopback::IPv6;
    // Clients come from loopback of the family it listens on.
    const std::string from = v6 ? "::1/128" : "127.0.0.0/8";
    const std::string anyone = v6 ? "::/0" : "0.0.0.0/0";
    std::ostringstream conf;
    // Dante applies the first rule that matches, so the two block rules must stay above the pass
    // rules. The forbidden port is blocked both by address and by name, since a SOCKS client may
    // send either form. Logging to stderr brings the messages into the file set by Launch.
    conf << "logoutput: stderr\n"
         << "internal: " << (v6 ? "::1" : "127.0.0.1") << " port = " << m_port
         << "\n"
         // Mandatory; it also keeps every destination on loopback.
         << "external: 127.0.0.1\n"
         << (v6 ? "external: ::1\n" : "") << "clientmethod: none\n"
         << "socksmethod: " << (user ? "username" : "none") << "\n"
         << "user.unprivileged: nobody\n"
         // The username method reads /etc/shadow.
         << (user ? "user.privileged: root\n" : "") << "client pass {\n from: " << from
         << " to: " << anyone << "\n}\n"
         << "socks block {\n from: " << anyone << " to: 127.0.0.1/32 port = " << forbidden
         << "\n}\n"
         << "socks block {\n from: " << anyone << " to: localhost port = " << forbidden
         << "\n}\n"
         // BIND also needs the bindreply rule, or the second reply never comes.
         << "socks pass {\n from: " << from << " to: 127.0.0.0/8\n command: connect bind\n}\n"
         << "socks pass {\n from: " << from << " to: localhost\n command: connect\n}\n"
         << "socks pass {\n from: " << from << " to: 127.0.0.0/8\n command: bindreply\n}\n"
         << (v6 ? "socks pass {\n from: ::1/128 to: ::1/128\n command: connect\n}\n" : "");
    const std::string confPath = m_dir.Write("danted.conf", conf.str());
    // Fewer pre-forked children than the default: faster start and stop.
    return Launch(m_process, "danted", Command({program, "-f", confPath, "-N", "1"}), m_port,
                  where);
}

PeerStart MicrosocksPeer::Start(Auth auth)
{
    const std::string program = FindProgram("microsocks");
    if (program.empty())
        return Skip("microsocks is not installed (scripts/install-deps.sh peers)");
    m_port = ReserveFreePort();
    // -i is the address it listens on and -b the one its outgoing connections start from, so both
    // sides stay on loopback. Microsocks takes its whole setup from the command line, hence no
    // configuration file.
    PeerCommand command = Command(
        {program, "-i", "127.0.0.1", "-p", std::to_string(m_port), "-b", "127.0.0.1"}, "nobody");
    // Without these two options the proxy accepts clients with no login.
    if (auth == Auth::UserPassword) {
        const Credentials c = ConfigCredentials();
        command.argv.insert(command.argv.end(), {"-u", c.user, "-P", c.password});
    }
    return Launch(m_process, "microsocks", command, m_port);
}

SshDynamicPeer::~SshDynamicPeer()
{
    // The client first: its connection ends the sshd session process, which leaves sshd's
    // process group.
    m_client.Stop();
    m_sshd.Stop();
}

// Must run after the sshd port is chosen, because the known_hosts line contains it.
PeerStart SshDynamicPeer::MakeKeys(std::uint16_t sshPort)
{
    const std::string keygen = FindProgram("ssh-keygen");
    if (keygen.empty())
        return Skip("ssh-keygen is not installed");
    // The empty passphrase (-N "") lets the client load its key without a prompt, which BatchMode
    // would refuse.
    for (const char* name : {"host_ed25519", "client_ed25519"}) {
        std::string out;
        if (RunProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "tavrel-test", "-f",
                        m_dir.File(name)},
                       "", &out) != 0)
            return Fail(std::string("ssh-keygen ") + name + ": " + out);
    }
    std::ifstream hostPub(m_dir.File("host_ed25519.pub"));
    std::ifstream clientPub(m_dir.File("client_ed25519.pub"));
    std::string hostKey, clientKey;
    std::getline(hostPub, hostKey);
    std::getline(clientPub, clientKey);
    m_dir.Write("authorized_keys", clientKey + "\n");
    // Host keys on a port other than 22 are looked up in the bracketed form, for example
    // "[host]:20500", so the brackets are required. With this line the client can insist on strict
    // host key checking without ever asking.
    m_dir.Write("known_hosts", "[127.0.0.1]:" + std::to_string(sshPort) + " " + hostKey + "\n");
    return {};
}

// Two processes make up this peer: sshd, which opens the connections to the targets, and an ssh
// client whose -D option offers the SOCKS port the tests use. The lab account is what the client
// logs in as.
PeerStart SshDynamicPeer::Start(const LabTargets& targets)
{
    const std::string sshd = FindProgram("sshd");
    const std::string ssh = FindProgram("ssh");
    if (sshd.empty() || ssh.empty())
        return Skip("sshd or ssh is not installed (scripts/install-deps.sh peers)");
    Credentials account;
    std::string why;
    if (!LabAccount(account, why))
        return Skip(why);
    const std::uint16_t sshPort = ReserveFreePort();
    m_socksPort = ReserveFreePort();
    // A Skip or Fail from the key step is handed on unchanged.
    if (PeerStart keys = MakeKeys(sshPort); keys.status != PeerStart::Ok)
        return keys;
    ::mkdir("/run/sshd", 0755);  // the privilege-separation directory sshd insists on
    std::string permit;
    for (auto port : targets.AllowedPorts()) {
        // PermitOpen matches the host string as the client sent it.
        permit += " 127.0.0.1:" + std::to_string(port) + " localhost:" + std::to_string(port);
    }
    std::ostringstream conf;
    // StrictModes is off because authorized_keys lies below /tmp, whose open permissions sshd
    // would reject. "AllowTcpForwarding local" permits what -D needs but no remote forwarding, and
    // PermitOpen then limits the destinations.
    conf << "Port " << sshPort << "\nListenAddress 127.0.0.1\n"
         << "HostKey " << m_dir.File("host_ed25519") << "\n"
         << "PidFile " << m_dir.File("sshd.pid") << "\n"
         << "AuthorizedKeysFile " << m_dir.File("authorized_keys") << "\n"
         << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\nPermitRootLogin no\nUseDNS no\n"
         << "AllowUsers " << account.user << "\nAllowTcpForwarding local\n"
         << "X11Forwarding no\nPermitTTY no\nAllowAgentForwarding no\n"
         << "PermitOpen" << permit << "\n";
    const std::string confPath = m_dir.Write("sshd_config", conf.str());
    // -D keeps sshd in the foreground, so the pid PeerProcess holds is the server itself, and -e
    // sends its log to stderr. It must be listening before the client starts, as the client
    // connects once and does not retry.
    PeerStart s = Launch(m_sshd, "sshd", Command({sshd, "-D", "-e", "-f", confPath}), sshPort);
    if (s.status != PeerStart::Ok)
        return s;
    // -F /dev/null shuts out the configuration files of the machine and the user. BatchMode turns
    // any prompt into a failure, and ExitOnForwardFailure makes the client exit when it cannot
    // open the SOCKS port, so Launch sees a dead process at once. The client opens that port only
    // after logging in, so a listening port also means the login worked.
    return Launch(m_client, "ssh-D",
                  Command({ssh,
                           "-F",
                           "/dev/null",
                           "-N",
                           "-D",
                           "127.0.0.1:" + std::to_string(m_socksPort),
                           "-p",
                           std::to_string(sshPort),
                           "-i",
                           m_dir.File("client_ed25519"),
                           "-o",
                           "IdentitiesOnly=yes",
                           "-o",
                           "UserKnownHostsFile=" + m_dir.File("known_hosts"),
                           "-o",
                           "GlobalKnownHostsFile=/dev/null",
                           "-o",
                           "StrictHostKeyChecking=yes",
                           "-o",
                           "BatchMode=yes",
                           "-o",
                           "ExitOnForwardFailure=yes",
                           "-o",
                           "ConnectTimeout=5",
                           account.user + "@127.0.0.1"}),
                  m_socksPort);
}

PeerStart TinyproxyPeer::Start(Auth auth, const LabTargets& targets)
{
    const std::string program = FindProgram("tinyproxy");
    if (program.empty())
        return Skip("tinyproxy is not installed (scripts/install-deps.sh peers)");
    m_port = ReserveFreePort();
    // Host filter: only loopback destinations, so no name is ever looked up.
    const std::string filter = m_dir.Write("tinyproxy.filter", "^localhost$\n^127\\.0\\.0\\.1$\n");
    std::ostringstream conf;
    // FilterDefaultDeny turns the filter file from a block list into an allow list, so a host that
    // matches neither pattern is refused.
    conf << "Port " << m_port << "\nListen 127.0.0.1\nBind 127.0.0.1\nAllow 127.0.0.1\n"
         << "Timeout 30\nMaxClients 20\nLogLevel Info\n"
         << "DisableViaHeader Yes\n"
         << "Filter \"" << filter << "\"\nFilterType ere\nFilterDefaultDeny Yes\n";
    // No ConnectPort line would allow every port; the forbidden target is left out.
    for (auto port : targets.AllowedPorts())
        conf << "ConnectPort " << port << "\n";
    if (auth == Auth::Basic) {
        const Credentials c = ConfigCredentials();
        conf << "BasicAuth " << c.user << " " << c.password << "\n";
    }
    // Written with the default mode 0644, because tinyproxy already runs as nobody when it reads
    // the file.
    const std::string confPath = m_dir.Write("tinyproxy.conf", conf.str());
    // -d: stay in the foreground (the log goes to stderr).
    return Launch(m_process, "tinyproxy", Command({program, "-d", "-c", confPath}, "nobody"),
                  m_port);
}

SquidPeer::~SquidPeer()
{
    m_process.Stop();
    // A squid that had to be killed leaves its segments behind.
    if (!m_service.empty()) {
        // The names follow the -n option given in Start: open port 20500 gives the service
        // tavrel20500 and files such as tavrel20500-cf__metadata.shm. The process is stopped
        // first, so nothing still uses them.
        for (const char* segment : {"cf__metadata", "cf__queues", "cf__readers"}) {
            ::unlink(("/dev/shm/" + m_service + "-" + segment + ".shm").c_str());
        }
    }
}

// One squid serves two ports: m_openPort without a login and m_authPort with Basic authentication.
PeerStart SquidPeer::Start(const LabTargets& targets)
{
    const std::string program = FindProgram("squid");
    const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
    const std::string openssl = FindProgram("openssl");
    // The authentication helper is looked for at the path Debian packages use; without it the
    // second port could not check logins, so its absence counts as squid not being installed.
    if (program.empty() || ::access(helper.c_str(), X_OK) != 0)
        return Skip("squid is not installed (scripts/install-deps.sh peers)");
    if (openssl.empty())
        return Skip("openssl is not installed");
    const Credentials c = ConfigCredentials();
    std::string hash;
    // The password goes in on stdin, and the helper needs it as an apr1 hash in the htpasswd file.
    if (RunProgram({openssl, "passwd", "-apr1", "-stdin"}, c.password + "\n", &hash) != 0)
        return Fail("openssl passwd failed: " + hash);
    // openssl ends its output with a line break, which would otherwise split the htpasswd entry.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    const std::string htpasswd = m_dir.Write("squid.htpasswd", c.user + ":" + hash + "\n");
    m_openPort = ReserveFreePort();
    m_authPort = ReserveFreePort();
    std::ostringstream conf;
    // The first http_access line that matches decides. A request on the auth port without
    // credentials passes the loopback and port checks, then stops at "deny on_auth_port !authed"
    // and is challenged. On the open port on_auth_port does not match, so authed is not evaluated
    // and no login is asked for.
    conf << "http_port 127.0.0.1:" << m_openPort << " name=open\n"
         << "http_port 127.0.0.1:" << m_authPort << " name=auth\n"
         << "visible_hostname localhost\npid_filename none\n"
         << "cache_log " << m_dir.File("cache.log") << "\naccess_log none\n"
         << "coredump_dir " << m_dir.Path() << "\n"
         << "cache deny all\ncache_mem 8 MB\nnetdb_filename none\npinger_enable off\n"
         << "icp_port 0\nhtcp_port 0\n"
         // Its own DNS client: loopback only, and quick to give up.
         << "dns_nameservers 127.0.0.1\ndns_timeout 3 seconds\n"
         << "udp_incoming_address 127.0.0.1\nudp_outgoing_address 127.0.0.1\n"
         << "tcp_outgoing_address 127.0.0.1\ntcp_outgoing_address ::1\n"
         << "shutdown_lifetime 0 seconds\n"
         << "auth_param basic program " << helper << " " << htpasswd << "\n"
         << "auth_param basic children 2 startup=1 idle=1\n"
         << "auth_param basic realm lab-squid\n"
         << "acl on_auth_port myportname auth\nacl authed proxy_auth REQUIRED\n"
         << "acl to_loopback dst 127.0.0.0/8 ::1\n"
         << "acl forbidden_port port " << targets.ForbiddenPort()
         << "\n"
         // Debian's "deny CONNECT !SSL_ports" is left out so CONNECT reaches the lab ports.
         << "http_access deny !to_loopback\nhttp_access deny forbidden_port\n"
         << "http_access deny on_auth_port !authed\n"
         << "http_access allow localhost\nhttp_access deny all\n";
    // The directory is given to nobody only after the configuration files are in it and before the
    // launch, as squid creates its cache.log there under that account.
    const std::string confPath = m_dir.Write("squid.conf", conf.str());
    GiveTo(m_dir.Path(), "nobody");
    // -N: no daemon; stopping takes seconds even so, hence the short grace time. -n: squid
    // names its shared-memory segments after the service, so parallel squids need their own.
    m_service = "tavrel" + std::to_string(m_openPort);
    // m_service is set by now, so the destructor clears the segments even when this launch fails.
    // The grace time is 500 ms instead of the usual 2000.
    PeerStart s = Launch(m_process, "squid",
                         Command({program, "-N", "-n", m_service, "-f", confPath}, "nobody", 500),
                         m_openPort);
    // Launch waited only for the open port, so the second one needs its own wait before a test may
    // use it.
    if (s.status == PeerStart::Ok && !WaitForPort(m_authPort, 5000))
        return Fail("squid did not listen on its auth port; log:\n" + Logs());
    return s;
}

}  // namespace tavrel::test
