// The main dialog refuses texts that would change the shape of a request (CR, LF, NUL; for a host
// name any control or space) and, for SOCKS5, fields longer than 255 bytes in UTF-8: a message
// that names the field, and nothing is sent. Fields a setting does not use are not looked at.
#include <QTest>

#include <memory>

#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "platform/winsock.h"
#include "tests/peers/GreetingServer.h"

using namespace clienttest;
using tavrel::test::GreetingServer;

namespace {

// The count is of repetitions, not bytes: "\xc3\xa4" is one character of two bytes in UTF-8, so
// 127 repetitions make 127 characters and 254 bytes.
QString Repeat(const char* utf8, int times)
{
    return QString::fromUtf8(utf8).repeated(times);
}

}  // namespace

// Puts one questionable text at a time into an otherwise valid dialog, presses Connect and checks
// whether it is refused. A refusal means one message, no socket, no name lookup and no connection
// at the local peer; acceptance means that a socket exists. The first pair of slots covers the
// characters, lengths and brackets of the single fields, the second the name that the TLS layer
// checks a certificate against.
class FieldChecksTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void fields_data();
    void fields();
    void tlsServerName_data();
    void tlsServerName();

private:
    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
    // The names the resolver hook was asked for in the current row. A refused text must leave it
    // empty.
    std::vector<std::string> m_lookups;
};

void FieldChecksTest::init()
{
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
    // The proxy layer tries a name locally first: the hook answers, nothing leaves the machine.
    m_lookups.clear();
    // The hook holds this and writes to m_lookups, so it must be removed before the test object
    // goes away; cleanup does that after each row.
    win::SetResolverHook([this](const std::string& name, std::vector<std::uint32_t>&) {
        m_lookups.push_back(name);
        return win::WSAHOST_NOT_FOUND;
    });
}

// The hook stays in place until the dialog is gone and the queue has had time to empty, so a
// lookup made in that time still gets the hook's answer.
void FieldChecksTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(30);
    win::SetResolverHook({});
}

// A row names the one field to overwrite and its text; fields() gives all the others valid values.
// The message therefore depends on that field together with the proxy type and the auth box.
void FieldChecksTest::fields_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");  // empty: accepted, the connection starts

    const QString server = QStringLiteral(
        "The server name must not contain spaces or control "
        "characters!");
    const QString proxyHost = QStringLiteral(
        "The proxy host must not contain spaces or control "
        "characters!");
    const QString user = QStringLiteral(
        "The username for the proxy server must not contain line "
        "breaks or NUL characters!");
    const QString pass = QStringLiteral(
        "The password for the proxy server must not contain line "
        "breaks or NUL characters!");
    const QString userBytes = QStringLiteral(
        "The username for the proxy server is too long: "
        "SOCKS5 allows at most 255 bytes in UTF-8!");
    const QString passBytes = QStringLiteral(
        "The password for the proxy server is too long: "
        "SOCKS5 allows at most 255 bytes in UTF-8!");
    const QString serverBytes = QStringLiteral(
        "The server name is too long: SOCKS5 allows at "
        "most 255 bytes in UTF-8!");
    const QString serverBracket =
        QStringLiteral("Brackets in the server name may only enclose an IPv6 address!");
    const QString proxyBracket =
        QStringLiteral("Brackets in the proxy host may only enclose an IPv6 address!");
    // The values are the indexes of the proxy type buttons, as SelectRadio takes them.
    const int none = 0, socks4 = 1, socks4a = 2, socks5 = 3, http = 4;

    // A second request or header line through the destination name.
    QTest::newRow("host CR LF over http")
        << http << false << IDC_HOST
        << QStringLiteral("127.0.0.1:1 HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /") << server;
    QTest::newRow("host LF") << none << false << IDC_HOST << QStringLiteral("a\nb") << server;
    QTest::newRow("host CR") << socks5 << false << IDC_HOST << QStringLiteral("a\rb") << server;
    // Code that treats the text as a C string would see only "good.test", so the name shown and
    // the name used could differ.
    QTest::newRow("host NUL cuts the name")
        << socks5 << false << IDC_HOST << QStringLiteral("good.test") + QChar(0) + "evil.test"
        << server;
    QTest::newRow("host tab") << none << false << IDC_HOST << QStringLiteral("a\tb") << server;
    QTest::newRow("host space") << http << false << IDC_HOST << QStringLiteral("exa mple.test")
                                << server;
    // Blanks are not an empty text, so the message is the one about spaces and not the request to
    // enter a server.
    QTest::newRow("host of blanks") << none << false << IDC_HOST << QStringLiteral("   ") << server;
    QTest::newRow("host no-break space")
        << none << false << IDC_HOST << QString::fromUtf8("a\xc2\xa0.test") << server;
    // U+202E turns the display order round: the text after it is stored as "tset.live" and shown
    // as "evil.test".
    QTest::newRow("host right-to-left override")
        << socks5 << false << IDC_HOST << QString::fromUtf8("\xe2\x80\xaetset.live") << server;
    // The literal is split because b is a hexadecimal digit: written in one piece, it would be
    // read as part of the escape before it.
    QTest::newRow("host line separator") << http << false << IDC_HOST
                                         << QString::fromUtf8(
                                                "a\xe2\x80\xa8"
                                                "b")
                                         << server;
    QTest::newRow("host DEL") << none << false << IDC_HOST << QStringLiteral("a\x7f") << server;
    QTest::newRow("proxy host CR LF")
        << http << false << IDC_PROXY_HOST << QStringLiteral("127.0.0.1\r\n") << proxyHost;
    // The trailing space is refused and not trimmed away.
    QTest::newRow("proxy host space")
        << socks4 << false << IDC_PROXY_HOST << QStringLiteral("127.0.0.1 ") << proxyHost;
    QTest::newRow("user CR LF over http")
        << http << true << IDC_PROXY_USER << QStringLiteral("u\r\nX-Injected: 1") << user;
    QTest::newRow("user NUL") << socks5 << true << IDC_PROXY_USER
                              << QStringLiteral("u") + QChar(0) + "v" << user;
    QTest::newRow("password LF") << http << true << IDC_PROXY_PASS << QStringLiteral("p\nq")
                                 << pass;
    QTest::newRow("password NUL cuts it")
        << socks5 << true << IDC_PROXY_PASS << QStringLiteral("secret") + QChar(0) + "more" << pass;
    // 255 characters pass the field's own limit; SOCKS5 counts bytes.
    QTest::newRow("socks5 user 255 characters, 510 bytes")
        << socks5 << true << IDC_PROXY_USER << Repeat("\xc3\xa4", 255) << userBytes;
    // 128 characters of two bytes each are 256 bytes, one more than a SOCKS5 length byte can hold.
    QTest::newRow("socks5 password 128 characters, 256 bytes")
        << socks5 << true << IDC_PROXY_PASS << Repeat("\xc3\xa4", 128) << passBytes;
    // 127 characters of two bytes and two of one byte make 254 + 2 = 256 bytes.
    QTest::newRow("socks5 server name 256 bytes")
        << socks5 << false << IDC_HOST << Repeat("\xc3\xa4", 127) + "ab" << serverBytes;
    // 254 + 1 = 255 bytes, the longest text that is still accepted.
    QTest::newRow("socks5 user of exactly 255 bytes")
        << socks5 << true << IDC_PROXY_USER << Repeat("\xc3\xa4", 127) + "a" << QString();
    // The same text is refused as a SOCKS5 user name; the limit of 255 bytes belongs to SOCKS5 and
    // not to HTTP.
    QTest::newRow("http password of 510 bytes")
        << http << true << IDC_PROXY_PASS << Repeat("\xc3\xa4", 255) << QString();
    QTest::newRow("socks4a server name of 300 bytes")
        << socks4a << false << IDC_HOST << Repeat("a", 300) << QString();
    // Only line breaks and NUL are barred from credentials. Spaces and tabs, refused in a host
    // name, are allowed here.
    QTest::newRow("password with spaces and tabs")
        << http << true << IDC_PROXY_PASS << QStringLiteral("a b\tc") << QString();
    QTest::newRow("unicode host name") << http << false << IDC_HOST
                                       << QString::fromUtf8(
                                              "b\xc3\xbc"
                                              "cher.test")
                                       << QString();
    // Brackets hold an IPv6 literal and nothing else.
    QTest::newRow("host name in brackets")
        << none << false << IDC_HOST << QStringLiteral("[example.test]") << serverBracket;
    QTest::newRow("host IPv4 in brackets")
        << http << false << IDC_HOST << QStringLiteral("[127.0.0.1]") << serverBracket;
    // The address itself is valid, but the closing bracket must be the last character; the port
    // has its own field.
    QTest::newRow("host port behind the brackets")
        << none << false << IDC_HOST << QStringLiteral("[::1]:80") << serverBracket;
    QTest::newRow("host unclosed bracket")
        << socks5 << false << IDC_HOST << QStringLiteral("[::1") << serverBracket;
    QTest::newRow("proxy host name in brackets")
        << socks5 << false << IDC_PROXY_HOST << QStringLiteral("[proxy.test]") << proxyBracket;
    QTest::newRow("proxy host IPv4 in brackets")
        << http << false << IDC_PROXY_HOST << QStringLiteral("[127.0.0.1]") << proxyBracket;
    // A closing bracket without an opening one is refused as well.
    QTest::newRow("proxy host stray bracket")
        << socks4 << false << IDC_PROXY_HOST << QStringLiteral("127.0.0.1]") << proxyBracket;
    QTest::newRow("none ignores brackets in the proxy host")
        << none << false << IDC_PROXY_HOST << QStringLiteral("[x") << QString();
    // Fields the setting does not use are not looked at.
    QTest::newRow("none ignores the proxy host")
        << none << false << IDC_PROXY_HOST << QStringLiteral("x\r\ny") << QString();
    // Auth is ticked, but SOCKS4 does not use the credentials, so even a line break in the user
    // name is no reason to refuse.
    QTest::newRow("socks4 ignores the user")
        << socks4 << true << IDC_PROXY_USER << QStringLiteral("x\r\ny") << QString();
    QTest::newRow("socks5 without auth ignores the password")
        << socks5 << false << IDC_PROXY_PASS << QStringLiteral("x\ny") << QString();
}

// Proxy and server both point to the same peer, so a connection is seen there whichever of them
// the dialog contacts. That makes a count of 0 meaningful for every proxy type.
void FieldChecksTest::fields()
{
    QFETCH(int, proxyType);
    QFETCH(bool, auth);
    QFETCH(int, field);
    QFETCH(QString, value);
    QFETCH(QString, message);

    // The proxy, or the server without one: anything sent would reach it.
    GreetingServer peer("", GreetingServer::Mode::Echo);
    // Port 0 would mean that the peer is not listening, and the checks for no connection would
    // then pass for the wrong reason.
    QVERIFY(peer.Port() != 0);
    SelectRadio(*m_dlg, IDC_PROXY_NONE, proxyType);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PROXY_PORT, QString::number(peer.Port()));
    SetCheck(*m_dlg, IDC_PROXY_AUTH, auth);
    SetText(*m_dlg, IDC_PROXY_USER, QStringLiteral("user"));
    SetText(*m_dlg, IDC_PROXY_PASS, QStringLiteral("password"));
    SetText(*m_dlg, IDC_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PORT, QString::number(peer.Port()));
    // Must come after the valid values, since it replaces one of them with the text under test.
    SetText(*m_dlg, field, value);
    m_dlg->m_ctlStatus.SetWindowText(QStringLiteral("old line\r\n"));
    MessageLog log;
    Click(*m_dlg, win::IDOK);
    if (message.isEmpty()) {
        QCOMPARE(log.texts, std::vector<QString>{});
        QVERIFY(m_dlg->m_pClientSocket);
        // Acceptance is judged by the connection arriving at the peer. What the proxy exchange or
        // the lookup makes of the text afterwards is not part of this test.
        QVERIFY(WaitFor([&] { return peer.Connections() == 1; }, 5000));
        return;
    }
    QCOMPARE(log.texts, std::vector<QString>{message});
    QCOMPARE(log.types, std::vector<unsigned>{win::MB_OK});
    QCOMPARE(m_dlg->m_pClientSocket, nullptr);
    QCOMPARE(StatusText(*m_dlg), QStringLiteral("old line\r\n"));
    // Gives a connection started by mistake time to reach the peer before the counts are compared
    // with 0.
    WaitIdle(50);
    QCOMPARE(peer.Connections(), 0);
    QCOMPARE(peer.Received(), std::string());
    QCOMPARE(m_lookups, std::vector<std::string>{});
}

// Each row has either a name to be checked or a message, never both. The tests run without a
// proxy, so the SOCKS5 length limit plays no part.
void FieldChecksTest::tlsServerName_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("checked");  // the name the certificate is checked against
    QTest::addColumn<QString>("message");  // empty: accepted

    const QString refused =
        QStringLiteral("The server name cannot be checked against a certificate: %1!");
    QTest::newRow("a name") << "example.test"
                            << "example.test"
                            << "";
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.1"
                          << "";
    // The brackets only set the address apart; the name for the certificate check is the bare ::1,
    // the same as in the next row.
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << "::1"
                                      << "";
    QTest::newRow("IPv6 bare") << "::1"
                               << "::1"
                               << "";
    // Certificates carry international names in ASCII form, so the ü must have been converted
    // before the name gets to the TLS layer.
    QTest::newRow("an international name in its ASCII form") << QString::fromUtf8(
                                                                    "b\xc3\xbc"
                                                                    "cher.test")
                                                             << "xn--bcher-kva.test"
                                                             << "";
    // The field is not empty, so the check for a missing server lets it pass. The refusal comes
    // from the check of the TLS name, which regards a lone dot as an empty name.
    QTest::newRow("only a dot") << "."
                                << "" << refused.arg("the server name is empty");
    // One character above the limit of 253.
    QTest::newRow("254 characters") << QString(254, QLatin1Char('a')) << ""
                                    << refused.arg("the server name is longer than 253 characters");
    QTest::newRow("a colon in a name")
        << "a:b"
        << "" << refused.arg("the server name holds a ':' and is no IPv6 address");
}

// Accepted names are checked in the settings of the SSL layer directly after the click, so no
// handshake and no certificate is needed.
void FieldChecksTest::tlsServerName()
{
    QFETCH(QString, host);
    QFETCH(QString, checked);
    QFETCH(QString, message);
    SetCheck(*m_dlg, IDC_USE_SSL, true);
    SetText(*m_dlg, IDC_HOST, host);
    SetText(*m_dlg, IDC_PORT, QStringLiteral("443"));
    MessageLog log;
    Click(*m_dlg, win::IDOK);
    if (!message.isEmpty()) {
        QCOMPARE(log.texts, std::vector<QString>{message});
        QCOMPARE(m_dlg->m_pClientSocket, nullptr);
        return;
    }
    QCOMPARE(log.texts, std::vector<QString>{});
    QVERIFY(m_dlg->m_pClientSocket);
    const tavrel::SslClientSettings& settings =
        m_dlg->m_pClientSocket->m_pSslLayer->GetClientSettings();
    QCOMPARE(QString::fromStdString(settings.serverName), checked);
    // A correct name has no effect unless it is also compared, and the comparison means little
    // without a trusted issuer, so the switch and the system trust are checked along with it.
    QVERIFY(settings.checkServerName);
    QCOMPARE(settings.trust, tavrel::SslTrust::System);
}

QTEST_MAIN(FieldChecksTest)
#include "tst_field_checks.moc"
