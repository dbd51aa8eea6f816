// A real server whose certificate names try to pass for others: a zero byte inside the common
// name ("good.test\0.evil.test"), CR LF inside the organization, a right-to-left override in the
// unit. The certificate dialog shows every one of them written out, from the SSL layer's record.
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "client/CertificateDlg.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/peers/TlsPeers.h"

using namespace clienttest;
using namespace tavrel::test;

namespace {

// One deleter for both OpenSSL types; the overload is picked by the pointer, so each unique_ptr
// calls the matching free function.
struct Freer {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The length is passed explicitly, so a zero byte inside the value does not end it. -1 appends the
// entry and 0 gives it a set of its own.
bool AddEntry(X509_NAME* name, int nid, const std::string& value)
{
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

// Writes the certificate if there is one, otherwise the key, without encryption, so the server can
// load it without a passphrase.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    const bool written =
        cert ? PEM_write_X509(file, cert) == 1
             : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that the file is closed even after a failed write, and an error while
    // flushing counts as failure.
    return std::fclose(file) == 0 && written;
}

// A self-signed P-256 certificate with the hostile names, valid from yesterday for a month.
bool MakeHostileCertificate(const std::string& certPath, const std::string& keyPath)
{
    std::unique_ptr<EVP_PKEY, Freer> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, Freer> cert(X509_new());
    if (!key || !cert)
        return false;
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
    // This pointer belongs to the certificate: entries added through it change the subject in
    // place, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The 20 is needed: 9 bytes, the zero byte and 10 more. Without it the string would stop at
    // "good.test".
    if (!AddEntry(name, NID_commonName, std::string("good.test\0.evil.test", 20)) ||
        !AddEntry(name, NID_organizationName, "Evil\r\nCorp") ||
        !AddEntry(name, NID_organizationalUnitName, "\xe2\x80\xaemoc.live")) {
        return false;
    }
    // The name is copied, so this has to follow the last AddEntry for the issuer to equal the
    // subject.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, hence the > 0.
    return X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
           WritePem(certPath, cert.get(), nullptr) && WritePem(keyPath, nullptr, key.get());
}

}  // namespace

class CertificateNamesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void hostileNamesAreWrittenOut();

private:
    afx::CWinApp m_app;
};

void CertificateNamesTest::hostileNamesAreWrittenOut()
{
    if (FindProgram("openssl").empty())
        QSKIP("openssl is not installed");
    // Declared before the server, so it is destroyed after it and the files last as long as the
    // server runs.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string certPath = dir.filePath(QStringLiteral("hostile.pem")).toStdString();
    const std::string keyPath = dir.filePath(QStringLiteral("hostile.key")).toStdString();
    QVERIFY(MakeHostileCertificate(certPath, keyPath));
    TlsServer server;
    // s_server takes the last -cert and -key it is given: the hostile ones.
    QVERIFY2(
        server.Start({.cert = CertKind::Ec, .extraArgs = {"-cert", certPath, "-key", keyPath}}),
        server.Error().c_str());

    QVERIFY(FreshUserConfig());
    CDemoDlg dlg;
    m_app.m_pMainWnd = &dlg;
    QVERIFY(dlg.Create());
    QString commonName, organization, unit, issuerName;
    ModalScript script;
    // Copies the texts out while the certificate dialog is open and then rejects; they are
    // compared after it has closed.
    script.Then([&](QWidget* widget) {
        auto* certificate = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY2(certificate, "the certificate dialog did not open");
        commonName = ItemText(*certificate, IDC_SUBJECT_CN);
        organization = ItemText(*certificate, IDC_SUBJECT_ORG);
        unit = ItemText(*certificate, IDC_SUBJECT_UNIT);
        issuerName = ItemText(*certificate, IDC_ISSUER_CN);
        Click(*certificate, win::IDCANCEL);
    });
    SetText(dlg, IDC_HOST, QStringLiteral("127.0.0.1"));
    SetText(dlg, IDC_PORT, QString::number(server.Port()));
    SetCheck(dlg, IDC_USE_SSL, true);
    Click(dlg, win::IDOK);
    QVERIFY2(WaitFor([&] { return StatusLines(dlg).contains("Could not verify SSL certificate"); }),
             qPrintable(StatusText(dlg)));
    WaitIdle();
    QCOMPARE(script.Handled(), 1);
    QCOMPARE(commonName, QStringLiteral(R"(good.test\x00.evil.test)"));
    // Self-signed, so the issuer row must be escaped the same way as the subject row.
    QCOMPARE(issuerName, commonName);
    QCOMPARE(organization, QStringLiteral(R"(Evil\x0d\x0aCorp)"));
    QCOMPARE(unit, QStringLiteral(R"(\u202emoc.live)"));
    // The pointer refers to a local dialog, while m_app lives on after this function.
    m_app.m_pMainWnd = nullptr;
}

QTEST_MAIN(CertificateNamesTest)
#include "tst_certificate_names.moc"
