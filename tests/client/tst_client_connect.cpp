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

namespace {

// Ends its line with CR LF; TlsGreeted expects it in the box as the text and an empty line.
constexpr const char* kTlsGreeting = "hello over tls\r\n";

// The box of a TLS 1.3 run against s_server, through a SOCKS5 proxy or not. The first progress
// lines come from inside StartClientSession, before the connect; the certificate question comes
// after "write finished"; `ending` follows the session tickets.
QStringList TlsRun(bool tunnel, const QString& key, const QStringList& ending)
{
    QStringList lines;
    // The proxy layer's lines are woven in rather than put in front: at each of the first three
    // steps it reports its state change before the SSL layer does.
    if (tunnel)
        lines << ProxyState(0, 1);
    lines << SslState(0, 1) << "SSL_connect:before SSL initialization"
          << "SSL_connect:SSLv3/TLS write client hello";
    if (tunnel)
        lines << ProxyState(1, 2);
    lines << SslState(1, 2) << "Connecting, please wait...";
    if (tunnel)
        lines << ProxyState(2, 4);
    lines << SslState(2, 4) << "Status: Connected to server."
          << "SSL_connect:SSLv3/TLS write client hello"
          << "SSL_connect:SSLv3/TLS read server hello"
          << "SSL_connect:TLSv1.3 read encrypted extensions"
          << "SSL_connect:SSLv3/TLS read server certificate"
          << "SSL_connect:TLSv1.3 read server certificate verify"
          << "SSL_connect:SSLv3/TLS read finished"
          << "SSL_connect:SSLv3/TLS write change cipher spec"
          << "SSL_connect:SSLv3/TLS write finished";
    // Null and empty differ here. QString() means the certificate was refused, so the run ends
    // after "write finished"; QString("") means it was accepted but no key size is shown, as with
    // an EC key.
    if (key.isNull())  // refused
        return lines + ending;
    lines << "Using TLSv1.3, cipher TLSv1.3: TLS_AES_256_GCM_SHA384, " + key
          << "SSL connection established";
    // One round for each of the two session tickets that an OpenSSL server sends by default in TLS
    // 1.3.
    for (int ticket = 0; ticket < 2; ++ticket) {
        lines << "SSL_connect:SSL negotiation finished successfully"
              << "SSL_connect:SSL negotiation finished successfully"
              << "SSL_connect:SSLv3/TLS read server session ticket";
    }
    return lines + ending;
}

// The reply to the greeting, then the client's close.
QStringList TlsGreeted(bool tunnel)
{
    // On closing, the SSL layer reports first and the proxy layer after it, the reverse of the
    // order while connecting.
    QStringList lines{"Server reply:", "hello over tls", "", SslState(4, 0)};
    if (tunnel)
        lines << ProxyState(4, 0);
    return lines;
}

}  // namespace

// Drives the main dialog as a user would: Connect fills in the fields and clicks, the test waits
// for lines in the status box, and a ModalScript answers the certificate dialogs. The expected
// boxes are compared whole, so an extra or missing line fails too.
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

// Runs before every test and data row. The configuration is reset before the dialog is created,
// and a new dialog means that no trusted digest or status text is left from the test before.
void ClientConnectTest::init()
{
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void ClientConnectTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(50);
}

// proxyType counts from the first radio button: 0 is no proxy, and the rows use 1 for SOCKS4, 3
// for SOCKS5 and 4 for HTTP. An empty user leaves proxy authentication off. The click comes last
// because it starts the connection with what the fields hold; the result has to be waited for.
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
    // Looks for a whole line, not for a part of one.
    return WaitFor([&] { return StatusLines(*m_dlg).contains(line); }, timeoutMs);
}

// password is empty unless a row wants a wrong one; with auth set, throughProxy then takes the
// configured account's. forbidden picks the target port that the proxy has to refuse.
void ClientConnectTest::throughProxy_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("forbidden");
    QTest::addColumn<QStringList>("expected");

    // The whole box of each run.
    const QStringList start{ProxyState(0, 1), ProxyState(1, 2), "Connecting, please wait...",
                            ProxyState(2, 4)};
    const QStringList greeted =
        start + QStringList{"Status: Connected to server.", "Server reply:", "220 hello", "",
                            ProxyState(4, 0)};
    // Each refusal starts like a success and ends in the same three lines; the rows differ in the
    // proxy's own messages between them.
    const auto refused = [&](const QStringList& why) {
        return start + why +
               QStringList{ProxyState(4, 6), "Error: Could not connect to server.",
                           ProxyState(6, 0)};
    };
    const QString requestFailed =
        "Proxy error: Proxy request failed, can't connect through proxy server.";
    QTest::newRow("dante socks5") << "dante" << 3 << false << "" << false << greeted;
    QTest::newRow("dante socks4") << "dante" << 1 << false << "" << false << greeted;
    QTest::newRow("dante refuses the destination")
        << "dante" << 3 << false << "" << true << refused({requestFailed});
    QTest::newRow("microsocks socks5 user and password")
        << "microsocks" << 3 << true << "" << false << greeted;
    QTest::newRow("microsocks wrong password") << "microsocks" << 3 << true << "wrong" << false
                                               << refused({"Proxy error: Authentication failed"});
    QTest::newRow("tinyproxy http") << "tinyproxy" << 4 << false << "" << false << greeted;
    // An HTTP proxy gives two lines: the general message and then the status line of its answer.
    QTest::newRow("tinyproxy refuses the destination")
        << "tinyproxy" << 4 << false << "" << true
        << refused({requestFailed, "HTTP/1.1 403 Access violation"});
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

    // All three peers are declared but just the one named by the row is started. targets stands
    // first, so it outlives the proxies that are given it.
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
    // The row's own password wins, then the account's if auth is set, else none: the "wrong" row
    // sends "wrong", "tinyproxy http basic" the configured one.
    const QString pass = !password.isEmpty() ? password
                         : auth              ? QString::fromStdString(account.password)
                                             : QString();
    // Has to exist before the connection starts, so that the check at the end covers the whole
    // run.
    MessageLog log;
    Connect(proxyType, proxyPort, user, pass, false,
            forbidden ? targets.ForbiddenPort() : targets.GreetPort());
    // Waits until the box matches, then compares again once things are idle, so lines that arrive
    // after the expected ones also fail the test.
    QVERIFY2(WaitFor([&] { return Status() == BoxOf(expected); }, 15000), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(Status(), BoxOf(expected));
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
    // Starts as false, so the check below cannot pass unless the handler has run.
    bool trustEnabled = false;
    // Runs while the certificate dialog is open. The summary and the state of the check box are
    // copied out because the dialog is gone when they are compared.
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
    WaitIdle();
    QCOMPARE(Status(), BoxOf(TlsRun(false, "2048 bit RSA", TlsGreeted(false))));
    QCOMPARE(m_dlg->m_trustedDigests.size(), std::size_t(1));
    const std::string sha1 = CertificateSha1(server.Files().cert);
    QCOMPARE(sha1.size(), std::size_t(20));
    // The digest is 20 raw bytes held as char, which may be signed: 0xE1 would be -31 on one side
    // and 225 on the other. The cast makes them comparable.
    QVERIFY(std::equal(sha1.begin(), sha1.end(), m_dlg->m_trustedDigests[0].begin(),
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));

    // The same certificate again: accepted without a question.
    Connect(0, 0, QString(), QString(), true, server.Port());
    // s_server greets its first client and not the second, so the wait is for the handshake's
    // closing line instead of the greeting.
    QVERIFY2(WaitForLine(QStringLiteral("SSL connection established")), qPrintable(Status()));
    WaitIdle();
    // Still one: the second connection found the digest in m_trustedDigests and opened no dialog.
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
    // Queued twice, once for each connection. Accepting without the tick stores no digest, so the
    // second connection has to ask again.
    script.Then(accept);
    script.Then(accept);
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    QCOMPARE(script.Handled(), 1);
    WaitIdle();
    // An EC key: the summary names no key size.
    QCOMPARE(Status(), BoxOf(TlsRun(false, QString(""), TlsGreeted(false))));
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
    // The state change follows the refusal line, so the box is not complete until it has arrived.
    QVERIFY2(WaitFor([&] { return StatusLines(*m_dlg).contains(SslState(4, 5)); }),
             qPrintable(Status()));
    WaitIdle();
    // The null key tells TlsRun to stop after "write finished", with no cipher line and no session
    // tickets.
    QCOMPARE(Status(),
             BoxOf(TlsRun(false, QString(), {"Could not verify SSL certificate", SslState(4, 5)})));
    QVERIFY(m_dlg->m_trustedDigests.empty());
    QCOMPARE(script.Handled(), 1);
}

void ClientConnectTest::sslSummaries_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("trustable");
    // The kind travels as an int, so CertKind needs no metatype; sslSummaries casts it back.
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
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = static_cast<CertKind>(kind), .greeting = kTlsGreeting}));
    ModalScript script;
    QString shown;
    // Starts as the opposite of the expected value, so the comparison fails if the handler never
    // ran.
    bool enabled = !trustable;
    QString issuer;
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        shown = ItemText(*dlg, IDC_SUMMARY);
        enabled = ItemEnabled(*dlg, IDC_ALWAYS_TRUST);
        issuer = ItemText(*dlg, IDC_ISSUER_CN);
        // Accept works for the expired and the not yet valid certificate as well: the run
        // continues to the greeting, and just the check box is disabled.
        Click(*dlg, win::IDOK);
    });
    Connect(0, 0, QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(Status(), BoxOf(TlsRun(false, "2048 bit RSA", TlsGreeted(false))));
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(shown, summary);
    QCOMPARE(enabled, trustable);
    // These three kinds come from the test CA, so the issuer is not the subject as it is in the
    // self-signed case.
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
    // Type 3 is SOCKS5; the TLS server's port is the destination the proxy is asked for.
    Connect(3, dante.Port(), QString(), QString(), true, server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    WaitIdle();
    // The proxy's tunnel is up before the SSL layer's handshake goes on through it.
    QCOMPARE(Status(), BoxOf(TlsRun(true, "2048 bit RSA", TlsGreeted(true))));
    QCOMPARE(script.Handled(), 1);
}

void ClientConnectTest::renegotiationStormAsksOnce()
{
    TlsServer server;
    // TLS 1.3 has no renegotiation, hence -tls1_2. s_server must not run quiet, because it then no
    // longer takes "r" as a command.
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
    // Ten are enough: eight renegotiations and the last connection could ask nine more times. In a
    // good run just one is used, by that last connection.
    for (int i = 0; i < 10; ++i)
        script.Then(refuse);
    Connect(0, 0, QString(), QString(), true, server.Port());
    // Counts the lines so far. Each finished handshake adds one, so n renegotiations after the
    // first make n + 1.
    const auto established = [&] {
        return StatusLines(*m_dlg).count(QStringLiteral("SSL connection established"));
    };
    QVERIFY2(WaitFor([&] { return established() == 1; }), qPrintable(Status()));
    // The same certificate again and again within the connection: answered from the first reply.
    constexpr int kRenegotiations = 8;
    for (int round = 1; round <= kRenegotiations; ++round) {
        // "r" makes s_server ask for a new handshake. Each one is waited for before the next is
        // sent, so they cannot run together: round 1 brings the count to 2, round 8 to 9.
        QVERIFY(server.Say("r\n"));
        QVERIFY2(WaitFor([&] { return established() == round + 1; }), qPrintable(Status()));
    }
    // Ordinary text this time, to show that the connection still carries data after the last
    // handshake.
    QVERIFY(server.Say("done\n"));
    QVERIFY2(WaitForLine(QStringLiteral("done")), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(established(), kRenegotiations + 1);
    QVERIFY(m_dlg->m_trustedDigests.empty());

    // A new connection asks again: the answer was for that connection only.
    Connect(0, 0, QString(), QString(), true, server.Port());
    // Answered by the first of the queued refusals, so the wait is for the question itself and not
    // for a connection.
    QVERIFY2(WaitFor([&] { return script.Handled() == 2; }), qPrintable(Status()));
}

QTEST_MAIN(ClientConnectTest)
#include "tst_client_connect.moc"
