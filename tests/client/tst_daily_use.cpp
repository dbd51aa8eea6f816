// The main dialog for daily use: it can grow (the status box takes the room, the rest stays) and
// keeps its size for the next run; Tab enters the proxy type group at its checked button and the
// arrows move inside it; a focused push button shows it; fields a setting does not use are greyed
// with their values kept; Enter in the certificate dialog presses only a focused button.
#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "client/CertificateDlg.h"
#include "client/ClientSettings.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"

using namespace clienttest;

Q_DECLARE_METATYPE(std::vector<int>)

class DailyUseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void statusBoxTakesTheExtraRoom();
    void sizeIsKeptForTheNextRun();
    void tabEntersTheRadioGroupAtItsCheckedButton();
    void arrowsMoveInsideTheRadioGroup();
    void focusedConnectIsVisible();
    void greyedFields_data();
    void greyedFields();
    void greyingKeepsTheValues();
    void statusBoxHasItsOwnMenu();
    void certificateEnter_data();
    void certificateEnter();

private:
    QWidget* Item(int id) { return m_dlg->GetDlgItem(id); }
    // Returns the ids that Tab reaches from fromId, one per step.
    std::vector<int> TabWalk(int fromId, int steps);

    afx::CWinApp m_app;
    // One directory serves all cases and is deleted with the test object; init() empties it of
    // settings between them.
    QTemporaryDir m_config;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void DailyUseTest::initTestCase()
{
    afx::AfxInitThreadQueue();
    // A failure here makes Qt Test skip all cases, so none runs without a place for its settings
    // file.
    QVERIFY(m_config.isValid());
}

void DailyUseTest::cleanupTestCase()
{
    CClientSettings::UseFile(QString());
}

void DailyUseTest::init()
{
    // A settings file of the test's own, empty at the start of every case.
    const QString path = m_config.filePath(QStringLiteral("settings.conf"));
    // Done before the settings turn to the file and before the dialog is created, because the
    // dialog takes its starting size from them. In the first case there is nothing to remove, and
    // the false result does not matter.
    QFile::remove(path);
    CClientSettings::UseFile(path);
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void DailyUseTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(30);
}

void DailyUseTest::statusBoxTakesTheExtraRoom()
{
    const QSize start = m_dlg->size();
    // The size at creation is also the smallest, which the last part of this case relies on when
    // it tries to shrink the window.
    QCOMPARE(m_dlg->minimumSize(), start);
    std::map<QWidget*, QRect> before;
    for (QWidget* child : m_dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        before[child] = child->geometry();
    QWidget* status = Item(IDC_STATUS);
    // The frame is a separate widget without an id at hand here, so it is looked up by position:
    // the point two pixels up and left of the status box's corner lies on it.
    QWidget* frame = status->parentWidget()->childAt(before[status].topLeft() - QPoint(2, 2));
    m_dlg->resize(start + QSize(200, 150));
    QApplication::processEvents();
    QCOMPARE(m_dlg->size(), start + QSize(200, 150));
    // adjusted() leaves the top left corner in place and moves the right edge by 200 and the
    // bottom edge by 150, so the box has grown by the full amount and not moved.
    QCOMPARE(status->geometry(), before[status].adjusted(0, 0, 200, 150));
    for (const auto& [child, geometry] : before) {
        if (child == status || child == frame)
            continue;
        QCOMPARE(child->geometry(), geometry);
    }
    // A null frame would match no child in the loop, so it has to be ruled out before its geometry
    // is read.
    QVERIFY(frame);
    QCOMPARE(frame->geometry(), before[frame].adjusted(0, 0, 200, 150));
    // Smaller than the template it does not go.
    m_dlg->resize(start - QSize(100, 100));
    QApplication::processEvents();
    // The minimum size turns the smaller request into the starting size, and the status box must
    // come back to its exact old rectangle, with no rounding left over from growing.
    QCOMPARE(m_dlg->size(), start);
    QCOMPARE(status->geometry(), before[status]);
}

void DailyUseTest::sizeIsKeptForTheNextRun()
{
    const QSize start = m_dlg->size();
    m_dlg->resize(start + QSize(120, 80));
    m_dlg->close();
    QVERIFY(m_dlg->IsEnded());
    // Checked before the next dialog exists, so a failure here points to saving and a failure
    // further down to loading.
    QCOMPARE(CClientSettings::MainWindowSize(), start + QSize(120, 80));
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
    QCOMPARE(m_dlg->size(), start + QSize(120, 80));
    // A kept size below the smallest is raised to it.
    CClientSettings::SetMainWindowSize(QSize(10, 10));
    m_dlg = std::make_unique<CDemoDlg>();
    QVERIFY(m_dlg->Create());
    // The stored 10 by 10 is below the minimum, so the dialog opens at its template size and not
    // at the stored one.
    QCOMPARE(m_dlg->size(), start);
}

// Sends real Tab keys and notes where the focus lands after each one. An id of 0 in the result
// means that a widget outside the candidate list took the focus, which makes the caller's
// comparison fail.
std::vector<int> DailyUseTest::TabWalk(int fromId, int steps)
{
    Item(fromId)->setFocus(Qt::TabFocusReason);
    std::vector<int> seen;
    for (int i = 0; i < steps; ++i) {
        // The key goes to whichever child has the focus at this step, as a real key press would;
        // sending it to a fixed widget would repeat the same step.
        QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Tab);
        int id = 0;
        for (int candidate :
             {IDC_PROXY_HOST, IDC_PROXY_PORT, IDC_PROXY_NONE, IDC_PROXY_SOCKS4, IDC_PROXY_SOCKS4A,
              IDC_PROXY_SOCKS5, IDC_PROXY_HTTP11, IDC_PROXY_USER, IDC_PROXY_PASS, IDC_PROXY_AUTH,
              IDC_HOST, IDC_PORT, IDC_USE_SSL, int(win::IDOK), IDC_STATUS}) {
            if (Item(candidate) == m_dlg->focusWidget())
                id = candidate;
        }
        seen.push_back(id);
    }
    return seen;
}

void DailyUseTest::tabEntersTheRadioGroupAtItsCheckedButton()
{
    SelectRadio(*m_dlg, IDC_PROXY_NONE, 3);
    // Ticked so that the user and password fields are enabled; greyed fields are left out of the
    // Tab order and the list below would be two entries shorter.
    SetCheck(*m_dlg, IDC_PROXY_AUTH, true);
    // Eleven steps make the full circle back to the host field. The five radio buttons take up a
    // single stop, the checked one at index 3.
    QCOMPARE(TabWalk(IDC_PROXY_HOST, 11),
             (std::vector<int>{IDC_PROXY_PORT, IDC_PROXY_SOCKS5, IDC_PROXY_USER, IDC_PROXY_PASS,
                               IDC_PROXY_AUTH, IDC_HOST, IDC_PORT, IDC_USE_SSL, int(win::IDOK),
                               IDC_STATUS, IDC_PROXY_HOST}));
    // Shift+Tab comes back into the group at the same button.
    Item(IDC_PROXY_USER)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(Item(IDC_PROXY_USER), Qt::Key_Backtab);
    QCOMPARE(m_dlg->focusWidget(), Item(IDC_PROXY_SOCKS5));
    // The group's label leads there too (Alt+T, "Proxy&type:").
    m_dlg->activateWindow();
    // Qt delivers a shortcut such as Alt+T only in the active window, whereas the Tab steps above
    // work without activation.
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
    Item(IDC_HOST)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(Item(IDC_HOST), Qt::Key_T, Qt::AltModifier);
    QCOMPARE(m_dlg->focusWidget(), Item(IDC_PROXY_SOCKS5));
    // With no proxy the greyed fields are passed over.
    SelectRadio(*m_dlg, IDC_PROXY_NONE, 0);
    // From the last stop the walk wraps past the greyed proxy host and port to the checked button,
    // then past user, password and authentication to the server host.
    QCOMPARE(TabWalk(IDC_STATUS, 3), (std::vector<int>{IDC_PROXY_NONE, IDC_HOST, IDC_PORT}));
}

void DailyUseTest::arrowsMoveInsideTheRadioGroup()
{
    Item(IDC_PROXY_NONE)->setFocus(Qt::TabFocusReason);
    const auto press = [&](Qt::Key key) {
        QTest::keyClick(m_dlg->focusWidget(), key);
        return m_dlg->RadioGroup(IDC_PROXY_NONE);
    };
    // Both conditions are needed: an arrow that moved only the focus would leave the old proxy
    // type in force, and one that only checked a button would make the next arrow start from the
    // wrong place.
    const auto checkedAndFocused = [&](int index) {
        const auto radios = m_dlg->RadioGroup(IDC_PROXY_NONE);
        return radios[std::size_t(index)]->isChecked() &&
               m_dlg->focusWidget() == radios[std::size_t(index)];
    };
    // Down and Right step forward, Up and Left step back: 0, 1, 2, 1, 0, and one more Up goes
    // round to 4, the last of five.
    press(Qt::Key_Down);
    QVERIFY(checkedAndFocused(1));
    press(Qt::Key_Right);
    QVERIFY(checkedAndFocused(2));
    press(Qt::Key_Up);
    QVERIFY(checkedAndFocused(1));
    press(Qt::Key_Left);
    QVERIFY(checkedAndFocused(0));
    press(Qt::Key_Up);  // wraps to the last
    QVERIFY(checkedAndFocused(4));
    // HTTP was reached by arrow alone, and the fields have followed: the proxy host is enabled,
    // while the user field waits for the authentication box to be ticked.
    QVERIFY(ItemEnabled(*m_dlg, IDC_PROXY_USER) == false);
    QVERIFY(ItemEnabled(*m_dlg, IDC_PROXY_HOST));
    // The value follows the arrows.
    SetText(*m_dlg, IDC_PROXY_PORT, QStringLiteral("8080"));
    MessageLog log;
    // TRUE copies the controls into the dialog's members, so m_nProxyType shows the index the
    // arrows left behind.
    QVERIFY(m_dlg->UpdateData(afx::TRUE));
    QCOMPARE(m_dlg->m_nProxyType, 4);
}

void DailyUseTest::focusedConnectIsVisible()
{
    auto* connectButton = qobject_cast<QPushButton*>(Item(win::IDOK));
    QVERIFY(connectButton->isDefault());
    // Moves the focus away before the first picture. The button is the default one in both
    // pictures, so what differs between them comes from the focus.
    Item(IDC_HOST)->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage unfocused = connectButton->grab().toImage();
    connectButton->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    QVERIFY(connectButton->hasFocus());
    const QImage focused = connectButton->grab().toImage();
    // The loop reads both pictures at the same coordinates, which is valid only if their sizes
    // agree.
    QCOMPARE(focused.size(), unfocused.size());
    // The dotted frame around the label: a dot every other pixel along it.
    int changed = 0;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            if (focused.pixel(x, y) != unfocused.pixel(x, y))
                ++changed;
        }
    }
    // With a dot on every other pixel, a frame 70 wide changes about 35 pixels along the top and
    // 35 along the bottom, so an 80 wide button passes its limit of 40. A few stray pixels do not.
    QVERIFY2(changed > focused.width() / 2, qPrintable(QString::number(changed)));
}

// The rows follow two rules: the proxy fields are enabled for every type but 0, and the
// credentials only for types 3 and 4 with the box ticked. SOCKS4 with the box ticked shows that
// the tick alone is not enough.
void DailyUseTest::greyedFields_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<bool>("proxyFields");  // host, port and the authentication box
    QTest::addColumn<bool>("credentials");  // user and password
    QTest::newRow("none") << 0 << true << false << false;
    QTest::newRow("socks4 with auth ticked") << 1 << true << true << false;
    QTest::newRow("socks4a") << 2 << false << true << false;
    QTest::newRow("socks5 without auth") << 3 << false << true << false;
    QTest::newRow("socks5 with auth") << 3 << true << true << true;
    QTest::newRow("http without auth") << 4 << false << true << false;
    QTest::newRow("http with auth") << 4 << true << true << true;
}

void DailyUseTest::greyedFields()
{
    QFETCH(int, proxyType);
    QFETCH(bool, auth);
    QFETCH(bool, proxyFields);
    QFETCH(bool, credentials);
    // Clicked as a user does, so the states follow the controls themselves.
    SelectRadio(*m_dlg, IDC_PROXY_NONE, 4);
    // Type 4 was selected first because the authentication box is enabled there. Under type 0 it
    // is greyed and a click could not change it, so the "none" row could not be set up with the
    // box ticked.
    if (qobject_cast<QAbstractButton*>(Item(IDC_PROXY_AUTH))->isChecked() != auth)
        Click(*m_dlg, IDC_PROXY_AUTH);
    m_dlg->RadioGroup(IDC_PROXY_NONE)[std::size_t(proxyType)]->click();
    QCOMPARE(ItemEnabled(*m_dlg, IDC_PROXY_HOST), proxyFields);
    QCOMPARE(ItemEnabled(*m_dlg, IDC_PROXY_PORT), proxyFields);
    QCOMPARE(ItemEnabled(*m_dlg, IDC_PROXY_AUTH), proxyFields);
    QCOMPARE(ItemEnabled(*m_dlg, IDC_PROXY_USER), credentials);
    QCOMPARE(ItemEnabled(*m_dlg, IDC_PROXY_PASS), credentials);
    // These controls do not depend on the proxy settings and must stay enabled in every row.
    for (int id : {IDC_PROXY_NONE, IDC_HOST, IDC_PORT, IDC_USE_SSL, int(win::IDOK), IDC_STATUS})
        QVERIFY(ItemEnabled(*m_dlg, id));
}

void DailyUseTest::greyingKeepsTheValues()
{
    SelectRadio(*m_dlg, IDC_PROXY_NONE, 3);
    SetCheck(*m_dlg, IDC_PROXY_AUTH, true);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("proxy.test"));
    SetText(*m_dlg, IDC_PROXY_PORT, QStringLiteral("1080"));
    SetText(*m_dlg, IDC_PROXY_USER, QStringLiteral("alice"));
    SetText(*m_dlg, IDC_PROXY_PASS, QStringLiteral("secret"));
    m_dlg->RadioGroup(IDC_PROXY_NONE)[0]->click();
    // Shows that the field really was greyed in between; without this the unchanged values below
    // would prove nothing.
    QVERIFY(!ItemEnabled(*m_dlg, IDC_PROXY_USER));
    m_dlg->RadioGroup(IDC_PROXY_NONE)[3]->click();
    QVERIFY(ItemEnabled(*m_dlg, IDC_PROXY_USER));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_HOST), QStringLiteral("proxy.test"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_PORT), QStringLiteral("1080"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_USER), QStringLiteral("alice"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_PASS), QStringLiteral("secret"));
    QVERIFY(qobject_cast<QAbstractButton*>(Item(IDC_PROXY_AUTH))->isChecked());
}

void DailyUseTest::statusBoxHasItsOwnMenu()
{
    // A right-click on the status box offers its own entries, not the About entry.
    QStringList entries;
    // The menu runs its own event loop inside the event sent below, so the step that reads and
    // closes it has to be in place beforehand.
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator())
                entries << action->text();
        }
        // Ends the menu's loop; sendEvent() would not return while the menu is open.
        menu->close();
    });
    auto* box = qobject_cast<QPlainTextEdit*>(Item(IDC_STATUS));
    const QPoint where(10, 10);
    // The event goes to the viewport, the child of a scroll area that receives the mouse, and
    // carries the position both in viewport and in screen coordinates.
    QContextMenuEvent event(QContextMenuEvent::Mouse, where, box->viewport()->mapToGlobal(where));
    QApplication::sendEvent(box->viewport(), &event);
    QCOMPARE(entries, (QStringList{QStringLiteral("&Copy"), QStringLiteral("Copy &all"),
                                   QStringLiteral("&Save as...")}));
}

// The result -1 stands for a dialog that has not ended, so it goes with "ends" being false.
void DailyUseTest::certificateEnter_data()
{
    QTest::addColumn<int>("focus");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<int>("result");
    QTest::newRow("check box focused: nothing") << IDC_ALWAYS_TRUST << false << -1;
    QTest::newRow("reject focused") << int(win::IDCANCEL) << true << int(win::IDCANCEL);
    QTest::newRow("accept focused") << int(win::IDOK) << true << int(win::IDOK);
}

void DailyUseTest::certificateEnter()
{
    QFETCH(int, focus);
    QFETCH(bool, ends);
    QFETCH(int, result);
    CCertificateDlg dlg;
    dlg.m_certificate.notBefore = {2020, 1, 1, 0, 0, 0};
    dlg.m_certificate.notAfter = {2090, 1, 1, 0, 0, 0};
    QVERIFY(dlg.Create());
    QApplication::processEvents();
    // With a default button, Enter on the check box would press that button and decide about the
    // certificate without the user having chosen it.
    for (int id : {int(win::IDOK), int(win::IDCANCEL)})
        QVERIFY(!qobject_cast<QPushButton*>(dlg.GetDlgItem(id))->isDefault());
    dlg.GetDlgItem(focus)->setFocus(Qt::TabFocusReason);
    // Makes sure that the focus was taken, since the case is about what Enter does to the focused
    // control.
    QCOMPARE(dlg.focusWidget(), dlg.GetDlgItem(focus));
    QTest::keyClick(dlg.GetDlgItem(focus), Qt::Key_Return);
    // Qt has separate codes for Return and the keypad's Enter, and both must behave alike. Where
    // the first key has already ended the dialog, the second must leave the result as it is.
    QTest::keyClick(dlg.GetDlgItem(focus), Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(dlg.IsEnded(), ends);
    QCOMPARE(dlg.GetModalResult(), result);
    // With the check box focused the dialog is still open here, so it is ended by hand before it
    // goes out of scope.
    if (!ends)
        dlg.EndDialog(win::IDCANCEL);
}

QTEST_MAIN(DailyUseTest)
#include "tst_daily_use.moc"
