// Text from a peer never passes for the application's own: control characters, line separators
// and bidirectional controls are written out as escapes in the proxy's refusal line, in the
// server's reply (which keeps its line breaks) and in the certificate dialog's names (where a zero
// byte is shown, not an end).
#include <QTest>

#include <cstring>
#include <memory>

#include "client/CertificateDlg.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/StatusText.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/peers/GreetingServer.h"

using namespace clienttest;
using tavrel::test::GreetingServer;

namespace {

// Reads up to the first zero byte, so a text that must contain a zero has to be put together
// another way, as the NUL row of escapes_data does with QChar(0).
QString Utf8(const char* text)
{
    return QString::fromUtf8(text);
}

// Fills a fixed-size certificate field as a peer's bytes would. The length is passed separately
// because the bytes may contain zeros, which strlen would stop at. At most N - 1 bytes are copied
// over a zeroed field, so the last byte is zero even when the input is too long.
template <std::size_t N>
void PutBytes(char (&field)[N], const char* bytes, std::size_t length)
{
    std::memset(field, 0, N);
    std::memcpy(field, bytes, length < N - 1 ? length : N - 1);
}

}  // namespace

// The checks go from the inside out. escapes and fieldKeepsWhatFollowsAZeroByte call the text
// helpers directly, proxyRefusalLine and serverReply send hostile bytes from a local server and
// read the dialog's status box, and certificateNames fills a certificate dialog without any
// connection. init and cleanup give each test and data row a new main dialog.
class PeerTextTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void escapes_data();
    void escapes();
    void fieldKeepsWhatFollowsAZeroByte();
    void proxyRefusalLine();
    void serverReply_data();
    void serverReply();
    void certificateNames();

private:
    void ConnectTo(int proxyType, std::uint16_t port);
    afx::CWinApp m_app;
    std::unique_ptr<CDemoDlg> m_dlg;
};

void PeerTextTest::init()
{
    QVERIFY(FreshUserConfig());
    m_dlg = std::make_unique<CDemoDlg>();
    m_app.m_pMainWnd = m_dlg.get();
    QVERIFY(m_dlg->Create());
}

void PeerTextTest::cleanup()
{
    m_dlg.reset();
    WaitIdle(30);
}

// Both the proxy fields and the destination fields get the same address and port, so the one local
// server is reached whether the type selects a proxy or a direct connection. proxyType is the
// radio button's offset from IDC_PROXY_NONE.
void PeerTextTest::ConnectTo(int proxyType, std::uint16_t port)
{
    SelectRadio(*m_dlg, IDC_PROXY_NONE, proxyType);
    SetText(*m_dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PROXY_PORT, QString::number(port));
    SetText(*m_dlg, IDC_HOST, QStringLiteral("127.0.0.1"));
    SetText(*m_dlg, IDC_PORT, QString::number(port));
    Click(*m_dlg, win::IDOK);
}

void PeerTextTest::escapes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("keepLineBreaks");
    QTest::addColumn<QString>("shown");

    // Ordinary characters pass through untouched, including accented letters, the percent sign and
    // a backslash. The four typed characters \x0a are text here, not a line feed.
    QTest::newRow("plain text stays")
        << Utf8("caf\xc3\xa9 \\x0a 100%") << false << Utf8("caf\xc3\xa9 \\x0a 100%");
    QTest::newRow("LF") << QStringLiteral("a\nb") << false << QStringLiteral(R"(a\x0ab)");
    QTest::newRow("CR LF") << QStringLiteral("a\r\nb") << false << QStringLiteral(R"(a\x0d\x0ab)");
    QTest::newRow("NUL, tab, ESC, DEL") << QStringLiteral("a") + QChar(0) + "\t\x1b\x7f" << false
                                        << QStringLiteral(R"(a\x00\x09\x1b\x7f)");
    QTest::newRow("C1 next line") << QString(QChar(0x85)) << false << QStringLiteral(R"(\x85)");
    // The literal is split before the b because a hex escape takes in all the hex digits that
    // follow it: \xa8b would be read as one number. The word evil in the next row starts a new
    // literal for the same reason.
    QTest::newRow("line and paragraph separators") << Utf8(
                                                          "a\xe2\x80\xa8"
                                                          "b\xe2\x80\xa9")
                                                   << false << QStringLiteral(R"(a\u2028b\u2029)");
    QTest::newRow("bidirectional controls")
        << Utf8(
               "\xe2\x80\xae"
               "evil\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c")
        << false << QStringLiteral(R"(\u202eevil\u202c\u2066\u2069\u200f\u061c)");
    QTest::newRow("reply keeps CR LF and LF")
        << QStringLiteral("a\r\nb\nc") << true << QStringLiteral("a\r\nb\nc");
    // With line breaks kept, a CR counts as a break only when an LF follows it. A CR in front of
    // other text, or at the very end, is written out, so it cannot start a line that looks like
    // the client's own status.
    QTest::newRow("reply writes out a lone CR")
        << QStringLiteral("a\rStatus: Connected to server.\r") << true
        << QStringLiteral(R"(a\x0dStatus: Connected to server.\x0d)");
    // Keeping line breaks spares CR LF and LF alone. Vertical tab, form feed, tab and the Unicode
    // line separator are still escaped.
    QTest::newRow("reply writes out other controls")
        << QStringLiteral("x\x0b\x0cy\t") + Utf8("\xe2\x80\xa8") << true
        << QStringLiteral(R"(x\x0b\x0cy\x09\u2028)");
}

void PeerTextTest::escapes()
{
    QFETCH(QString, text);
    QFETCH(bool, keepLineBreaks);
    QFETCH(QString, shown);
    QCOMPARE(VisiblePeerText(text, keepLineBreaks), shown);
}

void PeerTextTest::fieldKeepsWhatFollowsAZeroByte()
{
    char field[256];
    // The 20 bytes are good.test (9), the zero (1) and .evil.test (10). The remaining 236 bytes of
    // the field are zero padding.
    PutBytes(field, "good.test\0.evil.test", 20);
    // TextFromField drops the padding but keeps the zero inside the name, which then shows as
    // \x00. TextFromBytes, checked next on the same field, stops at the first zero and yields
    // good.test.
    QCOMPARE(VisiblePeerText(TextFromField(field, sizeof field)),
             QStringLiteral(R"(good.test\x00.evil.test)"));
    QCOMPARE(TextFromBytes(field, sizeof field), QStringLiteral("good.test"));
    PutBytes(field, "", 0);
    // A field of nothing but zeros is all padding and gives an empty text.
    QCOMPARE(TextFromField(field, sizeof field), QString());
}

void PeerTextTest::proxyRefusalLine()
{
    // A fake HTTP proxy whose refusal tries to add lines of the client's own.
    GreetingServer proxy(
        "HTTP/1.1 403 Forbidden\rStatus: Connected to server.\xe2\x80\xae\x1b[0m\r\n\r\n",
        GreetingServer::Mode::Echo);
    // The reply's first line contains a lone CR, a forged status, U+202E and an ESC sequence
    // before its real CR LF, so all of that has to arrive in the box as part of one line.
    ConnectTo(tavrel::PROXY_HTTP11, proxy.Port());
    // The forged words appear inside the refusal line, after \x0d, and never at the start of a
    // line. Since the whole box is compared, including the layer changes around the refusal, a
    // real extra line would fail the test.
    const QString expected = QStringLiteral(
        "Layer Status: m_pProxyLayer changed state from 0 to 1\r\n"
        "Layer Status: m_pProxyLayer changed state from 1 to 2\r\n"
        "Connecting, please wait...\r\n"
        "Layer Status: m_pProxyLayer changed state from 2 to 4\r\n"
        "Proxy error: Proxy request failed, can't connect through proxy server.\r\n"
        R"(HTTP/1.1 403 Forbidden\x0dStatus: Connected to server.\u202e\x1b[0m)"
        "\r\n"
        "Layer Status: m_pProxyLayer changed state from 4 to 6\r\n"
        "Error: Could not connect to server.\r\n"
        "Layer Status: m_pProxyLayer changed state from 6 to 0\r\n");
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == expected; }, 5000),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), expected);
}

void PeerTextTest::serverReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("shown");
    // The bare LF after second appears as CR LF in the box, while the lone CR after third is
    // written out as \x0d and does not break the line.
    QTest::newRow("lines kept, a forged line written out")
        << QByteArray("220 ok\r\nsecond\nthird\rStatus: Connected to server.\r\n")
        << QStringLiteral("220 ok\r\nsecond\r\nthird\\x0dStatus: Connected to server.\r\n");
    QTest::newRow("terminal and bidirectional controls")
        << QByteArray(
               "\x1b[2J\x1b[31mred\t\xe2\x80\xae"
               "evil")
        << QStringLiteral(R"(\x1b[2J\x1b[31mred\x09\u202eevil)");
    QTest::newRow("Latin-1 next line") << QByteArray(
                                              "a\x85"
                                              "b\xe9")
                                       << QString::fromUtf8("a\\x85b\xc3\xa9");
}

void PeerTextTest::serverReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    GreetingServer server(reply.toStdString());
    ConnectTo(tavrel::PROXY_NONE, server.Port());
    // The box adds its own line end after the reply. A reply that already ends in CR LF, as in the
    // first row, is therefore followed by an empty line.
    const QString expected = QStringLiteral(
                                 "Connecting, please wait...\r\nStatus: Connected to server.\r\n"
                                 "Server reply:\r\n") +
                             shown + QStringLiteral("\r\n");
    QVERIFY2(WaitFor([&] { return StatusText(*m_dlg) == expected; }, 5000),
             qPrintable(StatusText(*m_dlg)));
    WaitIdle();
    QCOMPARE(StatusText(*m_dlg), expected);
}

void PeerTextTest::certificateNames()
{
    // The names are put into the certificate before Create, and the controls are read after it. No
    // server takes part.
    CCertificateDlg dlg;
    PutBytes(dlg.m_certificate.subject.commonName, "good.test\0.evil.test", 20);
    PutBytes(dlg.m_certificate.subject.organizationName, "Evil\r\nCorp", 10);
    // The length is 11: three bytes for U+202E and eight for the text. Unescaped, that character
    // would make the text after it display in reverse order.
    PutBytes(dlg.m_certificate.subject.organizationalUnitName, "\xe2\x80\xaemoc.live", 11);
    PutBytes(dlg.m_certificate.issuer.commonName, "Good CA\0", 8);
    PutBytes(dlg.m_certificate.issuer.otherAttributes, "title=a\tb;", 10);
    dlg.m_certificate.notBefore = {2020, 1, 1, 0, 0, 0};
    dlg.m_certificate.notAfter = {2090, 1, 1, 0, 0, 0};
    QVERIFY(dlg.Create());
    QCOMPARE(ItemText(dlg, IDC_SUBJECT_CN), QStringLiteral(R"(good.test\x00.evil.test)"));
    // Unlike the server's reply, a name keeps no line breaks, so even a proper CR LF is written
    // out.
    QCOMPARE(ItemText(dlg, IDC_SUBJECT_ORG), QStringLiteral(R"(Evil\x0d\x0aCorp)"));
    QCOMPARE(ItemText(dlg, IDC_SUBJECT_UNIT), QStringLiteral(R"(\u202emoc.live)"));
    // A zero byte at the end of a name is the field's own padding.
    QCOMPARE(ItemText(dlg, IDC_ISSUER_CN), QStringLiteral("Good CA"));
    QCOMPARE(ItemText(dlg, IDC_ISSUER_OTHER), QStringLiteral(R"(title=a\x09b;)"));
    dlg.EndDialog(win::IDCANCEL);
}

QTEST_MAIN(PeerTextTest)
#include "tst_peer_text.moc"
