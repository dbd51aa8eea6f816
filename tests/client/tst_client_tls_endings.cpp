// The client's box when a TLS server goes away in the middle of the handshake: it ends as a
// handshake refused with an alert ends, with "Could not establish SSL connection" and then the
// TLS layer's state change, never quietly after "Status: Connected to server.".
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/TlsPeers.h"

using namespace clienttest;
using namespace tavrel::test;

namespace {

enum class Peer { AlertFromSServer, CloseAfterHello, ResetAfterHello, CloseInServerHello };

// The first bytes of a ServerHello record: the client waits for the rest, which never comes.
const std::string kServerHelloStart("\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03", 11);

std::vector<ScriptedPeer::Step> ScriptFor(Peer peer)
{
    using P = ScriptedPeer;
    switch (peer) {
        case Peer::CloseAfterHello:
            return {P::ExpectAny(5), P::Close()};
        case Peer::ResetAfterHello:
            return {P::ExpectAny(5), P::Reset()};
        default:
            return {P::ExpectAny(5), P::Send(kServerHelloStart), P::Close()};
    }
}

}  // namespace

Q_DECLARE_METATYPE(Peer)

class ClientTlsEndingsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void handshakeCutShort_data();
    void handshakeCutShort();

private:
    void ConnectWithSsl(std::uint16_t port);

    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void ClientTlsEndingsTest::init()
{
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void ClientTlsEndingsTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(50);
}

void ClientTlsEndingsTest::ConnectWithSsl(std::uint16_t port)
{
    SelectRadio(*m_dlg, IDC_PROXY_NONE, 0);
    SetCheck(*m_dlg, IDC_USE_SSL, true);
    SetText(*m_dlg, IDC_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
}

void ClientTlsEndingsTest::handshakeCutShort_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<QString>("alert");        // OpenSSL's alert line
    QTest::addColumn<QString>("stateChange");  // the box's last line
    const QString closed = QStringLiteral("Layer Status: m_pSslLayer changed state from 4 to 5");
    const QString aborted = QStringLiteral("Layer Status: m_pSslLayer changed state from 4 to 6");
    // A cut handshake: OpenSSL's verdict on input that ended too early.
    const QString cut = QStringLiteral("SSL3 alert write:fatal:decode error");
    QTest::newRow("refused with an alert")
        << Peer::AlertFromSServer << QStringLiteral("SSL3 alert read:fatal:handshake failure")
        << closed;
    QTest::newRow("closed after the client hello") << Peer::CloseAfterHello << cut << closed;
    QTest::newRow("reset after the client hello") << Peer::ResetAfterHello << cut << aborted;
    QTest::newRow("closed in the server hello") << Peer::CloseInServerHello << cut << closed;
}

void ClientTlsEndingsTest::handshakeCutShort()
{
    QFETCH(Peer, peer);
    QFETCH(QString, alert);
    QFETCH(QString, stateChange);
    TlsServer server;
    std::unique_ptr<ScriptedPeer> scripted;
    std::uint16_t port = 0;
    if (peer == Peer::AlertFromSServer) {
        if (FindProgram("openssl").empty())
            QSKIP("openssl is not installed");
        // Only a suite the client does not offer: the server refuses with an alert.
        QVERIFY2(
            server.Start({.cert = CertKind::Ec,
                          .extraArgs = {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"}}),
            server.Error().c_str());
        port = server.Port();
    } else {
        scripted = std::make_unique<ScriptedPeer>(ScriptFor(peer));
        port = scripted->Port();
    }
    MessageLog log;
    ConnectWithSsl(port);
    QVERIFY2(WaitFor([&] { return StatusLines(*m_dlg).contains(stateChange); }),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    const QStringList expected{"Layer Status: m_pSslLayer changed state from 0 to 1",
                               "SSL_connect:before SSL initialization",
                               "SSL_connect:SSLv3/TLS write client hello",
                               "Layer Status: m_pSslLayer changed state from 1 to 2",
                               "Connecting, please wait...",
                               "Layer Status: m_pSslLayer changed state from 2 to 4",
                               "Status: Connected to server.",
                               alert,
                               "SSL_connect: error in error",
                               "Could not establish SSL connection",
                               stateChange};
    QCOMPARE(StatusLines(*m_dlg), expected);
    QVERIFY(log.texts.empty());
}

QTEST_MAIN(ClientTlsEndingsTest)
#include "tst_client_tls_endings.moc"
