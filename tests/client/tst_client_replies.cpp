// The client's connection to a plain local server as the status box shows it: the first block
// of the reply (cut at a zero byte and at 4096 bytes, as UTF-8 or Latin-1), a refused connect, a
// server that closes with nothing sent, a read that would block, and Connect while connected.
#include <QTest>

#include <memory>

#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "platform/winsock.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/peers/GreetingServer.h"
#include "tests/peers/PeerProcess.h"

using namespace clienttest;
using tavrel::test::GreetingServer;

// Drives a live dialog against loopback peers and compares the whole text of its status box.
// Before each test, init() builds a new dialog over a fresh user configuration; the test fills in
// host and port through Fill(), clicks IDOK and waits for the exact text, since connects and
// replies come in through the event loop. After that wait the tests check the box once more, so
// that a line written late or twice fails as well. Peers are locals of the test, so they are gone
// by the time cleanup() destroys the dialog.
class ClientRepliesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void connectsToPlainServer_data();
    void connectsToPlainServer();
    void refusedConnection();
    void serverClosesWithNothingSent();
    void readThatWouldBlockKeepsTheConnection();
    void connectAgainReplacesConnection();

private:
    void Fill(const QString& host, const QString& port);
    // Declared before m_dlg, so that on destruction the dialog goes first and the application
    // object outlives it.
    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void ClientRepliesTest::init()
{
    // Has to come before the dialog is made, because its fields are filled from stored settings.
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void ClientRepliesTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(50);
}

void ClientRepliesTest::Fill(const QString& host, const QString& port)
{
    SetText(*m_dlg, IDC_HOST, host);
    SetText(*m_dlg, IDC_PORT, port);
}

void ClientRepliesTest::connectsToPlainServer_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QString>("shown");
    QTest::newRow("greeting") << QByteArray("220 hello\r\n") << QStringLiteral("220 hello\r\n");
    // The length is given because the array would otherwise end at the zero byte and the row would
    // send just "abc"; 3 + 1 + 3 makes 7.
    QTest::newRow("cut at zero byte") << QByteArray("abc\0def", 7) << QStringLiteral("abc");
    QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9") << QStringLiteral("café");
    // 0xe9 followed by a blank is not valid UTF-8, so the row expects the Latin-1 reading: ten
    // bytes, ten characters.
    QTest::newRow("latin-1") << QByteArray("caf\xe9 cr\xe8me") << QStringLiteral("café crème");
    // The other 904 bytes must not show up, neither in this reply nor as a second one.
    QTest::newRow("first 4096 bytes") << QByteArray(5000, 'x') << QString(4096, QLatin1Char('x'));
}

void ClientRepliesTest::connectsToPlainServer()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QString, shown);
    GreetingServer server(greeting.toStdString());
    QVERIFY(server.Port() != 0);
    Fill(QStringLiteral("127.0.0.1"), QString::number(server.Port()));
    MessageLog log;
    Click(*m_dlg, win::IDOK);
    // The box adds its own line end after the reply, so "220 hello\r\n" is followed by an empty
    // line.
    const QString expected = QStringLiteral(
                                 "Connecting, please wait...\r\nStatus: Connected to server.\r\n"
                                 "Server reply:\r\n") +
                             shown + QStringLiteral("\r\n");
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == expected; }),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), expected);
    QVERIFY(log.texts.empty());
    QCOMPARE(server.Connections(), 1);
}

void ClientRepliesTest::refusedConnection()
{
    // The test starts no listener on this port, so the connect is refused.
    const std::uint16_t port = tavrel::test::ReserveFreePort();
    QVERIFY(port != 0);
    Fill(QStringLiteral("127.0.0.1"), QString::number(port));
    Click(*m_dlg, win::IDOK);
    const QString expected =
        QStringLiteral("Connecting, please wait...\r\nError: Could not connect to server.\r\n");
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == expected; }),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), expected);
}

void ClientRepliesTest::serverClosesWithNothingSent()
{
    // The server's close alone is no reply: no line for it (OnClose writes none), the box
    // stays as the connect left it, and the socket waits for the next Connect.
    GreetingServer server("");
    Fill(QStringLiteral("127.0.0.1"), QString::number(server.Port()));
    Click(*m_dlg, win::IDOK);
    const QString expected =
        QStringLiteral("Connecting, please wait...\r\nStatus: Connected to server.\r\n");
    // Both conditions are needed: a TCP connect can complete on the client's side before the
    // server has accepted it.
    QVERIFY2(WaitFor([&] { return server.Connections() == 1 && StatusText(*m_dlg) == expected; }),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle(200);
    QCOMPARE(StatusText(*m_dlg), expected);
    QVERIFY(m_dlg->m_pClientSocket);
    // A read after the close finds the end of the stream: the handler's closed line, once.
    m_dlg->m_pClientSocket->OnReceive(0);
    QCOMPARE(StatusText(*m_dlg),
             expected + QStringLiteral("Error: Connection has been closed.\r\n"));
    // Reporting the end of the stream does not close the handle.
    QVERIFY(m_dlg->m_pClientSocket->GetHandle() != win::INVALID_SOCKET);
}

void ClientRepliesTest::readThatWouldBlockKeepsTheConnection()
{
    // The connected check and the direct read below must both fall within this pause, or the
    // greeting would already be there to read.
    tavrel::test::ScriptedPeer::Step pause = tavrel::test::ScriptedPeer::Pause(300);
    tavrel::test::ScriptedPeer server({pause, tavrel::test::ScriptedPeer::Send("220 late\r\n"),
                                       tavrel::test::ScriptedPeer::Stall()});
    Fill(QStringLiteral("127.0.0.1"), QString::number(server.Port()));
    Click(*m_dlg, win::IDOK);
    const QString connected =
        QStringLiteral("Connecting, please wait...\r\nStatus: Connected to server.\r\n");
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == connected; }),
             qPrintable(StatusText(*m_dlg)));
    // Nothing has arrived yet: the read would block, which adds no line and closes nothing.
    m_dlg->m_pClientSocket->OnReceive(0);
    QCOMPARE(StatusText(*m_dlg), connected);
    QVERIFY(m_dlg->m_pClientSocket->GetHandle() != win::INVALID_SOCKET);
    const QString replied = connected + QStringLiteral("Server reply:\r\n220 late\r\n\r\n");
    // The greeting must arrive without another direct call, which shows that the empty read did
    // not stop later notifications.
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == replied; }),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), replied);
}

void ClientRepliesTest::connectAgainReplacesConnection()
{
    GreetingServer silent("", GreetingServer::Mode::Echo);
    GreetingServer greeter("220 second\r\n");
    Fill(QStringLiteral("127.0.0.1"), QString::number(silent.Port()));
    Click(*m_dlg, win::IDOK);
    // Waits until the first connect is complete, so that the second click replaces an established
    // connection and not a pending one.
    QVERIFY(WaitFor([&] { return StatusText(*m_dlg).contains("Status: Connected to server."); }));
    Fill(QStringLiteral("127.0.0.1"), QString::number(greeter.Port()));
    Click(*m_dlg, win::IDOK);
    // One "Connecting" line only: the second connect starts with an emptied box, and nothing of
    // the first remains.
    const QString expected = QStringLiteral(
        "Connecting, please wait...\r\nStatus: Connected to server.\r\nServer reply:\r\n220 "
        "second\r\n\r\n");
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == expected; }),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), expected);
}

QTEST_MAIN(ClientRepliesTest)
#include "tst_client_replies.moc"
