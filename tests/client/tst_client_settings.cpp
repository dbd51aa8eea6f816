// The settings that outlive a run: the last connection's fields (never the password: the file is
// read to be sure), the connect timeout asked for by "Connect timeout..." and checked by the
// framework's validation, and the context menu's check items, each restored in a new run; values
// the file holds out of their range read as the defaults.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSettings>
#include <QTest>

#include <memory>

#include "client/ClientSettings.h"
#include "client/ConnectTimeoutDlg.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/peers/GreetingServer.h"

using namespace clienttest;
using tavrel::test::GreetingServer;

namespace {

// Checks what the client stores by changing it in one dialog and reading it back in the next.
// NewRun() stands for a restart: it replaces the dialog inside the same process while the settings
// file stays, and init() starts each test from a fresh configuration. Values are changed through
// the dialog's fields, its context menu or the file itself, then read back through the widgets,
// CClientSettings or the file's raw bytes. Steps for the menu and the timeout dialog are queued in
// a ModalScript before OpenDialogMenu() is called. Menu entries are looked up by the texts below,
// so these must match the menu exactly.
const QString kTimeoutEntry = QStringLiteral("Connect timeout...");
const QString kResolveEntry = QStringLiteral("Resolve names through the proxy");
const QString kSystemTrustEntry = QStringLiteral("Trust the system's certificate authorities");
const QString kForgetEntry = QStringLiteral("Forget remembered certificates");
const QString kAboutEntry = QStringLiteral("Inf&o über TavrelDemo...");

// Tests open this path directly, so it must be the file the client stores to. With a wrong name
// the "no file" check in firstRunShowsTheDefaults() would pass for nothing, but the open in
// lastFieldsComeBackWithoutThePassword() would fail.
QString SettingsFile()
{
    return UserConfigDir() + QStringLiteral("/tavrel-demo.conf");
}

}  // namespace

class ClientSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void firstRunShowsTheDefaults();
    void lastFieldsComeBackWithoutThePassword();
    void menuHoldsTheSettings();
    void checkItemsAreKeptForTheNextRun();
    void connectTimeoutDialog_data();
    void connectTimeoutDialog();
    void valuesOutOfRangeReadAsDefaults();

private:
    void NewRun();
    // Opens the menu and runs step on it.
    void WithMenu(const std::function<void(QMenu&)>& step);

    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void ClientSettingsTest::init()
{
    QVERIFY(FreshUserConfig());
    NewRun();
}

void ClientSettingsTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(30);
}

void ClientSettingsTest::NewRun()
{
    // The old dialog is destroyed first; assigning the new one straight away would construct it
    // while the old one still exists, unlike a real restart.
    m_dlg.reset();
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void ClientSettingsTest::WithMenu(const std::function<void(QMenu&)>& step)
{
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        step(*menu);
        // A step that only looks leaves the menu open, so it is closed here. A failed check inside
        // step returns from step alone, so this line is still reached.
        if (menu->isVisible())
            menu->close();
    });
    OpenDialogMenu(*m_dlg);
    // Proves that step ran; otherwise callers would go on with the starting values of their
    // variables.
    QCOMPARE(script.Handled(), 1);
}

void ClientSettingsTest::firstRunShowsTheDefaults()
{
    QCOMPARE(ItemText(*m_dlg, IDC_HOST), QString());
    QCOMPARE(ItemText(*m_dlg, IDC_PORT), QStringLiteral("21"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_HOST), QString());
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_PORT), QStringLiteral("0"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_USER), QString());
    QVERIFY(m_dlg->RadioGroup(IDC_PROXY_NONE)[0]->isChecked());
    QCOMPARE(CClientSettings::ConnectTimeout(), 30);
    QVERIFY(!CClientSettings::ResolveThroughProxy());
    QVERIFY(CClientSettings::UseSystemTrust());
    // Comes last on purpose: creating the dialog and reading every default above must not have
    // written a file.
    QVERIFY(!QFile::exists(SettingsFile()));
}

void ClientSettingsTest::lastFieldsComeBackWithoutThePassword()
{
    // A plain server is enough as the proxy, since the test needs only the connection to arrive,
    // not a finished proxy handshake.
    GreetingServer proxy;
    QVERIFY(proxy.Port() != 0);
    const QString password = QStringLiteral("Pw-9f3kq-secret");
    SelectRadio(*m_dlg, IDC_PROXY_NONE, 4);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PROXY_PORT, QString::number(proxy.Port()));
    SetCheck(*m_dlg, IDC_PROXY_AUTH, true);
    SetText(*m_dlg, IDC_PROXY_USER, QStringLiteral("alice"));
    SetText(*m_dlg, IDC_PROXY_PASS, password);
    SetText(*m_dlg, IDC_HOST, QStringLiteral("[::1]"));
    SetText(*m_dlg, IDC_PORT, QStringLiteral("4433"));
    SetCheck(*m_dlg, IDC_USE_SSL, true);
    Click(*m_dlg, win::IDOK);
    QVERIFY(m_dlg->m_pClientSocket);
    QVERIFY(WaitFor([&] { return proxy.Connections() == 1; }));

    NewRun();
    QCOMPARE(ItemText(*m_dlg, IDC_HOST), QStringLiteral("[::1]"));  // as typed
    QCOMPARE(ItemText(*m_dlg, IDC_PORT), QStringLiteral("4433"));
    QVERIFY(m_dlg->RadioGroup(IDC_PROXY_NONE)[4]->isChecked());
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_HOST), QStringLiteral("127.0.0.1"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_PORT), QString::number(proxy.Port()));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_USER), QStringLiteral("alice"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_PASS), QString());
    // SSL was switched on before the connect, yet a new run starts with it off: this choice is not
    // restored.
    QVERIFY(!qobject_cast<QAbstractButton*>(m_dlg->GetDlgItem(IDC_USE_SSL))->isChecked());

    // Not in the settings file, in any form.
    QFile file(SettingsFile());
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(SettingsFile()));
    const QByteArray bytes = file.readAll();
    // Finding the user name shows that the fields were written to this file, which gives the
    // missing password below its meaning.
    QVERIFY(bytes.contains("alice"));
    QVERIFY(!bytes.contains(password.toUtf8()));
    QVERIFY(!bytes.contains(password.toUtf8().toBase64()));
    // The first part alone also catches a password that was cut short or had its later characters
    // escaped.
    QVERIFY(!bytes.contains("Pw-9f3kq"));
}

void ClientSettingsTest::menuHoldsTheSettings()
{
    QStringList entries;
    // The three flags start as the opposite of what is expected, so a step that never ran cannot
    // pass.
    bool resolveChecked = true;
    bool trustChecked = false;
    bool forgetEnabled = true;
    WithMenu([&](QMenu& menu) {
        entries = MenuEntries(menu);
        resolveChecked = FindMenuEntry(menu, kResolveEntry)->isChecked();
        trustChecked = FindMenuEntry(menu, kSystemTrustEntry)->isChecked();
        forgetEnabled = FindMenuEntry(menu, kForgetEntry)->isEnabled();
        QVERIFY(FindMenuEntry(menu, kResolveEntry)->isCheckable());
        QVERIFY(FindMenuEntry(menu, kSystemTrustEntry)->isCheckable());
    });
    // Compares the whole list, so a new, missing or moved entry fails; "-" is the separator.
    QCOMPARE(entries, (QStringList{kTimeoutEntry, kResolveEntry, kSystemTrustEntry, kForgetEntry,
                                   "-", kAboutEntry}));
    QVERIFY(!resolveChecked);
    QVERIFY(trustChecked);
    QVERIFY(!forgetEnabled);  // nothing remembered yet
}

void ClientSettingsTest::checkItemsAreKeptForTheNextRun()
{
    // One menu per choice, because choosing an entry ends the menu.
    WithMenu([&](QMenu& menu) { QVERIFY(ChooseMenuEntry(menu, kResolveEntry)); });
    WithMenu([&](QMenu& menu) { QVERIFY(ChooseMenuEntry(menu, kSystemTrustEntry)); });
    NewRun();
    bool resolveChecked = false;
    bool trustChecked = true;
    WithMenu([&](QMenu& menu) {
        resolveChecked = FindMenuEntry(menu, kResolveEntry)->isChecked();
        trustChecked = FindMenuEntry(menu, kSystemTrustEntry)->isChecked();
    });
    // Both values are the opposite of the defaults (resolve off, system trust on), so a setting
    // that was lost and fell back to its default would fail here.
    QVERIFY(resolveChecked);
    QVERIFY(!trustChecked);
    QVERIFY(CClientSettings::ResolveThroughProxy());
    QVERIFY(!CClientSettings::UseSystemTrust());
    // And back.
    WithMenu([&](QMenu& menu) { QVERIFY(ChooseMenuEntry(menu, kSystemTrustEntry)); });
    // Read without a new run: the choice takes effect at once.
    QVERIFY(CClientSettings::UseSystemTrust());
}

void ClientSettingsTest::connectTimeoutDialog_data()
{
    QTest::addColumn<QStringList>("typed");  // one try per text; the last one ends the dialog
    QTest::addColumn<bool>("ok");            // the last try ends with OK (else Cancel)
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("kept");

    const QString integer = QStringLiteral("Please enter an integer.");
    const QString range = QStringLiteral("Please enter an integer between 0 and 86400.");
    QTest::newRow("seconds") << QStringList{"45"} << true << QStringList{} << 45;
    QTest::newRow("zero: no limit") << QStringList{"0"} << true << QStringList{} << 0;
    QTest::newRow("the largest") << QStringList{"86400"} << true << QStringList{} << 86400;
    QTest::newRow("blanks around") << QStringList{" 12 "} << true << QStringList{} << 12;
    QTest::newRow("not a number, then one")
        << QStringList{"soon", "10"} << true << QStringList{integer} << 10;
    // Empty text must be refused and not read as 0, which would mean no limit.
    QTest::newRow("empty, then a number")
        << QStringList{"", "5"} << true << QStringList{integer} << 5;
    // -1 lies below the range and 86401 one above it, so each brings the range message; 60 then
    // ends the dialog, which leaves two messages.
    QTest::newRow("negative, then too large, then right")
        << QStringList{"-1", "86401", "60"} << true << QStringList{range, range} << 60;
    // The text is a whole number but exceeds 2147483647, so it fails as an integer before the
    // range is looked at.
    QTest::newRow("beyond 32 bits")
        << QStringList{"99999999999", "7"} << true << QStringList{integer} << 7;
    // Cancel drops the typed 45 without a message and leaves 30.
    QTest::newRow("cancel keeps the default") << QStringList{"45"} << false << QStringList{} << 30;
}

void ClientSettingsTest::connectTimeoutDialog()
{
    QFETCH(QStringList, typed);
    QFETCH(bool, ok);
    QFETCH(QStringList, messages);
    QFETCH(int, kept);

    MessageLog log;
    QString shown;
    int tries = 0;
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        QVERIFY(ChooseMenuEntry(*menu, kTimeoutEntry));
    });
    // Runs for the second modal window, the one opened by the entry chosen in the step above.
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CConnectTimeoutDlg*>(widget);
        QVERIFY2(dlg, "the connect timeout dialog did not open");
        shown = ItemText(*dlg, IDC_CONNECT_TIMEOUT);
        QCOMPARE(dlg->windowTitle(), QStringLiteral("Connect timeout"));
        for (int i = 0; i < typed.size(); ++i) {
            SetText(*dlg, IDC_CONNECT_TIMEOUT, typed[i]);
            ++tries;
            // With "-1", "86401", "60" the first two clicks are OK and must leave the dialog open
            // for the next text; only the third may end it. In the cancel row the single try is
            // already the last, so it clicks Cancel.
            const bool last = i + 1 == typed.size();
            Click(*dlg, last && !ok ? win::IDCANCEL : win::IDOK);
            QCOMPARE(dlg->IsEnded(), last);
        }
    });
    OpenDialogMenu(*m_dlg);
    QVERIFY(WaitFor([&] { return script.Done() && !QApplication::activeModalWidget(); }));
    // init() runs before every row, so the dialog opens with the default each time, whatever the
    // row before it kept.
    QCOMPARE(shown, QStringLiteral("30"));
    // A failed check in the step returns from the lambda only; the count shows that every text was
    // tried.
    QCOMPARE(tries, typed.size());
    QCOMPARE(QStringList(log.texts.begin(), log.texts.end()), messages);
    QCOMPARE(CClientSettings::ConnectTimeout(), kept);
    // Shown again as kept.
    NewRun();
    QCOMPARE(CClientSettings::ConnectTimeout(), kept);
}

void ClientSettingsTest::valuesOutOfRangeReadAsDefaults()
{
    {
        // The inner block matters: QSettings writes pending values to the file at the latest when
        // it is destroyed, which must happen before NewRun() reads them.
        QSettings file(SettingsFile(), QSettings::IniFormat);
        file.setValue(QStringLiteral("connection/timeoutSeconds"), QStringLiteral("soon"));
        // Above 65535, the largest port number.
        file.setValue(QStringLiteral("connection/port"), 70000);
        file.setValue(QStringLiteral("proxy/type"), 9);
        file.setValue(QStringLiteral("proxy/port"), -5);
        // A valid value among the bad ones: each setting falls back by itself, so this host must
        // survive.
        file.setValue(QStringLiteral("connection/host"), QStringLiteral("kept.test"));
    }
    NewRun();
    QCOMPARE(CClientSettings::ConnectTimeout(), 30);
    QCOMPARE(ItemText(*m_dlg, IDC_PORT), QStringLiteral("21"));
    QVERIFY(m_dlg->RadioGroup(IDC_PROXY_NONE)[0]->isChecked());
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_PORT), QStringLiteral("0"));
    QCOMPARE(ItemText(*m_dlg, IDC_HOST), QStringLiteral("kept.test"));
    {
        QSettings file(SettingsFile(), QSettings::IniFormat);
        // One above the largest value the dialog accepts, so the file is held to the same limit as
        // typed input.
        file.setValue(QStringLiteral("connection/timeoutSeconds"), 86401);
    }
    // No new run here: the getter must cope with a file that changed while the dialog is open.
    QCOMPARE(CClientSettings::ConnectTimeout(), 30);
}

QTEST_MAIN(ClientSettingsTest)
#include "tst_client_settings.moc"
