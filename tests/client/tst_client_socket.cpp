// CClientSocket's translation of layer notifications into status lines, called the way the
// layers call it, and its handling of receive errors and trusted digests.
#include <QPlainTextEdit>
#include <QTest>

#include <memory>

#include "client/ClientSocket.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"

using namespace clienttest;
using namespace tavrel;

namespace {

// A layer that is neither of the socket's own two.
class CForeignLayer : public CSocketLayer {};

}  // namespace

// The cases call the socket's handlers directly, with no connection behind them, and then compare
// the return value and the whole text of the status box. init() builds a new box and socket and
// empties the digest list for each case, so the expected text is the complete output of that case
// and not just its last line.
class ClientSocketTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void notificationLines_data();
    void notificationLines();
    void foreignLayer();
    void receiveErrorShowsFatalMessage();
    void unfillableCertificateIsRefused();
    void trustedDigestsAreKeptOnce();

private:
    // Reads through CStatusBox, the class the socket itself is given, so the expected lines can
    // carry their \r\n endings. The widget's own plain text would separate lines with \n alone.
    QString Box() { return m_status.GetWindowText(); }

    afx::CWinApp m_app;
    std::unique_ptr<QPlainTextEdit> m_box;
    CStatusBox m_status;
    CTrustedDigestList m_digests;
    // Declared last, so it is destroyed before the status box and the digest list whose addresses
    // it was given.
    std::unique_ptr<CClientSocket> m_socket;
};

// The box is attached and the digest list emptied before the socket is built, because the socket
// takes pointers to both and must find them ready for the case.
void ClientSocketTest::init()
{
    m_box = std::make_unique<QPlainTextEdit>();
    m_status.Attach(m_box.get());
    // The list is a member and outlives the single case. Digests left from an earlier case would
    // spoil the count of two in trustedDigestsAreKeptOnce.
    m_digests.clear();
    m_socket = std::make_unique<CClientSocket>(&m_status, &m_digests);
}

void ClientSocketTest::cleanup()
{
    // The socket goes first, while the box it writes to still exists. The event loop then runs
    // briefly so that work still queued is done before the next case starts.
    m_socket.reset();
    m_box.reset();
    WaitIdle(30);
}

// With kind 0 the code is the new state and the detail the old one. With kind 1 the code picks the
// message, and the detail either refines it or is the address of a text. Rows with an empty
// "lines" column demand silence, and the result is 1 in every row.
void ClientSocketTest::notificationLines_data()
{
    QTest::addColumn<bool>("fromSsl");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");  // detail: this text's address, or the number below
    QTest::addColumn<int>("detail");
    QTest::addColumn<QString>("lines");
    QTest::addColumn<int>("result");

    // Code 4 with detail 2 must read "from 2 to 4": the arguments come new state first, the line
    // shows the old state first.
    QTest::newRow("proxy state change")
        << false << 0 << 4 << QByteArray() << 2
        << "Layer Status: m_pProxyLayer changed state from 2 to 4\r\n"
        << 1;
    QTest::newRow("ssl state change") << true << 0 << 5 << QByteArray() << 4
                                      << "Layer Status: m_pSslLayer changed state from 4 to 5\r\n"
                                      << 1;
    QTest::newRow("proxy 1") << false << 1 << 1 << QByteArray() << 0
                             << "Proxy error: Can't connect to proxy server.\r\n"
                             << 1;
    // The null text makes the detail 0, which as an address means no proxy reply is at hand, so
    // only the fixed line appears. The next row passes a real address and gets the reply as a
    // second line.
    QTest::newRow("proxy 2 without text")
        << false << 1 << 2 << QByteArray() << 0
        << "Proxy error: Proxy request failed, can't connect through proxy server.\r\n"
        << 1;
    QTest::newRow("proxy 2 with text")
        << false << 1 << 2 << QByteArray("HTTP/1.1 403 Access violation") << 0
        << "Proxy error: Proxy request failed, can't connect through proxy server.\r\nHTTP/1.1 403 "
           "Access violation\r\n"
        << 1;
    // The line feed inside the proxy's reply must appear as the four characters \x0a. Printed raw,
    // it would start a new line that reads like the client's own "Status: Connected to server.".
    QTest::newRow("proxy 2 with a text that forges a line")
        << false << 1 << 2 << QByteArray("HTTP/1.1 403 x\nStatus: Connected to server.") << 0
        << "Proxy error: Proxy request failed, can't connect through proxy server.\r\nHTTP/1.1 403 "
           "x\\x0aStatus: Connected to server.\r\n"
        << 1;
    QTest::newRow("proxy 3") << false << 1 << 3 << QByteArray() << 0
                             << "Proxy error: Unknown proxy error\r\n"
                             << 1;
    QTest::newRow("proxy 4") << false << 1 << 4 << QByteArray() << 0
                             << "Proxy error: Required authtype reported by proxy server is "
                                "unknown or not supported.\r\n"
                             << 1;
    QTest::newRow("proxy 5") << false << 1 << 5 << QByteArray() << 0
                             << "Proxy error: Authentication failed\r\n"
                             << 1;
    QTest::newRow("proxy 6") << false << 1 << 6 << QByteArray() << 0
                             << "Proxy error: Proxy requires authentication\r\n"
                             << 1;
    QTest::newRow("proxy 7") << false << 1 << 7 << QByteArray() << 0
                             << "Proxy error: Can't resolve host of proxy server.\r\n"
                             << 1;
    // Codes 8 and -1 end in the same fallback text as code 3, so a code without a message of its
    // own still leaves a line in the box.
    QTest::newRow("proxy 8 bind address")
        << false << 1 << 8 << QByteArray() << 0 << "Proxy error: Unknown proxy error\r\n"
        << 1;
    QTest::newRow("proxy negative")
        << false << 1 << -1 << QByteArray() << 0 << "Proxy error: Unknown proxy error\r\n"
        << 1;
    QTest::newRow("ssl ready") << true << 1 << 0 << QByteArray() << 0
                               << "SSL connection established\r\n"
                               << 1;
    // Code 0 is reported with two details: 0 prints the line above, 1 prints nothing, yet both
    // return 1.
    QTest::newRow("ssl shutdown flushed") << true << 1 << 0 << QByteArray() << 1 << "" << 1;
    QTest::newRow("ssl fail other")
        << true << 1 << 1 << QByteArray() << 0 << "Unknown error in SSL layer\r\n"
        << 1;
    QTest::newRow("ssl fail handshake")
        << true << 1 << 1 << QByteArray() << 1 << "Could not establish SSL connection\r\n"
        << 1;
    QTest::newRow("ssl fail library")
        << true << 1 << 1 << QByteArray() << 2 << "Failed to load OpenSSL DLLs\r\n"
        << 1;
    // Between the details that have a text (0, 1, 2, 4 and 8), 3 has none: the failure is accepted
    // and the box stays empty.
    QTest::newRow("ssl fail detail 3") << true << 1 << 1 << QByteArray() << 3 << "" << 1;
    QTest::newRow("ssl fail init")
        << true << 1 << 1 << QByteArray() << 4 << "Failed to initialize SSL\r\n"
        << 1;
    QTest::newRow("ssl fail refused")
        << true << 1 << 1 << QByteArray() << 8 << "Could not verify SSL certificate\r\n"
        << 1;
    QTest::newRow("ssl alert text")
        << true << 1 << 3 << QByteArray("SSL3 alert read:fatal:bad certificate") << 0
        << "SSL3 alert read:fatal:bad certificate\r\n"
        << 1;
    QTest::newRow("ssl alert text with controls")
        << true << 1 << 3 << QByteArray("SSL3 alert\r\nfake\xe2\x80\xae") << 0
        << "SSL3 alert\\x0d\\x0afake\\u202e\r\n"
        << 1;
    QTest::newRow("ssl trace text")
        << true << 1 << 4 << QByteArray("SSL_connect:before SSL initialization") << 0
        << "SSL_connect:before SSL initialization\r\n"
        << 1;
    // An unknown code from a known layer and, in the next row, an unknown kind are both passed
    // over without a line.
    QTest::newRow("ssl unknown code") << true << 1 << 9 << QByteArray() << 0 << "" << 1;
    QTest::newRow("unknown kind") << false << 7 << 1 << QByteArray() << 0 << "" << 1;
}

void ClientSocketTest::notificationLines()
{
    QFETCH(bool, fromSsl);
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QFETCH(int, detail);
    QFETCH(QString, lines);
    QFETCH(int, result);
    // The cast to the base class gives both branches of the conditional one common pointer type.
    CSocketLayer* layer =
        fromSsl ? static_cast<CSocketLayer*>(m_socket->m_pSslLayer) : m_socket->m_pProxyLayer;
    // The test is isNull(), so only a row with a default QByteArray() uses its number. The address
    // points into the local copy, which lives until the end of the function and so outlasts the
    // call.
    const std::intptr_t value =
        text.isNull() ? detail : reinterpret_cast<std::intptr_t>(text.constData());
    QCOMPARE(m_socket->OnLayerNotification(layer, kind, code, value), result);
    QCOMPARE(Box(), lines);
}

// A layer the socket does not own gets no status text, since the codes have a meaning only per
// layer, but its state changes are still logged. Without a member name to print, the line
// identifies it by its address as a decimal number.
void ClientSocketTest::foreignLayer()
{
    CForeignLayer other;
    QCOMPARE(m_socket->OnLayerNotification(&other, NOTIFY_LAYER_STATUS, 1, 0), 1);
    QCOMPARE(Box(), QString());
    QCOMPARE(m_socket->OnLayerNotification(&other, NOTIFY_STATE_CHANGE, 2, 1), 1);
    QCOMPARE(Box(), QStringLiteral("Layer Status: Layer @ %1 changed state from 1 to 2\r\n")
                        .arg(static_cast<long long>(reinterpret_cast<std::intptr_t>(&other))));
}

void ClientSocketTest::receiveErrorShowsFatalMessage()
{
    // The log has to exist before OnReceive runs, since the error is reported in a message box and
    // not in the status box, which must stay empty.
    MessageLog log;
    m_socket->OnReceive(win::WSAENETDOWN);
    QCOMPARE(log.texts,
             std::vector<QString>{QStringLiteral("Fatal error! Network subsystem failed!")});
    QCOMPARE(log.types, std::vector<unsigned>{win::MB_ICONERROR});
    QCOMPARE(Box(), QString());
}

void ClientSocketTest::unfillableCertificateIsRefused()
{
    // No session, so no peer certificate: the record cannot be filled and nothing is posted.
    QCOMPARE(m_socket->OnLayerNotification(m_socket->m_pSslLayer, NOTIFY_LAYER_STATUS,
                                           SSL_NOTIFY_VERIFY_CERT, 18),
             CERT_REPLY_REJECT);
    QCOMPARE(Box(), QString());
    WaitIdle(30);
}

void ClientSocketTest::trustedDigestsAreKeptOnce()
{
    // The two digests differ only in their third byte, 3 against 4, and the other bytes are equal,
    // so a comparison that stopped after two bytes would take the second for a duplicate and
    // refuse it.
    const unsigned char first[20] = {1, 2, 3};
    const unsigned char second[20] = {1, 2, 4};
    QVERIFY(!m_socket->AddTrustedDigest(nullptr));
    QVERIFY(m_socket->AddTrustedDigest(first));
    QVERIFY(!m_socket->AddTrustedDigest(first));
    QVERIFY(m_socket->AddTrustedDigest(second));
    // Four calls leave two entries: the null pointer and the repeated digest were refused. Byte 2
    // then tells which digest is which and shows that they are kept in the order they were added.
    QCOMPARE(m_digests.size(), std::size_t(2));
    QCOMPARE(m_digests[0][2], static_cast<unsigned char>(3));
    QCOMPARE(m_digests[1][2], static_cast<unsigned char>(4));
}

QTEST_MAIN(ClientSocketTest)
#include "tst_client_socket.moc"
