// The connect timeout of the client: 30 s unless "Connect timeout..." says otherwise, handed to
// the socket on every Connect; peers that never answer at each stage end the box with "Error:
// Connection timed out." and the line of a failed connect; 0 waits without limit; a certificate
// question on screen stops the clock.
#include <QElapsedTimer>
#include <QTest>

#include <memory>

#include "client/CertificateDlg.h"
#include "client/ClientSettings.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/TlsPeers.h"

using namespace clienttest;
using namespace tavrel::test;
using namespace std::string_literals;

namespace {

const QString kTimedOut = QStringLiteral("Error: Connection timed out.");
// Follows kTimedOut in every expected list, so waiting for this line means that the timeout line
// is already in the box.
const QString kFailed = QStringLiteral("Error: Could not connect to server.");

}  // namespace

// Each case stores a timeout in the settings, or leaves the default, then drives the real dialog
// against a local peer and reads the outcome from the status box. The setting has to be stored
// before Connect(), because a running attempt keeps the value it was started with.
class ConnectTimeoutTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void thirtySecondsUnlessSet();
    void silentPeers_data();
    void silentPeers();
    void zeroWaitsWithoutLimit();
    void certificateQuestionStopsTheClock();

private:
    // proxyType is the index in the radio group: 0 none, 1 SOCKS4, 3 SOCKS5, 4 HTTP.
    void Connect(int proxyType, std::uint16_t proxyPort, bool ssl, std::uint16_t port);
    QString Status() { return StatusText(*m_dlg); }

    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void ConnectTimeoutTest::init()
{
    // The fresh configuration comes before the dialog, so a timeout stored by an earlier case
    // cannot replace the default of 30 s.
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void ConnectTimeoutTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(50);
}

// Fills in the proxy fields even for type 0, where their values play no part, and returns after
// the click without waiting for an outcome. The callers wait for the line they need.
void ConnectTimeoutTest::Connect(int proxyType, std::uint16_t proxyPort, bool ssl,
                                 std::uint16_t port)
{
    SelectRadio(*m_dlg, IDC_PROXY_NONE, proxyType);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PROXY_PORT, QString::number(proxyPort));
    SetCheck(*m_dlg, IDC_USE_SSL, ssl);
    SetText(*m_dlg, IDC_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
}

void ConnectTimeoutTest::thirtySecondsUnlessSet()
{
    ScriptedPeer server({ScriptedPeer::Stall()});
    Connect(0, 0, false, server.Port());
    QVERIFY(m_dlg->m_pClientSocket);
    QCOMPARE(m_dlg->m_pClientSocket->GetConnectTimeout(), 30000u);
    // The setting is in seconds and the socket's value in milliseconds, so 7 becomes 7000. The
    // second Connect on the same dialog shows that the setting is read again for each attempt.
    CClientSettings::SetConnectTimeout(7);
    Connect(0, 0, false, server.Port());
    QCOMPARE(m_dlg->m_pClientSocket->GetConnectTimeout(), 7000u);
}

void ConnectTimeoutTest::silentPeers_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<bool>("ssl");
    QTest::addColumn<QStringList>("expected");
    // State 4 is reached as soon as the proxy accepts the TCP connection. The box then holds no
    // "Connected to server." line, as the proxy has yet to answer the request.
    const QStringList proxyStart{ProxyState(0, 1), ProxyState(1, 2), "Connecting, please wait...",
                                 ProxyState(2, 4)};
    const QStringList proxyEnd{ProxyState(4, 6), kTimedOut, kFailed, ProxyState(6, 0)};
    QTest::newRow("socks4 proxy says nothing") << 1 << false << proxyStart + proxyEnd;
    QTest::newRow("socks5 proxy says nothing") << 3 << false << proxyStart + proxyEnd;
    QTest::newRow("http proxy says nothing") << 4 << false << proxyStart + proxyEnd;
    // The TLS layer passes the connect up before its handshake: the timeout is a second OnConnect.
    QTest::newRow("tls server says nothing")
        << 0 << true
        << QStringList{SslState(0, 1),
                       "SSL_connect:before SSL initialization",
                       "SSL_connect:SSLv3/TLS write client hello",
                       SslState(1, 2),
                       "Connecting, please wait...",
                       SslState(2, 4),
                       "Status: Connected to server.",
                       SslState(4, 6),
                       kTimedOut,
                       kFailed,
                       SslState(6, 0)};
}

void ConnectTimeoutTest::silentPeers()
{
    QFETCH(int, proxyType);
    QFETCH(bool, ssl);
    QFETCH(QStringList, expected);
    CClientSettings::SetConnectTimeout(1);
    // Takes the connection and whatever comes, and answers nothing.
    ScriptedPeer peer({ScriptedPeer::Stall()});
    QElapsedTimer clock;
    clock.start();
    // Behind a proxy the peer plays the proxy, and 9 only fills the server port: the request never
    // gets past the silent proxy. Without a proxy the peer is the server itself.
    Connect(proxyType, peer.Port(), ssl, proxyType ? 9 : peer.Port());
    QVERIFY2(WaitFor([&] { return Status().contains(kFailed); }, 5000), qPrintable(Status()));
    // Taken before the idle wait below, which would otherwise add its 200 ms and hide a timeout
    // that fired too early.
    const qint64 elapsed = clock.elapsed();
    // Lets the last state change, 6 to 0, arrive, as well as any line too many, before the box is
    // compared as a whole.
    WaitIdle(200);
    QVERIFY2(Status() == BoxOf(expected), qPrintable(Status()));
    // The timeout is 1000 ms; the bound leaves 50 ms for timer inaccuracy. Together with the
    // accepted connection it shows that the attempt ended by waiting and not by a refused connect.
    QVERIFY2(elapsed >= 950, qPrintable(QString::number(elapsed)));
    QVERIFY(peer.Accepted());
}

void ConnectTimeoutTest::zeroWaitsWithoutLimit()
{
    CClientSettings::SetConnectTimeout(0);
    ScriptedPeer proxy({ScriptedPeer::Stall()});
    Connect(3, proxy.Port(), false, 9);
    QCOMPARE(m_dlg->m_pClientSocket->GetConnectTimeout(), 0u);
    QVERIFY(WaitFor([&] { return proxy.Accepted(); }));
    // Longer than the 1 s timeout of the other cases, so a limit carried over from them would
    // show. The box must still end at state 4 with no error line.
    WaitIdle(1200);
    QCOMPARE(Status(), BoxOf({ProxyState(0, 1), ProxyState(1, 2), "Connecting, please wait...",
                              ProxyState(2, 4)}));
}

void ConnectTimeoutTest::certificateQuestionStopsTheClock()
{
    if (FindProgram("openssl").empty())
        QSKIP("openssl is not installed");
    TlsServer server;
    QVERIFY2(server.Start({.cert = CertKind::RsaFullSubject, .greeting = "hello over tls\r\n"}),
             server.Error().c_str());
    CClientSettings::SetConnectTimeout(1);
    // The steps are set up before Connect() because the certificate dialog is modal and has to be
    // answered from within its own event loop.
    ModalScript script;
    // Set only once the dialog was found and the delay is over. Without it the case would also
    // pass if no question had been asked at all.
    bool waited = false;
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        // The user takes longer than the timeout to decide.
        QTest::qWait(1500);
        waited = true;
        Click(*dlg, win::IDOK);
    });
    Connect(0, 0, true, server.Port());
    QVERIFY2(WaitFor([&] { return StatusLines(*m_dlg).contains("hello over tls"); }, 10000),
             qPrintable(Status()));
    WaitIdle();
    QVERIFY(waited);
    // The dialog stayed open for 1500 ms against a limit of 1000 ms, so a clock left running would
    // have put this line in the box.
    QVERIFY(!Status().contains(kTimedOut));
    QVERIFY(Status().contains("SSL connection established"));
}

QTEST_MAIN(ConnectTimeoutTest)
#include "tst_connect_timeout.moc"
