// The system's certificate authorities, on by default, against `openssl s_server` with the
// fixture's certificates (the fixture's CA standing in for the system's through the settings):
// its certificate for the right name connects without a question, one for another address,
// expired or not yet valid, or self-signed, is asked about with OpenSSL's reason; the menu's
// check item turns the trust off, and a trust file that cannot be read is said. A session that
// verified without a question is resumed on the next connection to the same server.
#include <QMenu>
#include <QTest>

#include <memory>

#include "client/CertificateDlg.h"
#include "client/ClientSettings.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tavrel/KnownCertificates.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/client/support/TlsTrustSupport.h"
#include "tests/peers/TlsPeers.h"

using namespace clienttest;
using namespace tavrel::test;

// Connects a real CDemoDlg to a local TLS server and judges the run by the status lines and by
// which modal windows opened. Each test starts a server, stores a trusted CA path in the settings
// and then connects, in that order, since the path has to be in place for the connection.
// ModalScript steps answer the expected windows or act as traps whose count must stay at 0. Tests
// wait for a telling line, then for idleness, before they compare anything exactly.
class TlsTrustTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void trustedCaConnectsWithoutAQuestion();
    void verifiedSessionIsResumed();
    void systemTrustOffAsksAgain();
    void reasons_data();
    void reasons();
    void missingTrustFileIsSaid();

private:
    void NewRun();
    void Connect(const QString& host, std::uint16_t port);
    QString Status() { return StatusText(*m_dlg); }
    // Returns false on timeout instead of failing, so the caller can print the whole box with
    // QVERIFY2.
    bool WaitForLine(const QString& line, int timeoutMs = 15000);

    // Declared before the dialog, so it is destroyed after it.
    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void TlsTrustTest::init()
{
    // Comes before the dialog is made: a setting changed by one test, such as the trust switched
    // off in systemTrustOffAsksAgain, must not reach the next.
    QVERIFY(FreshUserConfig());
    NewRun();
}

void TlsTrustTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(50);
}

void TlsTrustTest::NewRun()
{
    // Destroys the old dialog first; the assignment below alone would build the new one while the
    // old one still lived.
    m_dlg.reset();
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

// Works through the dialog's controls as a user would, and returns without waiting for the
// outcome, so callers follow it with WaitForLine.
void TlsTrustTest::Connect(const QString& host, std::uint16_t port)
{
    SetCheck(*m_dlg, IDC_USE_SSL, true);
    SetText(*m_dlg, IDC_HOST, host);
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
}

bool TlsTrustTest::WaitForLine(const QString& line, int timeoutMs)
{
    // The whole line has to match, not a part of it, and it may stand anywhere in the box.
    return WaitFor([&] { return StatusLines(*m_dlg).contains(line); }, timeoutMs);
}

void TlsTrustTest::trustedCaConnectsWithoutAQuestion()
{
    TlsServer server;
    CLIENT_TLS_STARTED(server,
                       (TlsServerOptions{.cert = CertKind::CaSigned, .greeting = kTlsGreeting}));
    CClientSettings::SetTrustedCaPath(QString::fromStdString(server.Files().caCert));
    ModalScript script;
    // A trap: if a question opens after all, it is closed so the test cannot hang, and Handled()
    // then gives 1 instead of 0.
    script.Then([](QWidget* widget) { widget->close(); });
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    // Gives a late window or line time to turn up before the checks that nothing more came.
    WaitIdle();
    QCOMPARE(script.Handled(), 0);
    // systemTrustOffAsksAgain expects the same text after the user accepts, so being trusted
    // leaves no extra line in the box.
    QCOMPARE(Status(), AcceptedTlsBox());
    // Nothing is remembered for a certificate that needed no question.
    tavrel::KnownCertificates known;
    // Loading has to succeed first, or the empty list below would prove nothing.
    QVERIFY(known.Load());
    QVERIFY(known.Entries().empty());
}

void TlsTrustTest::verifiedSessionIsResumed()
{
    TlsServer server;
    CLIENT_TLS_STARTED(server,
                       (TlsServerOptions{.cert = CertKind::CaSigned, .greeting = kTlsGreeting}));
    CClientSettings::SetTrustedCaPath(QString::fromStdString(server.Files().caCert));
    ModalScript script;
    script.Then([](QWidget* widget) { widget->close(); });
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    // In TLS 1.3 the session ticket follows the handshake, so waiting for the greeting also gives
    // the ticket time to arrive.
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    // The first connection must be a full handshake, otherwise the second check would say nothing
    // about resumption.
    QVERIFY(!m_dlg->m_pClientSocket->m_pSslLayer->IsSessionResumed());
    // The next connection to the same server resumes the session: no certificate, no question.
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    // The greeting is not among the lines expected below, so the wait is for this one. The box
    // starts afresh on each connection, so a line of the first run cannot satisfy it.
    QVERIFY2(WaitForLine(QStringLiteral("SSL connection established")), qPrintable(Status()));
    WaitIdle();
    QVERIFY(m_dlg->m_pClientSocket->m_pSslLayer->IsSessionResumed());
    QCOMPARE(script.Handled(), 0);
    // The sign of resumption is the step from the encrypted extensions straight to the server's
    // finished message, with no state for reading or verifying a certificate between them.
    QCOMPARE(
        StatusLines(*m_dlg),
        (QStringList{
            SslState(0, 1), "SSL_connect:before SSL initialization",
            "SSL_connect:SSLv3/TLS write client hello", SslState(1, 2),
            "Connecting, please wait...", SslState(2, 4), "Status: Connected to server.",
            "SSL_connect:SSLv3/TLS write client hello", "SSL_connect:SSLv3/TLS read server hello",
            "SSL_connect:TLSv1.3 read encrypted extensions", "SSL_connect:SSLv3/TLS read finished",
            "SSL_connect:SSLv3/TLS write change cipher spec",
            "SSL_connect:SSLv3/TLS write finished",
            "Using TLSv1.3, cipher TLSv1.3: TLS_AES_256_GCM_SHA384, 2048 bit RSA",
            "SSL connection established", "SSL_connect:SSL negotiation finished successfully",
            "SSL_connect:SSL negotiation finished successfully",
            "SSL_connect:SSLv3/TLS read server session ticket"}));
}

void TlsTrustTest::systemTrustOffAsksAgain()
{
    TlsServer server;
    CLIENT_TLS_STARTED(server,
                       (TlsServerOptions{.cert = CertKind::CaSigned, .greeting = kTlsGreeting}));
    // The right CA is set all the same, so the switch alone can explain the question that follows.
    CClientSettings::SetTrustedCaPath(QString::fromStdString(server.Files().caCert));
    ModalScript script;
    // Steps are used up in order: this one serves the menu, the one added later the certificate
    // dialog. Together they make the 2 that Handled() must give.
    script.Then([](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        QVERIFY(
            ChooseMenuEntry(*menu, QStringLiteral("Trust the system's certificate authorities")));
    });
    OpenDialogMenu(*m_dlg);
    // Checked before connecting, so a menu choice without effect fails here and not as a puzzling
    // missing question.
    QVERIFY(!CClientSettings::UseSystemTrust());
    QString reason;
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        reason = ItemText(*dlg, IDC_CERT_REASON);
        // OK accepts the certificate, which lets the connection go on to the greeting.
        Click(*dlg, win::IDOK);
    });
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(script.Handled(), 2);
    // With the CA left out, the chain from the server's certificate cannot be completed.
    QCOMPARE(reason, QStringLiteral("unable to get local issuer certificate (20)"));
    QCOMPARE(Status(), AcceptedTlsBox());
}

void TlsTrustTest::reasons_data()
{
    // Carried as an int and cast back to CertKind in reasons.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reason");  // empty: no question
    QTest::addColumn<QString>("summary");
    QTest::newRow("right name") << int(CertKind::CaSigned) << false << "localhost"
                                << ""
                                << "";
    // The issuer is trusted and the dates are good, so the name check alone fails. The summary
    // still calls the certificate valid: it does not reflect the reason shown beside it.
    QTest::newRow("another address") << int(CertKind::CaSigned) << true << "[::1]"
                                     << "IP address mismatch (64)"
                                     << "The certificate seems to be valid.";
    QTest::newRow("expired") << int(CertKind::Expired) << false << "127.0.0.1"
                             << "certificate has expired (10)"
                             << "Warning! The certificate has expired.";
    QTest::newRow("not yet valid") << int(CertKind::NotYetValid) << false << "127.0.0.1"
                                   << "certificate is not yet valid (9)"
                                   << "Warning! The certificate is not yet valid.";
    QTest::newRow("self-signed, not the CA's")
        << int(CertKind::RsaFullSubject) << false << "127.0.0.1"
        << "self-signed certificate (18)"
        << "The certificate seems to be valid.";
}

void TlsTrustTest::reasons()
{
    QFETCH(int, kind);
    QFETCH(bool, ipv6);
    QFETCH(QString, host);
    QFETCH(QString, reason);
    QFETCH(QString, summary);
    TlsServer server;
    // The server listens on the loopback family that the row's host names: IPv6 for "[::1]", IPv4
    // for the others.
    CLIENT_TLS_STARTED(server, (TlsServerOptions{.cert = static_cast<CertKind>(kind),
                                                 .greeting = kTlsGreeting,
                                                 .where = ipv6 ? Loopback::IPv6 : Loopback::IPv4}));
    // The CA of the CA-issued kinds; a self-signed certificate has none, and another one (a
    // quick EC certificate of its own) stands in.
    TempDir dir("client-ca");
    std::string trusted = server.Files().caCert;
    // Some readable certificate is needed even here, since a path that cannot be loaded ends the
    // session before any verification, as missingTrustFileIsSaid shows. It lies in dir, which
    // lasts until the test returns.
    if (trusted.empty()) {
        CertFiles other;
        std::string why;
        QVERIFY2(MakeCertificate(dir, CertKind::Ec, other, why), why.c_str());
        trusted = other.cert;
    }
    CClientSettings::SetTrustedCaPath(QString::fromStdString(trusted));
    ModalScript script;
    QString shownReason;
    QString shownSummary;
    // In the row without a question this step stays unused and both strings stay empty, which is
    // just what that row expects.
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        shownReason = ItemText(*dlg, IDC_CERT_REASON);
        shownSummary = ItemText(*dlg, IDC_SUMMARY);
        Click(*dlg, win::IDOK);
    });
    Connect(host, server.Port());
    // Rows with a reason reach the greeting too, because the step above accepts the certificate.
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(script.Handled(), reason.isEmpty() ? 0 : 1);
    QCOMPARE(shownReason, reason);
    QCOMPARE(shownSummary, summary);
}

void TlsTrustTest::missingTrustFileIsSaid()
{
    TlsServer server;
    CLIENT_TLS_STARTED(server,
                       (TlsServerOptions{.cert = CertKind::CaSigned, .greeting = kTlsGreeting}));
    // A name inside the test's own config directory, where no such file is made.
    CClientSettings::SetTrustedCaPath(UserConfigDir() + QStringLiteral("/no-such-ca.pem"));
    ModalScript script;
    script.Then([](QWidget* widget) { widget->close(); });
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("Could not load the trusted CA certificates")),
             qPrintable(Status()));
    WaitIdle();
    // A trust file that fails to load must not turn into a question about the certificate.
    QCOMPARE(script.Handled(), 0);
    // As when the TLS library is missing: the session cannot start, and the box says why.
    QCOMPARE(StatusLines(*m_dlg),
             (QStringList{SslState(0, 1), "Could not load the trusted CA certificates",
                          SslState(1, 2), "Connecting, please wait...", SslState(2, 4),
                          "Status: Connected to server."}));
}

QTEST_MAIN(TlsTrustTest)
#include "tst_tls_trust.moc"
