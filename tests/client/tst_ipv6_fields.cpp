// IPv6 literals in the Host and Proxy Host fields, with or without brackets: the brackets go
// before the library sees the host, stray ones are refused with a message, and an address with a
// port is written in brackets.
#include <QTest>

#include <unistd.h>

#include <memory>

#include "client/DemoDlg.h"
#include "client/HostAddress.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/common/ScriptedPeer.h"

using namespace clienttest;
using tavrel::test::Loopback;
using tavrel::test::ScriptedPeer;

// Each test, and each data row of one, starts with a dialog of its own on a fresh user
// configuration. hostTexts feeds strings straight to the helpers from HostAddress.h and needs no
// server. The other two tests type into the dialog's fields, click OK and compare the whole status
// box with the expected text, so an additional or missing line fails them.
class Ipv6FieldsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void hostTexts_data();
    void hostTexts();
    void connectsToIpv6Server_data();
    void connectsToIpv6Server();
    void refusedOverIpv6();

private:
    // Declared before m_dlg and therefore destroyed after it. init points its m_pMainWnd at the
    // dialog, but m_dlg is the owner.
    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void Ipv6FieldsTest::init()
{
    // The configuration is renewed before the dialog is built, so no dialog starts from what an
    // earlier test saved. A failure here makes Qt Test skip the test function.
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void Ipv6FieldsTest::cleanup()
{
    // The dialog is destroyed before the wait, and the wait is over before the next init builds
    // another dialog.
    m_dlg.reset();
    WaitIdle(30);
}

void Ipv6FieldsTest::hostTexts_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("ipv6");         // the text itself is an IPv6 literal
    QTest::addColumn<QString>("host");      // what the library gets
    QTest::addColumn<bool>("stray");        // refused for its brackets
    QTest::addColumn<QString>("withPort");  // HostPortText(typed, 443)

    QTest::newRow("loopback") << "::1" << true << "::1" << false << "[::1]:443";
    // The text with its brackets is not itself a literal, so ipv6 is false, yet the host comes out
    // bare. HostPortText ends up with one pair of brackets whether the user typed them or not.
    QTest::newRow("loopback in brackets") << "[::1]" << false << "::1" << false << "[::1]:443";
    QTest::newRow("full form") << "[2001:db8:0:0:0:0:0:5]" << false << "2001:db8:0:0:0:0:0:5"
                               << false << "[2001:db8:0:0:0:0:0:5]:443";
    QTest::newRow("mapped IPv4") << "::ffff:127.0.0.1" << true << "::ffff:127.0.0.1" << false
                                 << "[::ffff:127.0.0.1]:443";
    QTest::newRow("IPv4") << "127.0.0.1" << false << "127.0.0.1" << false << "127.0.0.1:443";
    QTest::newRow("name") << "example.test" << false << "example.test" << false
                          << "example.test:443";
    // Brackets are taken off only around an IPv6 literal. Around a name or an IPv4 address they
    // stay in the host text and count as stray.
    QTest::newRow("name in brackets")
        << "[example.test]" << false << "[example.test]" << true << "[example.test]:443";
    QTest::newRow("IPv4 in brackets")
        << "[127.0.0.1]" << false << "[127.0.0.1]" << true << "[127.0.0.1]:443";
    QTest::newRow("unclosed") << "[::1" << false << "[::1" << true << "[::1:443";
    QTest::newRow("unopened") << "::1]" << false << "::1]" << true << "::1]:443";
    QTest::newRow("a port behind the bracket")
        << "[::1]:80" << false << "[::1]:80" << true << "[::1]:80:443";
    QTest::newRow("two pairs") << "[[::1]]" << false << "[[::1]]" << true << "[[::1]]:443";
    QTest::newRow("not an address") << "[::g]" << false << "[::g]" << true << "[::g]:443";
    // No literal, but no bracket either, so it is not stray. HostPortText adds no brackets to it
    // and simply appends the port, which gives ::::443.
    QTest::newRow("three colons") << ":::" << false << ":::" << false << ":::" + QString(":443");
    QTest::newRow("empty brackets") << "[]" << false << "[]" << true << "[]:443";
}

void Ipv6FieldsTest::hostTexts()
{
    QFETCH(QString, typed);
    QFETCH(bool, ipv6);
    QFETCH(QString, host);
    QFETCH(bool, stray);
    QFETCH(QString, withPort);
    QCOMPARE(IsIPv6Literal(typed), ipv6);
    QCOMPARE(UnbracketedHost(typed), host);
    QCOMPARE(HasStrayBracket(typed), stray);
    QCOMPARE(HostPortText(typed, 443), withPort);
}

void Ipv6FieldsTest::connectsToIpv6Server_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("bare") << "::1";
    QTest::newRow("in brackets") << "[::1]";
    QTest::newRow("written out") << "[0:0:0:0:0:0:0:1]";
}

void Ipv6FieldsTest::connectsToIpv6Server()
{
    QFETCH(QString, host);
    // The peer greets and then waits for the client to close, so the script finishes only if the
    // client also ends the connection.
    ScriptedPeer server({ScriptedPeer::Send("220 over ipv6\r\n"), ScriptedPeer::ExpectEof()}, 5000,
                        10000, Loopback::IPv6);
    QVERIFY(server.Port() != 0);
    SetText(*m_dlg, IDC_HOST, host);
    SetText(*m_dlg, IDC_PORT, QString::number(server.Port()));
    MessageLog log;
    Click(*m_dlg, win::IDOK);
    const QString expected = QStringLiteral(
        "Connecting, please wait...\r\nStatus: Connected to server.\r\nServer reply:\r\n"
        "220 over ipv6\r\n\r\n");
    // A first match could be followed by more output. The box is therefore compared again after
    // WaitIdle, when late lines would show.
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == expected; }),
             qPrintable(StatusText(*m_dlg)));
    QVERIFY(WaitFor([&] { return server.ScriptDone(); }));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), expected);
    QVERIFY(!server.Failed());
    // No message was raised, so brackets around a valid literal are accepted silently.
    QVERIFY(log.texts.empty());
}

void Ipv6FieldsTest::refusedOverIpv6()
{
    // A port nothing listens on: the IPv6 connect is refused like an IPv4 one.
    std::uint16_t port = 0;
    // Opening a listener fills in a port number that was free on the IPv6 loopback, and closing it
    // leaves the port without a listener. This holds as long as no other process takes the port
    // before the click.
    const int listener = tavrel::test::PosixListen(1, port, Loopback::IPv6);
    QVERIFY(listener >= 0);
    ::close(listener);
    SetText(*m_dlg, IDC_HOST, QStringLiteral("[::1]"));
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
    const QString expected =
        QStringLiteral("Connecting, please wait...\r\nError: Could not connect to server.\r\n");
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == expected; }),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), expected);
}

QTEST_MAIN(Ipv6FieldsTest)
#include "tst_ipv6_fields.moc"
