// Where the client's destination names are resolved, against real proxies: with "Resolve names
// through the proxy" ticked the name goes to dante (SOCKS5), ssh -D (SOCKS4A) and tinyproxy
// (HTTP) as typed and the local resolver is never asked; by default it is asked first; SOCKS4,
// which cannot carry a name, refuses at once. IPv6 literals in both host fields, with or without
// brackets, reach a scripted SOCKS5 proxy on ::1 as address type 4, and dante on ::1 and squid
// carry them to a server on ::1; SOCKS4 refuses an IPv6 destination.
#include <QMenu>
#include <QTest>

#include <atomic>
#include <memory>
#include <mutex>

#include "client/ClientSettings.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "platform/winsock.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/ProxyPeers.h"

using namespace clienttest;
using namespace tavrel::test;
using namespace std::string_literals;

namespace {

// The complete status box of a successful run through a proxy, one entry per line. The tests
// compare it for SOCKS4A, SOCKS5 and HTTP proxies alike, so it must hold nothing that differs
// between them. The empty entry is the blank line after the server's reply.
const QStringList kGreeted{ProxyState(0, 1),
                           ProxyState(1, 2),
                           "Connecting, please wait...",
                           ProxyState(2, 4),
                           "Status: Connected to server.",
                           "Server reply:",
                           "220 hello",
                           "",
                           ProxyState(4, 0)};

// A destination the proxy type cannot carry: refused at Connect, before the proxy is reached.
QStringList Refused(const char* why)
{
    // The layer goes from 0 to 1 and no further, and there is no "Connecting" line. The reason in
    // why is the only part that differs between the two refusals.
    return {ProxyState(0, 1),
            "Proxy error: Proxy request failed, can't connect through proxy server.",
            QString::fromLatin1(why), "Error: Can't connect to proxy server."};
}

// The loopback address ::1 as SOCKS5 writes it (address type 4), and a port in network order.
std::string Ipv6Loopback()
{
    // Sixteen bytes: fifteen zeros and a final 1. The count constructor is used because a string
    // literal would have to spell out every zero byte.
    return std::string(15, '\0') + '\x01';
}

// High byte first. Port 4433 is 0x1151, so the result is the bytes 0x11 and 0x51.
std::string PortBytes(std::uint16_t port)
{
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

}  // namespace

// Each test installs a resolver hook, connects through the dialog and then checks two things: the
// whole status box, and the list of names that were asked for locally. The proxies are either real
// programs started for the test, a scripted peer that checks the exact bytes, or a plain server
// whose connection count shows that it was never contacted. Hook, dialog and list are set up in
// init and taken down in cleanup, so no lookup carries over to the next test.
class ProxyNamesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void nameGoesToTheProxy_data();
    void nameGoesToTheProxy();
    void nameIsLookedUpHereByDefault();
    void socks4RefusesANameItWouldHaveToSend();
    void ipv6ProxyAndDestination();
    void ipv6ThroughRealProxies_data();
    void ipv6ThroughRealProxies();
    void socks4RefusesAnIpv6Destination();

private:
    void Connect(int proxyType, const QString& proxyHost, std::uint16_t proxyPort,
                 const QString& host, std::uint16_t port);
    QString Status() { return StatusText(*m_dlg); }
    // Every name the local resolver is asked for; each is answered with 127.0.0.1.
    std::vector<std::string> Lookups();

    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
    // Guards m_lookups, which the hook appends to while the test body reads it, possibly on
    // different threads.
    std::mutex m_mutex;
    std::vector<std::string> m_lookups;
};

void ProxyNamesTest::init()
{
    QVERIFY(FreshUserConfig());
    // Done without the lock because no hook of this test is installed yet: cleanup removed the
    // previous one.
    m_lookups.clear();
    // The hook captures this and is in place before the dialog exists, so no lookup by the dialog
    // can get past it. Returning 0 reports success.
    win::SetResolverHook([this](const std::string& name, std::vector<std::uint32_t>& addresses) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_lookups.push_back(name);
        addresses.push_back(win::htonl(0x7F000001u));
        return 0;
    });
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void ProxyNamesTest::cleanup()
{
    // The hook goes last, after the dialog is destroyed and the wait is over, so that a late
    // lookup still meets the hook and not the real resolver.
    m_dlg.reset();
    WaitIdle(50);
    win::SetResolverHook({});
}

// Returns a copy made under the lock, so the caller can compare it while the hook remains
// installed.
std::vector<std::string> ProxyNamesTest::Lookups()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lookups;
}

// proxyType is the offset from the IDC_PROXY_NONE radio button. The tests here use 1 for SOCKS4, 2
// for SOCKS4A, 3 for SOCKS5 and 4 for HTTP.
void ProxyNamesTest::Connect(int proxyType, const QString& proxyHost, std::uint16_t proxyPort,
                             const QString& host, std::uint16_t port)
{
    SelectRadio(*m_dlg, IDC_PROXY_NONE, proxyType);
    SetText(*m_dlg, IDC_PROXY_HOST, proxyHost);
    SetText(*m_dlg, IDC_PROXY_PORT, QString::number(proxyPort));
    SetText(*m_dlg, IDC_HOST, host);
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
}

void ProxyNamesTest::nameGoesToTheProxy_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("proxyType");
    QTest::newRow("dante socks5") << "dante" << 3;
    QTest::newRow("ssh -D socks4a") << "ssh" << 2;
    QTest::newRow("tinyproxy http") << "tinyproxy" << 4;
}

void ProxyNamesTest::nameGoesToTheProxy()
{
    QFETCH(QString, peer);
    QFETCH(int, proxyType);
    // All three peers live until the end of the function, but only the one named by the row is
    // started.
    LabTargets targets;
    DantePeer dante;
    SshDynamicPeer ssh;
    TinyproxyPeer tinyproxy;
    std::uint16_t proxyPort = 0;
    if (peer == "dante") {
        CLIENT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
        proxyPort = dante.Port();
    } else if (peer == "ssh") {
        CLIENT_PEER_STARTED(ssh.Start(targets));
        proxyPort = ssh.Port();
    } else {
        CLIENT_PEER_STARTED(tinyproxy.Start(TinyproxyPeer::Auth::None, targets));
        proxyPort = tinyproxy.Port();
    }
    // Ticked as a user ticks it.
    ModalScript script;
    // Queued before the menu is opened, because the test expects it to have run by the time
    // OpenDialogMenu returns. A QVERIFY that fails in here leaves only the lambda, so the handled
    // count and the setting are checked again outside.
    script.Then([](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        QVERIFY(ChooseMenuEntry(*menu, QStringLiteral("Resolve names through the proxy")));
    });
    OpenDialogMenu(*m_dlg);
    QCOMPARE(script.Handled(), 1);
    QVERIFY(CClientSettings::ResolveThroughProxy());

    // Each proxy finds "localhost" in its own hosts file.
    Connect(proxyType, QStringLiteral("127.0.0.1"), proxyPort, QStringLiteral("localhost"),
            targets.GreetPort());
    QVERIFY2(WaitFor([&] { return Status() == BoxOf(kGreeted); }, 15000), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(Status(), BoxOf(kGreeted));
    // An empty list proves that the name was passed on as typed. Had the client looked it up
    // itself, the hook would have recorded localhost, although the connection might have succeeded
    // just the same.
    QCOMPARE(Lookups(), std::vector<std::string>{});
}

void ProxyNamesTest::nameIsLookedUpHereByDefault()
{
    LabTargets targets;
    DantePeer dante;
    CLIENT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
    // The setting is left as the fresh configuration has it. The proxy type is SOCKS5, which could
    // carry the name, so the lookup recorded below comes from the default and not from a limit of
    // the protocol.
    Connect(3, QStringLiteral("127.0.0.1"), dante.Port(), QStringLiteral("localhost"),
            targets.GreetPort());
    QVERIFY2(WaitFor([&] { return Status() == BoxOf(kGreeted); }, 15000), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(Status(), BoxOf(kGreeted));
    QCOMPARE(Lookups(), std::vector<std::string>{"localhost"});
}

void ProxyNamesTest::socks4RefusesANameItWouldHaveToSend()
{
    // Set directly rather than through the menu. Without it the name would be looked up locally
    // and SOCKS4 would get an address it can carry.
    CClientSettings::SetResolveThroughProxy(true);
    // The server is there to be counted. Zero connections show that the refusal came before the
    // proxy was dialled, so the destination port 21 is never used either.
    GreetingServer proxy("", GreetingServer::Mode::Echo);
    Connect(1, QStringLiteral("127.0.0.1"), proxy.Port(), QStringLiteral("localhost"), 21);
    WaitIdle();
    QCOMPARE(Status(), BoxOf(Refused("SOCKS4 cannot carry a destination name to the proxy")));
    QCOMPARE(proxy.Connections(), 0);
    QCOMPARE(Lookups(), std::vector<std::string>{});
}

void ProxyNamesTest::ipv6ProxyAndDestination()
{
    // Nothing has to listen on this port. It appears only in the request, and the scripted proxy
    // sends the greeting itself.
    const std::uint16_t port = 4433;
    // The SOCKS5 exchange byte by byte: the client offers one method, no authentication, and the
    // proxy takes it. The connect request is then 22 bytes, made of a 4-byte head ending in
    // address type 4, the 16 address bytes and the 2 port bytes. The s suffix is needed because
    // the literals contain zero bytes, where a plain char pointer would end.
    ScriptedPeer proxy(
        {ScriptedPeer::Expect("\x05\x01\x00"s), ScriptedPeer::Send("\x05\x00"s),
         ScriptedPeer::Expect("\x05\x01\x00\x04"s + Ipv6Loopback() + PortBytes(port)),
         ScriptedPeer::Send("\x05\x00\x00\x04"s + Ipv6Loopback() + PortBytes(port)),
         ScriptedPeer::Send("220 hello\r\n"), ScriptedPeer::ExpectEof()},
        5000, 10000, Loopback::IPv6);
    QVERIFY(proxy.Port() != 0);
    Connect(3, QStringLiteral("[::1]"), proxy.Port(), QStringLiteral("[::1]"), port);
    QVERIFY2(WaitFor([&] { return Status() == BoxOf(kGreeted); }), qPrintable(Status()));
    QVERIFY(WaitFor([&] { return proxy.ScriptDone(); }));
    WaitIdle();
    QCOMPARE(Status(), BoxOf(kGreeted));
    QVERIFY(!proxy.Failed());
    // Literals are not names: neither the proxy's nor the destination's address went to the
    // resolver.
    QCOMPARE(Lookups(), std::vector<std::string>{});
}

void ProxyNamesTest::ipv6ThroughRealProxies_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<QString>("host");
    QTest::newRow("dante on ::1, in brackets") << "dante"
                                               << "[::1]"
                                               << "[::1]";
    QTest::newRow("dante on ::1, bare") << "dante"
                                        << "::1"
                                        << "::1";
    // Here the client reaches the proxy over IPv4, and only the connection from the proxy to the
    // server uses IPv6.
    QTest::newRow("squid to [::1]") << "squid"
                                    << "127.0.0.1"
                                    << "[::1]";
}

void ProxyNamesTest::ipv6ThroughRealProxies()
{
    QFETCH(QString, peer);
    QFETCH(QString, proxyHost);
    QFETCH(QString, host);
    LabTargets targets;
    GreetingServer greeter(kGreeting, GreetingServer::Mode::GreetAndClose, Loopback::IPv6);
    QVERIFY(greeter.Port() != 0);
    // The greeter has a port of its own, so it is added to the allowed targets before a proxy is
    // started with them.
    targets.AllowPort(greeter.Port());
    DantePeer dante;
    SquidPeer squid;
    // Type and port start out for dante. The squid branch changes the type to 4, since squid is
    // used as an HTTP proxy.
    int proxyType = 3;
    std::uint16_t proxyPort = 0;
    if (peer == "dante") {
        CLIENT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets, Loopback::IPv6));
        proxyPort = dante.Port();
    } else {
        CLIENT_PEER_STARTED(squid.Start(targets));
        proxyType = 4;
        proxyPort = squid.OpenPort();
    }
    Connect(proxyType, proxyHost, proxyPort, host, greeter.Port());
    QVERIFY2(WaitFor([&] { return Status() == BoxOf(kGreeted); }, 15000), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(Status(), BoxOf(kGreeted));
    // Exactly one connection arrived at the IPv6 greeter, so the greeting in the box came from
    // there and the proxy connected once.
    QCOMPARE(greeter.Connections(), 1);
    QCOMPARE(Lookups(), std::vector<std::string>{});
}

void ProxyNamesTest::socks4RefusesAnIpv6Destination()
{
    GreetingServer proxy("", GreetingServer::Mode::Echo);
    // The option to resolve through the proxy is not set here. An IPv6 address is refused
    // regardless, while a name is refused only with the option on.
    Connect(1, QStringLiteral("127.0.0.1"), proxy.Port(), QStringLiteral("::1"), 21);
    WaitIdle();
    QCOMPARE(Status(), BoxOf(Refused("SOCKS4 cannot carry an IPv6 destination")));
    QCOMPARE(proxy.Connections(), 0);
}

QTEST_MAIN(ProxyNamesTest)
#include "tst_proxy_names.moc"
