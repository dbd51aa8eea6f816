/*
 * Builds the exact text the client's status box should hold after an accepted TLS 1.3 run, and
 * asks the openssl tool for a certificate's fingerprint. The box is one list of expected lines
 * joined with CR LF, so a test can compare it as a single string. The shorter session text is cut
 * from that same string, so the two cannot drift apart. No state is kept between calls.
 */
#include "tests/client/support/TlsTrustSupport.h"

#include <QProcess>
#include <QStringList>

namespace clienttest {
// The box of a direct TLS 1.3 run to s_server whose certificate was accepted (asked about or
// not: a question adds no line) and whose greeting arrived.
QString AcceptedTlsBox()
{
    QStringList lines{SslState(0, 1),
                      "SSL_connect:before SSL initialization",
                      "SSL_connect:SSLv3/TLS write client hello",
                      SslState(1, 2),
                      "Connecting, please wait...",
                      SslState(2, 4),
                      "Status: Connected to server.",
                      "SSL_connect:SSLv3/TLS write client hello",
                      "SSL_connect:SSLv3/TLS read server hello",
                      "SSL_connect:TLSv1.3 read encrypted extensions",
                      "SSL_connect:SSLv3/TLS read server certificate",
                      "SSL_connect:TLSv1.3 read server certificate verify",
                      "SSL_connect:SSLv3/TLS read finished",
                      "SSL_connect:SSLv3/TLS write change cipher spec",
                      "SSL_connect:SSLv3/TLS write finished",
                      "Using TLSv1.3, cipher TLSv1.3: TLS_AES_256_GCM_SHA384, 2048 bit RSA",
                      "SSL connection established"};
    // Two rounds, because an OpenSSL server sends two session tickets after a TLS 1.3 handshake by
    // default.
    for (int ticket = 0; ticket < 2; ++ticket) {
        lines << "SSL_connect:SSL negotiation finished successfully"
              << "SSL_connect:SSL negotiation finished successfully"
              << "SSL_connect:SSLv3/TLS read server session ticket";
    }
    lines << "Server reply:"
          << "hello over tls"
          << "" << SslState(4, 0);
    QString box;
    for (const QString& line : lines)
        box += line + QStringLiteral("\r\n");
    return box;
}

// "AB:CD:..." as `openssl x509 -fingerprint -sha256` prints it.
std::string CertificateSha256Text(const std::string& certFile)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {"x509", "-noout", "-fingerprint", "-sha256", "-in",
                                              QString::fromStdString(certFile)});
    if (!openssl.waitForFinished(10000))
        return {};
    const QByteArray out = openssl.readAllStandardOutput().trimmed();
    // Keeps what follows the first '='. Without one, indexOf gives -1 and mid(0) returns the whole
    // output, so empty output stays empty.
    return out.mid(out.indexOf('=') + 1).toStdString();
}

QString AcceptedTlsSession()
{
    const QString box = AcceptedTlsBox();
    const QString session = QStringLiteral("SSL connection established\r\n");
    // Cuts behind the first match, with its CR LF included.
    return box.left(box.indexOf(session) + session.size());
}

}  // namespace clienttest
