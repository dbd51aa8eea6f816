// The client through real peers: dante, microsocks and tinyproxy for the proxy types, and
// `openssl s_server` for SSL with the certificate dialog (accept, always trust, reject, the three
// summaries), also inside a SOCKS5 tunnel.
#include <QAbstractButton>
#include <QTest>

#include <memory>

#include "client/CertificateDlg.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/peers/TlsPeers.h"

using namespace clienttest;
using namespace tavrel::test;

#define CLIENT_PEER_STARTED(expr)                                     \
    do {                                                              \
        const PeerStart start_ = (expr);                              \
        if (start_.status == PeerStart::Skip)                         \
            QSKIP(qPrintable(QString::fromStdString(start_.why)));    \
        QVERIFY2(start_.status == PeerStart::Ok, start_.why.c_str()); \
    } while (0)

#define CLIENT_TLS_STARTED(server, options)                          \
    do {                                                             \
        if (FindProgram("openssl").empty())                          \
            QSKIP("openssl is not installed");                       \
        QVERIFY2((server).Start(options), (server).Error().c_str()); \
    } while (0)

namespace {

// True when every line of `expected` appears in `lines`, in this order.
bool InOrder(const QStringList& lines, const QStringList& expected)
{
    qsizetype at = 0;
    for (const QString& line : expected) {
        at = lines.indexOf(line, at);
        if (at < 0)
            return false;
        ++at;
    }
    return true;
}

constexpr const char* kTlsGreeting = "hello over tls\r\n";

}  // namespace

class ClientConnectTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void throughProxy_data();
    void throughProxy();
    void sslAcceptAlwaysTrustAsksOnce();
    void sslAcceptWithoutTrustAsksAgain();
    void sslRejectRefusesCertificate();
    void sslSummaries_data();
    void sslSummaries();
    void sslThroughSocks5Tunnel();
    void renegotiationStormAsksOnce();

private:
    void Connect(int proxyType, std::uint16_t proxyPort, const QString& user, const QString& pass,
                 bool ssl, std::uint16_t port);
    QString Status() { return StatusText(*m_dlg); }
    bool WaitForLine(const QString& line, int timeoutMs = 15000);

    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void ClientConnectTest::init()
{
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void ClientConnectTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(50);
}

void ClientConnectTest::Connect(int proxyType, std::uint16_t proxyPort, const QString& user,
                                const QString& pass, bool ssl, std::uint16_t port)
{
    SelectRadio(*m_dlg, IDC_PROXY_NONE, proxyType);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PROXY_PORT, QString::number(proxyPort));
    SetCheck(*m_dlg, IDC_PROXY_AUTH, !user.isEmpty());
    SetText(*m_dlg, IDC_PROXY_USER, user);
    SetText(*m_dlg, IDC_PROXY_PASS, pass);
    SetCheck(*m_dlg, IDC_USE_SSL, ssl);
    SetText(*m_dlg, IDC_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
}

bool ClientConnectTest::WaitForLine(const QString& line, int timeoutMs)
{
    return WaitFor([&] { return StatusLines(*m_dlg).contains(line); }, timeoutMs);
}

void ClientConnectTest::throughProxy_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("forbidden");
    QTest::addColumn<QStringList>("expected");

    const QStringList greeted{"Connecting, please wait...", "Status: Connected to server.",
                              "Server reply:", "220 hello"};
    QTest::newRow("dante socks5") << "dante" << 3 << false << "" << false << greeted;
    QTest::newRow("dante socks4") << "dante" << 1 << false << "" << false << greeted;
    QTest::newRow("dante refuses the destination")
        << "dante" << 3 << false << "" << true
        << QStringList{"Connecting, please wait...",
                       "Proxy error: Proxy request failed, can't connect through proxy server.",
                       "Error: Could not connect to server."};
    QTest::newRow("microsocks socks5 user and password")
        << "microsocks" << 3 << true << "" << false << greeted;
    QTest::newRow("microsocks wrong password")
        << "microsocks" << 3 << true << "wrong" << false
        << QStringList{"Connecting, please wait...", "Proxy error: Authentication failed",
                       "Error: Could not connect to server."};
    QTest::newRow("tinyproxy http") << "tinyproxy" << 4 << false << "" << false << greeted;
    QTest::newRow("tinyproxy refuses the destination")
        << "tinyproxy" << 4 << false << "" << true
        << QStringList{"Connecting, please wait...",
                       "Proxy error: Proxy request failed, can't connect through proxy server.",
                       "HTTP/1.1 403 Access violation", "Error: Could not connect to server."};
    QTest::newRow("tinyproxy http basic") << "tinyproxy" << 4 << true << "" << false << greeted;
}

void ClientConnectTest::throughProxy()
{
    QFETCH(QString, peer);
    QFETCH(int, proxyType);
    QFETCH(bool, auth);
    QFETCH(QString, password);
    QFETCH(bool, forbidden);
    QFETCH(QStringList, expected);

    LabTargets targets;
    DantePeer dante;
    MicrosocksPeer microsocks;
    TinyproxyPeer tinyproxy;
    std::uint16_t proxyPort = 0;
    if (peer == "dante") {
        CLIENT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
        proxyPort = dante.Port();
    } else if (peer == "microsocks") {
        CLIENT_PEER_STARTED(microsocks.Start(auth ? MicrosocksPeer::Auth::UserPassword
                                                  : MicrosocksPeer::Auth::None));
        proxyPort = microsocks.Port();
    } else {
        CLIENT_PEER_STARTED(tinyproxy.Start(
            auth ? TinyproxyPeer::Auth::Basic : TinyproxyPeer::Auth::None, targets));
        proxyPort = tinyproxy.Port();
    }
    const Credentials account = ConfigCredentials();
    const QString user = auth ? QString::fromStdString(account.user) : QString();
    const QString pass = !password.isEmpty() ? password
                         : auth              ? QString::fromStdString(account.password)
                                             : QString();
    MessageLog log;
    Connect(proxyType, proxyPort, user, pass, false,
            forbidden ? targets.ForbiddenPort() : targets.GreetPort());
    QVERIFY2(WaitForLine(expected.last()), qPrintable(Status()));
    WaitIdle();
    const QStringList lines = StatusLines(*m_dlg);
    QVERIFY2(InOrder(lines, expected), qPrintable(Status()));
    // A failed handshake aborts the proxy layer once the connection to the proxy was up.
    const bool greeted = expected.contains("Server reply:");
    QVERIFY2(InOrder(lines, {"Layer Status: m_pProxyLayer changed state from 1 to 2",
                             "Layer Status: m_pProxyLayer changed state from 2 to 4"}),
             qPrintable(Status()));
    QCOMPARE(lines.contains("Layer Status: m_pProxyLayer changed state from 4 to 6"), !greeted);
    QCOMPARE(lines.count("Server reply:"), expected.contains("Server reply:") ? 1 : 0);
    // The password never reaches the status box.
    if (!pass.isEmpty())
        QVERIFY(!Status().contains(pass));
    QVERIFY(log.texts.empty());
}

void ClientConnectTest::sslAcceptAlwaysTrustAsksOnce()
{
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = CertKind::RsaFullSubject, .greeting = kTlsGreeting}));
    ModalScript script;
    QString summary;
    bool trustEnabled = false;
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_CN), QStringLiteral("localhost"));
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_ORG), QStringLiteral("Lab Peers AS"));
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_UNIT),
                 QStringLiteral("Certificates"));  // the second OU
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_MAIL), QStringLiteral("tls-lab@example.invalid"));
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_COUNTRY), QStringLiteral("NO"));
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_STATE), QStringLiteral("Oslo"));
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_TOWN), QStringLiteral("Oslo"));
        QCOMPARE(ItemText(*dlg, IDC_SUBJECT_OTHER),
                 QStringLiteral("serialNumber=LAB-0001;title=Test Server;"));
        QCOMPARE(ItemText(*dlg, IDC_ISSUER_CN), QStringLiteral("localhost"));  // self-signed
        summary = ItemText(*dlg, IDC_SUMMARY);
        trustEnabled = ItemEnabled(*dlg, IDC_ALWAYS_TRUST);
        SetCheck(*dlg, IDC_ALWAYS_TRUST, true);
        Click(*dlg, win::IDOK);
    });
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(summary, QStringLiteral("The certificate seems to be valid."));
    QVERIFY(trustEnabled);
    QVERIFY2(InOrder(StatusLines(*m_dlg),
                     {"Connecting, please wait...", "Status: Connected to server.",
                      "SSL connection established", "Server reply:", "hello over tls"}),
             qPrintable(Status()));
    QCOMPARE(m_dlg->m_trustedDigests.size(), std::size_t(1));
    const std::string sha1 = CertificateSha1(server.Files().cert);
    QCOMPARE(sha1.size(), std::size_t(20));
    QVERIFY(std::equal(sha1.begin(), sha1.end(), m_dlg->m_trustedDigests[0].begin(),
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));

    // The same certificate again: accepted without a question.
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("SSL connection established")), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(m_dlg->m_trustedDigests.size(), std::size_t(1));
}

void ClientConnectTest::sslAcceptWithoutTrustAsksAgain()
{
    TlsServer server;
    CLIENT_TLS_STARTED(server, (TlsServerOptions{.cert = CertKind::Ec, .greeting = kTlsGreeting}));
    ModalScript script;
    const auto accept = [](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        Click(*dlg, win::IDOK);
    };
    script.Then(accept);
    script.Then(accept);
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    QCOMPARE(script.Handled(), 1);
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("SSL connection established")), qPrintable(Status()));
    QCOMPARE(script.Handled(), 2);
    QVERIFY(m_dlg->m_trustedDigests.empty());
}

void ClientConnectTest::sslRejectRefusesCertificate()
{
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = CertKind::RsaFullSubject, .greeting = kTlsGreeting}));
    ModalScript script;
    script.Then([](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        SetCheck(*dlg, IDC_ALWAYS_TRUST, true);  // read only on Accept
        Click(*dlg, win::IDCANCEL);
    });
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("Could not verify SSL certificate")), qPrintable(Status()));
    WaitIdle();
    const QStringList lines = StatusLines(*m_dlg);
    QVERIFY2(!lines.contains("SSL connection established"), qPrintable(Status()));
    QVERIFY2(!lines.contains("Server reply:"), qPrintable(Status()));
    QCOMPARE(lines.count("Could not verify SSL certificate"), 1);
    QVERIFY(m_dlg->m_trustedDigests.empty());
    QCOMPARE(script.Handled(), 1);
}

void ClientConnectTest::sslSummaries_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("trustable");
    QTest::newRow("ca-signed, valid")
        << int(CertKind::CaSigned) << "The certificate seems to be valid." << true;
    QTest::newRow("expired") << int(CertKind::Expired) << "Warning! The certificate has expired."
                             << false;
    QTest::newRow("not yet valid")
        << int(CertKind::NotYetValid) << "Warning! The certificate is not yet valid." << false;
}

void ClientConnectTest::sslSummaries()
{
    QFETCH(int, kind);
    QFETCH(QString, summary);
    QFETCH(bool, trustable);
    TlsServer server;
    CLIENT_TLS_STARTED(server, (TlsServerOptions{.cert = static_cast<CertKind>(kind)}));
    ModalScript script;
    QString shown;
    bool enabled = !trustable;
    QString issuer;
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        shown = ItemText(*dlg, IDC_SUMMARY);
        enabled = ItemEnabled(*dlg, IDC_ALWAYS_TRUST);
        issuer = ItemText(*dlg, IDC_ISSUER_CN);
        Click(*dlg, win::IDOK);
    });
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("SSL connection established")), qPrintable(Status()));
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(shown, summary);
    QCOMPARE(enabled, trustable);
    QCOMPARE(issuer, QStringLiteral("Lab Peers Test CA"));
}

void ClientConnectTest::sslThroughSocks5Tunnel()
{
    LabTargets targets;
    DantePeer dante;
    CLIENT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = CertKind::RsaFullSubject, .greeting = kTlsGreeting}));
    ModalScript script;
    script.Then([](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        Click(*dlg, win::IDOK);
    });
    Connect(3, dante.Port(), QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    WaitIdle();
    const QStringList lines = StatusLines(*m_dlg);
    // The proxy's tunnel is up before the SSL layer's handshake starts on it.
    QVERIFY2(InOrder(lines, {"Connecting, please wait...",
                             "Layer Status: m_pProxyLayer changed state from 2 to 4",
                             "Status: Connected to server.", "SSL connection established",
                             "Server reply:", "hello over tls"}),
             qPrintable(Status()));
    QCOMPARE(script.Handled(), 1);
}

void ClientConnectTest::renegotiationStormAsksOnce()
{
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{
                    .cert = CertKind::RsaFullSubject, .extraArgs = {"-tls1_2"}, .quiet = false}));
    ModalScript script;
    const auto accept = [](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        Click(*dlg, win::IDOK);  // accepted, not trusted for the run
    };
    // Any further question is refused, so a failure ends the run instead of waiting on a dialog.
    const auto refuse = [](QWidget* widget) { widget->close(); };
    script.Then(accept);
    for (int i = 0; i < 10; ++i)
        script.Then(refuse);
    Connect(0, 0, QString(), QString(), true, server.Port());
    const auto established = [&] {
        return StatusLines(*m_dlg).count(QStringLiteral("SSL connection established"));
    };
    QVERIFY2(WaitFor([&] { return established() == 1; }), qPrintable(Status()));
    // The same certificate again and again within the connection: answered from the first reply.
    constexpr int kRenegotiations = 8;
    for (int round = 1; round <= kRenegotiations; ++round) {
        QVERIFY(server.Say("r\n"));
        QVERIFY2(WaitFor([&] { return established() == round + 1; }), qPrintable(Status()));
    }
    QVERIFY(server.Say("done\n"));
    QVERIFY2(WaitForLine(QStringLiteral("done")), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(established(), kRenegotiations + 1);
    QVERIFY(m_dlg->m_trustedDigests.empty());

    // A new connection asks again: the answer was for that connection only.
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitFor([&] { return script.Handled() == 2; }), qPrintable(Status()));
}

QTEST_MAIN(ClientConnectTest)
#include "tst_client_connect.moc"
