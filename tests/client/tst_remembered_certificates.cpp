// "Always trust" remembered per host and port in the store shared with the command-line client
// (a private file), against `openssl s_server`: a remembered certificate is accepted in a new run
// without a question, another certificate for the same server is asked about with a warning, the
// menu forgets one server or all, and a store that cannot be read is said and left alone.
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTest>

#include <sys/stat.h>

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
using tavrel::KnownCertificates;

namespace {

// Serves both as the submenu's text and as the first part of a path such as "Forget remembered
// certificates/Forget all", with a slash between the levels.
const QString kForgetEntry = QStringLiteral("Forget remembered certificates");

std::string KnownFile()
{
    return KnownCertificates::DefaultPath();
}

// Loads the store anew at each call, so it shows what is on disk and not what the dialog holds in
// memory. A failed load gives an empty list too, so a size of 0 alone does not tell it from an
// empty store.
std::vector<KnownCertificates::Entry> Remembered()
{
    KnownCertificates known;
    if (!known.Load())
        return {};
    return known.Entries();
}

// The mask keeps the permission bits and drops the file type. A path that cannot be examined gives
// 0, which matches neither of the modes expected by the caller.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace

// Each test starts a TLS server, brings the store into some state, then connects through the
// dialog or opens its menu. Answers to modal windows are queued in a ModalScript before the action
// that opens them, and its count shows whether a question was asked. The results are read from
// three places: the status box, the message log and the store on disk. NewRun swaps the dialog but
// keeps the configuration, so only what was saved can survive it.
class RememberedCertificatesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void alwaysTrustIsRememberedForTheNextRun();
    void changedCertificate_data();
    void changedCertificate();
    void forgetOneOrAll();
    void unreadableStoreIsSaidAndLeftAlone();

private:
    void NewRun();
    void Connect(const QString& host, std::uint16_t port);
    QString Status() { return StatusText(*m_dlg); }
    bool WaitForLine(const QString& line, int timeoutMs = 15000);

    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void RememberedCertificatesTest::init()
{
    QVERIFY(FreshUserConfig());
    NewRun();
}

void RememberedCertificatesTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(50);
}

void RememberedCertificatesTest::NewRun()
{
    // The old dialog is destroyed first. Assigning the new one alone would build it while the old
    // one still existed.
    m_dlg.reset();
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void RememberedCertificatesTest::Connect(const QString& host, std::uint16_t port)
{
    SetCheck(*m_dlg, IDC_USE_SSL, true);
    SetText(*m_dlg, IDC_HOST, host);
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
}

// True once the box has a line equal to the given text, wherever it stands, and false on timeout.
// More lines may still follow, so callers that compare the entire box or the store wait for idle
// first.
bool RememberedCertificatesTest::WaitForLine(const QString& line, int timeoutMs)
{
    return WaitFor([&] { return StatusLines(*m_dlg).contains(line); }, timeoutMs);
}

void RememberedCertificatesTest::alwaysTrustIsRememberedForTheNextRun()
{
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = CertKind::RsaFullSubject, .greeting = kTlsGreeting}));
    const std::string sha256 = CertificateSha256Text(server.Files().cert);
    // A SHA-256 has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    QCOMPARE(sha256.size(), std::size_t(95));
    ModalScript script;
    // Starts as a text the dialog would not show, so the empty value checked later proves that the
    // handler really read the control.
    QString changed = QStringLiteral("unset");
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        changed = ItemText(*dlg, IDC_CERT_CHANGED);
        SetCheck(*dlg, IDC_ALWAYS_TRUST, true);
        Click(*dlg, win::IDOK);
    });
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(changed, QString());  // nothing was remembered for the server before
    const std::vector<KnownCertificates::Entry> entries = Remembered();
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(entries[0].host, std::string("127.0.0.1"));
    QCOMPARE(entries[0].port, server.Port());
    QCOMPARE(entries[0].sha256, sha256);
    // Readable by the user alone.
    QCOMPARE(ModeOf(KnownFile()), mode_t(0600));
    QCOMPARE(ModeOf(UserConfigDir().toStdString()), mode_t(0700));

    // A new run: accepted at once, the box as for any accepted certificate.
    NewRun();
    // The new dialog has no trusted digests in memory, so the acceptance that follows must come
    // from the file.
    QVERIFY(m_dlg->m_trustedDigests.empty());
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    // s_server greets its first client only: this one ends at the session.
    QVERIFY2(WaitForLine(QStringLiteral("SSL connection established")), qPrintable(Status()));
    WaitIdle();
    // Still 1 after the second connection: the certificate dialog did not open again.
    QCOMPARE(script.Handled(), 1);
    QVERIFY2(Status().startsWith(AcceptedTlsSession()), qPrintable(Status()));
}

void RememberedCertificatesTest::changedCertificate_data()
{
    QTest::addColumn<QString>("answer");  // "always", "accept" or "reject"
    // Only "always" changes the store. Accepting once or rejecting leaves the old fingerprint, so
    // the warning would come again at the next connection.
    QTest::addColumn<bool>("replaced");   // the store then holds the new certificate
    QTest::newRow("accepted and always trusted") << "always" << true;
    QTest::newRow("accepted once") << "accept" << false;
    QTest::newRow("rejected") << "reject" << false;
}

void RememberedCertificatesTest::changedCertificate()
{
    QFETCH(QString, answer);
    QFETCH(bool, replaced);
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = CertKind::RsaFullSubject, .greeting = kTlsGreeting}));
    // The user trusted another certificate for this server before (the other client, say).
    std::string oldSha256;
    // Builds AA:AA:...:AA with 32 groups, 95 characters in all. It has the form of a real
    // fingerprint but does not match the server's certificate.
    for (int i = 0; i < 32; ++i)
        oldSha256 += i ? ":AA" : "AA";
    KnownCertificates store;
    QVERIFY(store.Load());
    // Written after init has built the dialog, so the warning below also shows that the client
    // picks up a store changed by someone else while it is open.
    QVERIFY(store.Remember("127.0.0.1", server.Port(), oldSha256));

    ModalScript script;
    QString warning;
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        warning = ItemText(*dlg, IDC_CERT_CHANGED);
        // Set explicitly in both directions, so that the outcome does not depend on the state the
        // box opens with.
        SetCheck(*dlg, IDC_ALWAYS_TRUST, answer == "always");
        Click(*dlg, answer == "reject" ? win::IDCANCEL : win::IDOK);
    });
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    // A rejected certificate ends the session before the server's greeting can arrive, so each
    // outcome has its own line to wait for.
    const QString last = answer == "reject" ? QStringLiteral("Could not verify SSL certificate")
                                            : QStringLiteral("hello over tls");
    QVERIFY2(WaitForLine(last), qPrintable(Status()));
    WaitIdle();
    QCOMPARE(script.Handled(), 1);
    // The text is read before the dialog is answered, so the same warning is expected in all three
    // rows.
    QCOMPARE(warning,
             CCertificateDlg::ChangedWarning(QStringLiteral("127.0.0.1:%1").arg(server.Port())));
    const std::vector<KnownCertificates::Entry> entries = Remembered();
    // Still a single entry: a new certificate for the same host and port replaces the old one and
    // is not added beside it.
    QCOMPARE(entries.size(), std::size_t(1));
    QCOMPARE(entries[0].sha256, replaced ? CertificateSha256Text(server.Files().cert) : oldSha256);
}

void RememberedCertificatesTest::forgetOneOrAll()
{
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = CertKind::RsaFullSubject, .greeting = kTlsGreeting}));
    const std::string sha256 = CertificateSha256Text(server.Files().cert);
    KnownCertificates store;
    QVERIFY(store.Load());
    QVERIFY(store.Remember("127.0.0.1", server.Port(), sha256));
    // This entry and the next only fill the menu. Nothing connects to them, so they can share the
    // running server's fingerprint.
    QVERIFY(store.Remember("::1", 443, sha256));
    QVERIFY(store.Remember("example.test", 8443, sha256));

    const QString mine = QStringLiteral("127.0.0.1:%1").arg(server.Port());
    QStringList listed;
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        QAction* forget = FindMenuEntry(*menu, kForgetEntry);
        QVERIFY(forget && forget->isEnabled() && forget->menu());
        listed = MenuEntries(*forget->menu());
        // Picks one server's entry in the submenu. Of the three remembered, two must be left
        // afterwards.
        QVERIFY(ChooseMenuEntry(*menu, kForgetEntry + "/" + mine));
    });
    OpenDialogMenu(*m_dlg);
    QCOMPARE(script.Handled(), 1);
    // Every server in the store's order, IPv6 in brackets, then "Forget all".
    QCOMPARE(listed, (QStringList{mine, "[::1]:443", "example.test:8443", "-", "Forget all"}));
    QCOMPARE(Remembered().size(), std::size_t(2));

    // Forgotten: asked about again.
    script.Then([](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        // Accepted without ticking "Always trust", so this answer is good for the connection but
        // does not ask for the server to be remembered again.
        Click(*dlg, win::IDOK);
    });
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    QCOMPARE(script.Handled(), 2);

    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        QVERIFY(ChooseMenuEntry(*menu, kForgetEntry + "/Forget all"));
    });
    OpenDialogMenu(*m_dlg);
    // The same script object serves the whole test and its count keeps growing: first menu,
    // certificate dialog, second menu.
    QCOMPARE(script.Handled(), 3);
    QCOMPARE(Remembered().size(), std::size_t(0));
    // Starts as true, so only a disabled entry seen by the handler can make the final check pass.
    bool enabled = true;
    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        enabled = FindMenuEntry(*menu, kForgetEntry)->isEnabled();
        // Nothing is chosen this time, so the handler has to close the menu itself for
        // OpenDialogMenu to return.
        menu->close();
    });
    OpenDialogMenu(*m_dlg);
    QVERIFY(!enabled);
}

void RememberedCertificatesTest::unreadableStoreIsSaidAndLeftAlone()
{
    TlsServer server;
    CLIENT_TLS_STARTED(
        server, (TlsServerOptions{.cert = CertKind::RsaFullSubject, .greeting = kTlsGreeting}));
    QVERIFY(QDir().mkpath(UserConfigDir()));
    // Directory and file get the same owner-only modes that the first test finds on a store
    // written by the client. What sets this store apart is its content.
    QFile::setPermissions(UserConfigDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray broken = "127.0.0.1 not-a-port nor-a-fingerprint\n";
    {
        // The inner block closes the file, which writes out the buffered bytes before anything
        // loads it.
        QFile file(QString::fromStdString(KnownFile()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(broken);
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    KnownCertificates store;
    std::string why;
    // Fetches the library's own reason for the failure, which the first line of the status box
    // must repeat word for word.
    QVERIFY(!store.Load(&why));
    ModalScript script;
    script.Then([](QWidget* widget) {
        auto* dlg = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(dlg, "the certificate dialog did not open");
        SetCheck(*dlg, IDC_ALWAYS_TRUST, true);
        Click(*dlg, win::IDOK);
    });
    // Created before the connection, so it also catches the message that follows from ticking
    // "Always trust".
    MessageLog log;
    Connect(QStringLiteral("127.0.0.1"), server.Port());
    QVERIFY2(WaitForLine(QStringLiteral("hello over tls")), qPrintable(Status()));
    WaitIdle();
    // Said first, then the run as ever; the certificate is asked about.
    QCOMPARE(StatusLines(*m_dlg).front(),
             "Warning: remembered certificates are not used: " + QString::fromStdString(why));
    // Skips the warning, up to and including its CR LF. The rest must equal the box of a normal
    // accepted session, so the unusable store changes nothing else.
    QCOMPARE(Status().mid(Status().indexOf("\r\n") + 2), AcceptedTlsBox());
    QCOMPARE(script.Handled(), 1);
    // Always trust cannot go into a file that is not understood: said, and the file kept.
    QCOMPARE(log.texts.size(), std::size_t(1));
    QVERIFY2(log.texts[0].startsWith(
                 QStringLiteral("The certificate of 127.0.0.1:%1 could not be remembered: ")
                     .arg(server.Port())),
             qPrintable(log.texts[0]));
    QFile file(QString::fromStdString(KnownFile()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared byte for byte: neither loading the store nor the attempt to remember a certificate
    // may rewrite a file that could not be parsed.
    QCOMPARE(file.readAll(), broken);
}

QTEST_MAIN(RememberedCertificatesTest)
#include "tst_remembered_certificates.moc"
