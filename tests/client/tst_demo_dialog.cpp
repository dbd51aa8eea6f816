// The main dialog: validation messages in order, the layer chain each setting builds, closing,
// certificate questions that outlive their socket, and the About box (F1, context menu).
#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>

#include <memory>

#include "client/AboutDlg.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "platform/winsock.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/peers/GreetingServer.h"

using namespace clienttest;
using tavrel::test::GreetingServer;

// Drives a CDemoDlg through its controls and checks what comes out: message boxes, status lines,
// the socket and its layers, the modal result. Around each test or data row, init builds a new
// dialog and cleanup destroys it, so no row sees another's fields or connection. Connections go to
// a GreetingServer on the loopback address, and host names are answered by a resolver hook. A
// ModalScript handles windows that run their own modal loop, and it must be set up before the
// action that opens them, because that action returns only after the window has closed.
class DemoDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opensWithDefaults();
    // Qt Test calls the slot with the _data suffix first, then runs the slot of the same name once
    // for each row it added, with init and cleanup around each row.
    void validationMessages_data();
    void validationMessages();
    void enterInAFieldActsAsConnect();
    void chainOfEachSetting_data();
    void chainOfEachSetting();
    void blankHostIsNotEmptyButRefused();
    void socks4UnresolvableName();
    void closeDeletesSocketEscapeEnds();
    void certificateQuestionWithoutSocketIsDropped();
    void staleCertificateQuestionDiesWithItsSocket();
    void statusLinesArriveDuringMessageBox();
    void f1OpensAboutBox();
    void contextMenuOpensAboutBox();

private:
    // Sets only the server's host and port; the proxy fields keep what the test or the defaults
    // put there.
    void Fill(const QString& host, const QString& port);
    // Declared before m_dlg, so members are destroyed in the order dialog first, application
    // second.
    afx::CWinApp m_app;
    // Owns the dialog under test. m_app.m_pMainWnd is a plain pointer to the same object and must
    // be set again whenever this one is replaced.
    std::unique_ptr<CDemoDlg> m_dlg;
};

// Runs once, before the first init, so the thread's message queue is there before a dialog is
// created or a message is posted.
void DemoDialogTest::initTestCase()
{
    afx::AfxInitThreadQueue();
}

// A failed check here keeps the test function from running, so the tests may use m_dlg without
// testing it for null.
void DemoDialogTest::init()
{
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    // The dialog is made known as the main window before Create, so code that asks for the main
    // window already finds it during creation.
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

// The dialog goes first, taking its socket with it. The empty hook then removes whatever a test
// installed, and the idle time lets events still queued run out before the next test starts.
void DemoDialogTest::cleanup()
{
    m_dlg.reset();
    win::SetResolverHook({});
    WaitIdle(50);
}

void DemoDialogTest::Fill(const QString& host, const QString& port)
{
    SetText(*m_dlg, IDC_HOST, host);
    SetText(*m_dlg, IDC_PORT, port);
}

// Looks at the dialog as Create leaves it, before any input. The expected values are therefore the
// defaults that go with a fresh user configuration.
void DemoDialogTest::opensWithDefaults()
{
    QCOMPARE(ItemText(*m_dlg, IDC_HOST), QString());
    QCOMPARE(ItemText(*m_dlg, IDC_PORT), QStringLiteral("21"));
    QCOMPARE(ItemText(*m_dlg, IDC_PROXY_PORT), QStringLiteral("0"));
    QCOMPARE(m_dlg->m_nProxyType, 0);
    // The group is addressed by its first button, and the index in the returned list is the proxy
    // type: 0 for none up to 4 for HTTP.
    const auto radios = m_dlg->RadioGroup(IDC_PROXY_NONE);
    QCOMPARE(radios.size(), std::size_t(5));
    QVERIFY(radios[0]->isChecked());
    QCOMPARE(m_dlg->windowTitle(), QStringLiteral("Tavrel Demo"));
    QCOMPARE(m_dlg->m_pClientSocket, nullptr);
    QCOMPARE(StatusText(*m_dlg), QString());
    // 266 x 212 dialog units from the dialog font's base units.
    const auto& units = m_dlg->GetBaseUnits();
    // Horizontal dialog units are quarters of the base width and vertical ones eighths of the base
    // height. With base units of 8 by 16, 266 x 212 units give 532 x 424 pixels.
    QCOMPARE(m_dlg->width(), afx::MulDiv(266, units.cx, 4));
    QCOMPARE(m_dlg->height(), afx::MulDiv(212, units.cy, 8));
    auto* pass = qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(IDC_PROXY_PASS));
    QCOMPARE(pass->echoMode(), QLineEdit::Password);
    QCOMPARE(pass->maxLength(), 255);
    // With no proxy the proxy fields are greyed: the first tab stop that takes the focus is the
    // proxy type group, at its checked button.
    QCOMPARE(m_dlg->focusWidget(), m_dlg->GetDlgItem(IDC_PROXY_NONE));
    // The tab stops in resource order; the radio group is one of them, at its checked button.
    const int tabOrder[] = {IDC_PROXY_HOST, IDC_PROXY_PORT, IDC_PROXY_NONE, IDC_PROXY_USER,
                            IDC_PROXY_PASS, IDC_PROXY_AUTH, IDC_HOST,       IDC_PORT,
                            IDC_USE_SSL,    win::IDOK,      IDC_STATUS};
    // The focus chain is a ring, so the walk may start at any stop; it starts at the first one in
    // the expected order.
    QWidget* at = m_dlg->GetDlgItem(IDC_PROXY_HOST);
    for (int id : tabOrder) {
        QCOMPARE(at, m_dlg->GetDlgItem(id));
        // Steps past widgets that do not take the focus by Tab. Only the focus policy is tested,
        // so greyed fields still count as stops. The test for the starting control ends the walk
        // after one full round even if nothing else matches.
        do {
            at = at->nextInFocusChain();
        } while (at != m_dlg->GetDlgItem(IDC_PROXY_HOST) && !(at->focusPolicy() & Qt::TabFocus));
    }
    // After the last expected stop the walk must be back at the start. A further tab stop behind
    // IDC_STATUS would be found here.
    QCOMPARE(at, m_dlg->GetDlgItem(IDC_PROXY_HOST));
}

// Each row holds a complete set of inputs and the single message they must produce. Where several
// fields are wrong at once, the row fixes which check comes first.
void DemoDialogTest::validationMessages_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<QString>("proxyPort");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("focus");  // 0: the handler's own message, focus not moved

    const QString integer = QStringLiteral("Please enter an integer.");
    const QString range = QStringLiteral("Please enter an integer between 1 and 65535.");
    QTest::newRow("server port empty") << 0 << ""
                                       << "0" << false << ""
                                       << ""
                                       << "h"
                                       << "" << integer << IDC_PORT;
    QTest::newRow("server port not a number") << 0 << ""
                                              << "0" << false << ""
                                              << ""
                                              << "h"
                                              << "2x" << integer << IDC_PORT;
    // 99999999999 is above 4294967295, the largest unsigned 32-bit value. It is reported as not
    // being an integer, not as out of range.
    QTest::newRow("server port beyond 32 bits") << 0 << ""
                                                << "0" << false << ""
                                                << ""
                                                << "h"
                                                << "99999999999" << integer << IDC_PORT;
    // Blanks and a plus sign are accepted around the digits, so the port counts as 80. The host is
    // left empty on purpose: the complaint about the server shows that the port check was passed.
    QTest::newRow("server port blank-padded and signed is a number")
        << 0 << ""
        << "0" << false << ""
        << ""
        << ""
        << " +80 "
        << "Please enter a server!" << 0;
    // 0 and 65536 are the nearest values outside the range on either side. Both are integers, so
    // they get the range message.
    QTest::newRow("server port 0") << 0 << ""
                                   << "0" << false << ""
                                   << ""
                                   << "h"
                                   << "0" << range << IDC_PORT;
    QTest::newRow("server port 65536") << 0 << ""
                                       << "0" << false << ""
                                       << ""
                                       << "h"
                                       << "65536" << range << IDC_PORT;
    // Three things are wrong here: port 0, no proxy host and no server. Only the port is reported,
    // so the port checks come before the checks for empty texts.
    QTest::newRow("server port beats proxy host") << 1 << ""
                                                  << "1080" << false << ""
                                                  << ""
                                                  << ""
                                                  << "0" << range << IDC_PORT;
    // The field is greyed for None, so the focus cannot go there.
    QTest::newRow("proxy port must be a number even for None") << 0 << ""
                                                               << "abc" << false << ""
                                                               << ""
                                                               << "h"
                                                               << "21" << integer << 0;
    QTest::newRow("proxy port range goes to the proxy port") << 3 << "p"
                                                             << "0" << false << ""
                                                             << ""
                                                             << "h"
                                                             << "21" << range << IDC_PROXY_PORT;
    // Both hosts are empty, and the proxy's is the one reported.
    QTest::newRow("proxy host before server checks") << 1 << ""
                                                     << "1080" << false << ""
                                                     << ""
                                                     << ""
                                                     << "21"
                                                     << "Please enter the proxy host!" << 0;
    QTest::newRow("socks5 auth user before password")
        << 3 << "p"
        << "1080" << true << ""
        << ""
        << "h"
        << "21"
        << "Please enter the username for the proxy server!" << 0;
    // With the user name filled in, the check moves on to the password. HTTP (4) asks for
    // credentials just as SOCKS5 (3) does in the row before.
    QTest::newRow("http auth password") << 4 << "p"
                                        << "8080" << true << "u"
                                        << ""
                                        << "h"
                                        << "21"
                                        << "Please enter the password for the proxy server!" << 0;
    // The auth box is ticked and both credentials are empty, yet the message is about the empty
    // server. That is the check after the credentials, so SOCKS4 skipped them.
    QTest::newRow("socks4 auth needs no credentials") << 1 << "p"
                                                      << "1080" << true << ""
                                                      << ""
                                                      << ""
                                                      << "21"
                                                      << "Please enter a server!" << 0;
    QTest::newRow("socks4a auth needs no credentials") << 2 << "p"
                                                       << "1080" << true << ""
                                                       << ""
                                                       << ""
                                                       << "21"
                                                       << "Please enter a server!" << 0;
    // A proxy port of 0 passes here because the range applies only when a proxy is chosen. That
    // the text must be a number applies even for None, as the row with "abc" shows.
    QTest::newRow("none ignores proxy fields") << 0 << ""
                                               << "0" << true << ""
                                               << ""
                                               << ""
                                               << "21"
                                               << "Please enter a server!" << 0;
    QTest::newRow("server host empty") << 0 << ""
                                       << "0" << false << ""
                                       << ""
                                       << ""
                                       << "80"
                                       << "Please enter a server!" << 0;
}

// Fills every field from the row, presses Connect and expects exactly one message. Afterwards the
// dialog must be as before: still open, no socket, the status text untouched.
void DemoDialogTest::validationMessages()
{
    QFETCH(int, proxyType);
    QFETCH(QString, proxyHost);
    QFETCH(QString, proxyPort);
    QFETCH(bool, auth);
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, message);
    QFETCH(int, focus);

    // An old status line is put in first so that the test can tell a refused Connect from one that
    // has already cleared or extended the status.
    m_dlg->m_ctlStatus.SetWindowText(QStringLiteral("old line\r\n"));
    SelectRadio(*m_dlg, IDC_PROXY_NONE, proxyType);
    SetText(*m_dlg, IDC_PROXY_HOST, proxyHost);
    SetText(*m_dlg, IDC_PROXY_PORT, proxyPort);
    SetCheck(*m_dlg, IDC_PROXY_AUTH, auth);
    SetText(*m_dlg, IDC_PROXY_USER, user);
    SetText(*m_dlg, IDC_PROXY_PASS, pass);
    Fill(host, port);
    MessageLog log;
    Click(*m_dlg, win::IDOK);
    QCOMPARE(log.texts, std::vector<QString>{message});
    // 0 stands for rows whose message does not move the focus; for those the focus is not checked
    // at all.
    if (focus != 0)
        QCOMPARE(m_dlg->focusWidget(), m_dlg->GetDlgItem(focus));
    QCOMPARE(m_dlg->m_pClientSocket, nullptr);
    QCOMPARE(StatusText(*m_dlg), QStringLiteral("old line\r\n"));
    QVERIFY(!m_dlg->IsEnded());
}

// The port is valid and the host empty, so validation gets as far as the server check. Its message
// shows that Return in a field ran the Connect command.
void DemoDialogTest::enterInAFieldActsAsConnect()
{
    Fill(QString(), QStringLiteral("21"));
    MessageLog log;
    QTest::keyClick(m_dlg->GetDlgItem(IDC_PROXY_USER), Qt::Key_Return);
    QCOMPARE(log.texts, std::vector<QString>{QStringLiteral("Please enter a server!")});
}

// The chain column lists the expected layers in the order Chain returns them, with SSL before the
// proxy. The credentials column says whether user and password must reach the proxy layer: only
// with auth ticked and a type that uses them, SOCKS5 or HTTP.
void DemoDialogTest::chainOfEachSetting_data()
{
    QTest::addColumn<bool>("ssl");
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QStringList>("chain");
    QTest::addColumn<bool>("credentials");

    // Auth is ticked but the type is None, so neither a layer nor credentials may result from it.
    QTest::newRow("plain") << false << 0 << true << QStringList{} << false;
    QTest::newRow("ssl only") << true << 0 << false << QStringList{"ssl"} << false;
    QTest::newRow("socks4 with auth ticked") << false << 1 << true << QStringList{"proxy"} << false;
    QTest::newRow("socks4a") << false << 2 << false << QStringList{"proxy"} << false;
    QTest::newRow("socks5 no auth") << false << 3 << false << QStringList{"proxy"} << false;
    QTest::newRow("socks5 auth") << false << 3 << true << QStringList{"proxy"} << true;
    QTest::newRow("ssl over http auth") << true << 4 << true << QStringList{"ssl", "proxy"} << true;
    QTest::newRow("ssl over socks4") << true << 1 << false << QStringList{"ssl", "proxy"} << false;
}

// The proxy fields are filled for every row, even for None, so the test also shows that unused
// fields stay out of the layer settings. The layers are examined straight after the click, without
// waiting for a connection.
void DemoDialogTest::chainOfEachSetting()
{
    QFETCH(bool, ssl);
    QFETCH(int, proxyType);
    QFETCH(bool, auth);
    QFETCH(QStringList, chain);
    QFETCH(bool, credentials);

    // Proxy and server use the same local port, so whichever of the two the dialog connects to, a
    // listener is there. It is never asked to speak a proxy protocol or TLS properly, since only
    // the setup is checked.
    GreetingServer server("", GreetingServer::Mode::Echo);
    SelectRadio(*m_dlg, IDC_PROXY_NONE, proxyType);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PROXY_PORT, QString::number(server.Port()));
    SetCheck(*m_dlg, IDC_PROXY_AUTH, auth);
    SetText(*m_dlg, IDC_PROXY_USER, QStringLiteral("usér"));
    SetText(*m_dlg, IDC_PROXY_PASS, QStringLiteral("secret"));
    SetCheck(*m_dlg, IDC_USE_SSL, ssl);
    Fill(QStringLiteral("127.0.0.1"), QString::number(server.Port()));
    MessageLog log;
    Click(*m_dlg, win::IDOK);
    QVERIFY(log.texts.empty());
    CClientSocket* socket = m_dlg->m_pClientSocket;
    QVERIFY(socket);
    QStringList names;
    for (tavrel::CSocketLayer* layer : Chain(*socket)) {
        // Layers are recognised by address, compared with the socket's own members. Anything else
        // is named "other", so an unexpected layer shows up in the failed comparison.
        names << (layer == socket->m_pSslLayer     ? "ssl"
                  : layer == socket->m_pProxyLayer ? "proxy"
                                                   : "other");
    }
    QCOMPARE(names, chain);
    const ProxySettings settings = SettingsOf(*socket->m_pProxyLayer);
    // Without a proxy the host must be empty although the field holds 127.0.0.1.
    if (proxyType == 0) {
        QCOMPARE(settings.type, 0);
        QCOMPARE(settings.host, std::string());
    } else {
        QCOMPARE(settings.type, proxyType);
        QCOMPARE(settings.host, std::string("127.0.0.1"));
        QCOMPARE(settings.port, int(server.Port()));
        QCOMPARE(settings.useCredentials, credentials);
        // The é typed in the dialog must arrive as the two UTF-8 bytes C3 A9. "<absent>" is the
        // marker to expect where no credentials were handed over, which keeps that case distinct
        // from an empty text.
        QCOMPARE(settings.user, std::string(credentials ? "us\xc3\xa9r" : "<absent>"));
        QCOMPARE(settings.password, std::string(credentials ? "secret" : "<absent>"));
    }
    // Searched for and not compared as a whole, because layer status lines may stand around it.
    QVERIFY(StatusText(*m_dlg).contains(QStringLiteral("Connecting, please wait...\r\n")));
}

void DemoDialogTest::blankHostIsNotEmptyButRefused()
{
    // Only a text of length 0 is empty; blanks are no host name either, and never looked up.
    std::vector<std::string> asked;
    // Records every name it is asked for and finds none, so the final check can show that the
    // blanks never reached the resolver.
    win::SetResolverHook([&](const std::string& name, std::vector<std::uint32_t>&) {
        asked.push_back(name);
        return win::WSAHOST_NOT_FOUND;
    });
    Fill(QStringLiteral("   "), QStringLiteral("21"));
    MessageLog log;
    Click(*m_dlg, win::IDOK);
    QCOMPARE(log.texts, std::vector<QString>{QStringLiteral(
                            "The server name must not contain spaces or control characters!")});
    // Gives a late lookup or status line time to appear; checked at once, its absence would prove
    // little.
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), QString());
    QCOMPARE(m_dlg->m_pClientSocket, nullptr);
    QCOMPARE(asked, std::vector<std::string>{});
}

// Follows a failed SOCKS4 connect from start to end through the status lines. SOCKS4 needs the
// server's address, so a name the resolver does not know cannot be passed on to the proxy.
void DemoDialogTest::socks4UnresolvableName()
{
    win::SetResolverHook(
        [](const std::string&, std::vector<std::uint32_t>&) { return win::WSAHOST_NOT_FOUND; });
    SelectRadio(*m_dlg, IDC_PROXY_NONE, 1);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PROXY_PORT, QStringLiteral("1080"));
    Fill(QStringLiteral("unknown.invalid"), QStringLiteral("21"));
    Click(*m_dlg, win::IDOK);
    // The name is looked up without blocking: the connect is under way first, and SOCKS4's
    // refusal of the name ends it.
    QVERIFY(WaitFor([&] { return StatusText(*m_dlg).contains("changed state from 6 to 0"); }));
    // Lets lines that might still follow the last expected one arrive, so that the exact
    // comparison below catches them.
    WaitIdle();
    QCOMPARE(
        StatusLines(*m_dlg),
        QStringList({QStringLiteral("Layer Status: m_pProxyLayer changed state from 0 to 1"),
                     QStringLiteral("Layer Status: m_pProxyLayer changed state from 1 to 2"),
                     QStringLiteral("Connecting, please wait..."),
                     QStringLiteral("Proxy error: Can't resolve host of proxy server."),
                     QStringLiteral("Layer Status: m_pProxyLayer changed state from 2 to 6"),
                     QStringLiteral("Error: Could not connect to server."),
                     QStringLiteral("Layer Status: m_pProxyLayer changed state from 6 to 0")}));
}

// Compares two ways of leaving with a connection open. Closing the window deletes the socket at
// once; Escape only ends the dialog and leaves the socket to the destructor. Both give IDCANCEL.
void DemoDialogTest::closeDeletesSocketEscapeEnds()
{
    GreetingServer silent("", GreetingServer::Mode::Echo);
    Fill(QStringLiteral("127.0.0.1"), QString::number(silent.Port()));
    Click(*m_dlg, win::IDOK);
    QVERIFY(WaitFor([&] { return StatusText(*m_dlg).contains("Status: Connected to server."); }));
    QVERIFY(m_dlg->m_pClientSocket);
    m_dlg->close();  // the caption's close button: WM_CLOSE
    QVERIFY(m_dlg->IsEnded());
    QCOMPARE(m_dlg->GetModalResult(), int(win::IDCANCEL));
    QCOMPARE(m_dlg->m_pClientSocket, nullptr);

    // Escape is the cancel command: the dialog ends, its destructor deletes the socket.
    m_dlg = std::make_unique<CDemoDlg>();
    // The new dialog is constructed before the assignment above destroys the old one. Until this
    // line the application still points to the old dialog, so it must come before Create.
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
    Fill(QStringLiteral("127.0.0.1"), QString::number(silent.Port()));
    Click(*m_dlg, win::IDOK);
    QVERIFY(WaitFor([&] { return StatusText(*m_dlg).contains("Status: Connected to server."); }));
    QTest::keyClick(m_dlg->GetDlgItem(IDC_HOST), Qt::Key_Escape);
    QVERIFY(m_dlg->IsEnded());
    QCOMPARE(m_dlg->GetModalResult(), int(win::IDCANCEL));
    // The socket is still there after Escape. The reset in cleanup then destroys a dialog that has
    // a live connection.
    QVERIFY(m_dlg->m_pClientSocket);
}

// A greeting must show up in the status while a message box is open. It relies on the box's modal
// loop dispatching the socket events along with its own.
void DemoDialogTest::statusLinesArriveDuringMessageBox()
{
    GreetingServer server("220 while boxed\r\n");
    Fill(QStringLiteral("127.0.0.1"), QString::number(server.Port()));
    Click(*m_dlg, win::IDOK);
    // A failed check inside the script returns only from the lambda. The result is therefore
    // carried out in this flag and verified after the box has closed.
    bool arrived = false;
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        QVERIFY2(box, "no message box");
        QCOMPARE(box->text(), QStringLiteral("modal"));
        QCOMPARE(box->icon(), QMessageBox::NoIcon);
        // Waits inside the box's modal loop; the button is clicked only afterwards, so the line
        // has to arrive while the box is still up.
        arrived = WaitFor([&] { return StatusText(*m_dlg).contains("220 while boxed"); });
        box->button(QMessageBox::Ok)->click();
    });
    // The real box, with its own modal loop: the socket's events keep coming in it.
    QCOMPARE(afx::AfxMessageBox(QStringLiteral("modal"), win::MB_OK), int(win::IDOK));
    QVERIFY2(arrived, qPrintable(StatusText(*m_dlg)));
    QCOMPARE(script.Handled(), 1);
}

// Posts the question twice while there is no socket, once without data and once with. Neither may
// open a window.
void DemoDialogTest::certificateQuestionWithoutSocketIsDropped()
{
    ModalScript script;
    // Would close a question that did open, so that a failure shows as a count of 1 and does not
    // leave the test waiting in a modal loop.
    script.Then([](QWidget* widget) { widget->close(); });
    QVERIFY(win::PostMessageA(m_dlg->GetSafeHwnd(), WM_VERIFY_CERTIFICATE, 0, 0));
    // The data is allocated for the message and the test keeps no pointer to it; from here on it
    // belongs to the receiving side.
    QVERIFY(win::PostMessageA(m_dlg->GetSafeHwnd(), WM_VERIFY_CERTIFICATE,
                              reinterpret_cast<win::WPARAM>(new tavrel::CertificateData{}), 0));
    WaitIdle();
    QCOMPARE(script.Handled(), 0);
}

// A question posted for one connection must not be shown for the next one. No events are processed
// between the post and the second click, so the message is in the queue when the socket is
// replaced.
void DemoDialogTest::staleCertificateQuestionDiesWithItsSocket()
{
    GreetingServer silent("", GreetingServer::Mode::Echo);
    Fill(QStringLiteral("127.0.0.1"), QString::number(silent.Port()));
    Click(*m_dlg, win::IDOK);
    QVERIFY(WaitFor([&] { return StatusText(*m_dlg).contains("Status: Connected to server."); }));
    ModalScript script;
    script.Then([](QWidget* widget) { widget->close(); });
    // The old connection's question is still queued when Connect replaces the connection.
    QVERIFY(win::PostMessageA(m_dlg->GetSafeHwnd(), WM_VERIFY_CERTIFICATE,
                              reinterpret_cast<win::WPARAM>(new tavrel::CertificateData{}), 0));
    Click(*m_dlg, win::IDOK);
    QVERIFY(WaitFor([&] { return StatusText(*m_dlg).contains("Status: Connected to server."); }));
    // Lets the queue run empty before counting, so that the stale message has really been handled.
    WaitIdle();
    QCOMPARE(script.Handled(), 0);
}

namespace {

// Shared by the F1 and context menu tests. A failed check returns from this function only, so seen
// is set after all the checks and tells the caller that they passed. The click on OK ends the box
// and lets the action that opened it return.
void CheckAboutAndClose(QWidget* widget, bool& seen)
{
    auto* about = dynamic_cast<CAboutDlg*>(widget);
    QVERIFY2(about, "the About box did not open");
    QCOMPARE(about->windowTitle(), QStringLiteral("Info über TavrelDemo"));
    bool labelFound = false;
    // The version label is searched for by its text among all labels, so its position and id do
    // not matter.
    for (QLabel* label : about->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("TavrelDemo Version 1.2"))
            labelFound = true;
    }
    QVERIFY(labelFound);
    QCOMPARE(about->parentWidget(), static_cast<QWidget*>(afx::AfxGetMainWnd()));
    seen = true;
    Click(*about, win::IDOK);
}

}  // namespace

// The fields get texts that differ from the defaults, so the test can tell that opening the box
// neither resets them nor ends the dialog.
void DemoDialogTest::f1OpensAboutBox()
{
    Fill(QStringLiteral("example"), QStringLiteral("443"));
    bool seen = false;
    ModalScript script;
    script.Then([&](QWidget* widget) { CheckAboutAndClose(widget, seen); });
    // Returns only when the box has been closed by the script, so seen can be checked right after
    // it.
    QTest::keyClick(m_dlg->GetDlgItem(IDC_HOST), Qt::Key_F1);
    QVERIFY(seen);
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(ItemText(*m_dlg, IDC_HOST), QStringLiteral("example"));
    QCOMPARE(ItemText(*m_dlg, IDC_PORT), QStringLiteral("443"));
    QVERIFY(!m_dlg->IsEnded());
}

// Two windows open one after the other, the menu and then the About box. The script has one step
// for each, in that order, which gives the count of 2.
void DemoDialogTest::contextMenuOpensAboutBox()
{
    bool seen = false;
    QString entry;
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        // The About entry ends the menu, below a separator.
        const QList<QAction*> actions = menu->actions();
        // Guards the index below: with fewer than two entries, size() - 2 would be negative.
        QVERIFY(actions.size() >= 2);
        QVERIFY(actions[actions.size() - 2]->isSeparator());
        entry = actions.back()->text();
        // Return triggers the active entry, so the About entry has to be made active first.
        menu->setActiveAction(actions.back());
        QTest::keyClick(menu, Qt::Key_Return);
    });
    script.Then([&](QWidget* widget) { CheckAboutAndClose(widget, seen); });
    const QPoint where(5, 200);
    // The event carries the position twice, relative to the dialog and on the screen; mapToGlobal
    // keeps the two in agreement.
    QContextMenuEvent event(QContextMenuEvent::Mouse, where, m_dlg->mapToGlobal(where));
    QApplication::sendEvent(m_dlg.get(), &event);
    // The text keeps its ampersand, which marks the o as the access key.
    QCOMPARE(entry, QStringLiteral("Inf&o über TavrelDemo..."));
    QVERIFY(seen);
    QCOMPARE(script.Handled(), 2);
}

// Supplies main with the application object the widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DemoDialogTest)
#include "tst_demo_dialog.moc"
