// The certificate dialog on its own: every field in its place, the three summaries with the
// check box disabled or enabled, the clock's edges, and how each ending reads.
#include <QAbstractButton>
#include <QLabel>
#include <QLocale>
#include <QTest>
#include <QTimeZone>

#include <cstring>
#include <memory>

#include "client/CertificateDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"

using namespace clienttest;
using tavrel::CertificateData;
using tavrel::CertificateTime;

Q_DECLARE_METATYPE(CertificateTime)

namespace {

template <std::size_t N>
void Put(char (&field)[N], const char* text)
{
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

CertificateData SampleRecord()
{
    CertificateData data{};
    Put(data.issuer.organizationName, "Lab Peers AS");
    Put(data.issuer.commonName, "Lab Peers Test CA");
    Put(data.issuer.organizationalUnitName, "TLS Lab");
    Put(data.issuer.emailAddress, "ca@example.invalid");
    Put(data.issuer.countryName, "NO");
    Put(data.issuer.stateOrProvinceName, "Oslo");
    Put(data.issuer.localityName, "Oslo");
    Put(data.issuer.otherAttributes, "serialNumber=CA-1;");
    Put(data.subject.organizationName, "R&D <b>bold</b>");
    Put(data.subject.commonName, "localhost");
    Put(data.subject.countryName, "DE");
    Put(data.subject.localityName, "M\xc3\xbcnchen");
    Put(data.subject.otherAttributes, "serialNumber=LAB-0001;title=Test Server;");
    data.notBefore = {2020, 1, 1, 0, 0, 0};
    data.notAfter = {2090, 12, 31, 23, 59, 59};
    return data;
}

QDateTime Utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

}  // namespace

class CertificateDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void cleanup() { CCertificateDlg::SetClock({}); }

    void showsEveryField();
    void summary_data();
    void summary();
    void endings_data();
    void endings();
    void modalRunReturnsAccept();

private:
    afx::CWinApp m_app;
};

void CertificateDialogTest::showsEveryField()
{
    CCertificateDlg dlg;
    dlg.m_certificate = SampleRecord();
    QVERIFY(dlg.Create());
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Accept certificate?"));
    const struct {
        int id;
        const char* text;
    } expected[] = {
        {IDC_ISSUER_ORG, "Lab Peers AS"},
        {IDC_ISSUER_CN, "Lab Peers Test CA"},
        {IDC_ISSUER_UNIT, "TLS Lab"},
        {IDC_ISSUER_MAIL, "ca@example.invalid"},
        {IDC_ISSUER_COUNTRY, "NO"},
        {IDC_ISSUER_STATE, "Oslo"},
        {IDC_ISSUER_TOWN, "Oslo"},
        {IDC_ISSUER_OTHER, "serialNumber=CA-1;"},
        {IDC_SUBJECT_ORG, "R&D <b>bold</b>"},
        {IDC_SUBJECT_CN, "localhost"},
        {IDC_SUBJECT_UNIT, ""},
        {IDC_SUBJECT_MAIL, ""},
        {IDC_SUBJECT_COUNTRY, "DE"},
        {IDC_SUBJECT_STATE, ""},
        {IDC_SUBJECT_TOWN, "M\xc3\xbcnchen"},
        {IDC_SUBJECT_OTHER, "serialNumber=LAB-0001;title=Test Server;"},
    };
    for (const auto& row : expected)
        QCOMPARE(ItemText(dlg, row.id), QString::fromUtf8(row.text));
    // Certificate texts are shown as they are, never as markup.
    QCOMPARE(static_cast<QLabel*>(dlg.GetDlgItem(IDC_SUBJECT_ORG))->textFormat(), Qt::PlainText);
    const QString from = ItemText(dlg, IDC_VALID_FROM);
    QVERIFY2(from.endsWith(QStringLiteral(" GMT")), qPrintable(from));
    QCOMPARE(from,
             QLocale::system().toString(Utc(2020, 1, 1, 0, 0, 0), QLocale::ShortFormat) + " GMT");
    QCOMPARE(
        ItemText(dlg, IDC_VALID_UNTIL),
        QLocale::system().toString(Utc(2090, 12, 31, 23, 59, 59), QLocale::ShortFormat) + " GMT");
    QCOMPARE(dlg.m_bAlwaysTrust, 0);
    auto* trust = qobject_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_ALWAYS_TRUST));
    QVERIFY(!trust->isChecked());
    QCOMPARE(dlg.focusWidget(), static_cast<QWidget*>(trust));
}

void CertificateDialogTest::summary_data()
{
    QTest::addColumn<CertificateTime>("notBefore");
    QTest::addColumn<CertificateTime>("notAfter");
    QTest::addColumn<QDateTime>("now");  // invalid: the real clock
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("trustable");

    const QString valid = QStringLiteral("The certificate seems to be valid.");
    const QString expired = QStringLiteral("Warning! The certificate has expired.");
    const QString notYet = QStringLiteral("Warning! The certificate is not yet valid.");
    QTest::newRow("valid now") << CertificateTime{2020, 1, 1, 0, 0, 0}
                               << CertificateTime{2090, 1, 1, 0, 0, 0} << QDateTime() << valid
                               << true;
    QTest::newRow("expired") << CertificateTime{2020, 1, 1, 0, 0, 0}
                             << CertificateTime{2021, 1, 1, 0, 0, 0} << QDateTime() << expired
                             << false;
    QTest::newRow("not yet valid")
        << CertificateTime{2080, 1, 1, 0, 0, 0} << CertificateTime{2081, 1, 1, 0, 0, 0}
        << QDateTime() << notYet << false;
    QTest::newRow("not yet valid wins over expired")
        << CertificateTime{2080, 1, 1, 0, 0, 0} << CertificateTime{2001, 1, 1, 0, 0, 0}
        << QDateTime() << notYet << false;
    const CertificateTime start{2030, 6, 1, 12, 0, 0};
    const CertificateTime end{2031, 6, 1, 12, 0, 0};
    QTest::newRow("equal to notBefore is valid")
        << start << end << Utc(2030, 6, 1, 12, 0, 0) << valid << true;
    QTest::newRow("one second before notBefore")
        << start << end << Utc(2030, 6, 1, 11, 59, 59) << notYet << false;
    QTest::newRow("equal to notAfter is valid")
        << start << end << Utc(2031, 6, 1, 12, 0, 0) << valid << true;
    QTest::newRow("one second after notAfter")
        << start << end << Utc(2031, 6, 1, 12, 0, 1) << expired << false;
    // 12:30 at UTC+1 is 11:30 UTC: before the start, whatever the wall clock reads.
    QTest::newRow("compared in UTC, not local time")
        << start << end << QDateTime(QDate(2030, 6, 1), QTime(12, 30, 0), QTimeZone(3600)) << notYet
        << false;
    QTest::newRow("impossible start date")
        << CertificateTime{2020, 2, 31, 0, 0, 0} << CertificateTime{2090, 1, 1, 0, 0, 0}
        << QDateTime() << notYet << false;
    QTest::newRow("impossible end time")
        << CertificateTime{2020, 1, 1, 0, 0, 0} << CertificateTime{2090, 1, 1, 25, 0, 0}
        << QDateTime() << expired << false;
}

void CertificateDialogTest::summary()
{
    QFETCH(CertificateTime, notBefore);
    QFETCH(CertificateTime, notAfter);
    QFETCH(QDateTime, now);
    QFETCH(QString, summary);
    QFETCH(bool, trustable);
    if (now.isValid())
        CCertificateDlg::SetClock([now] { return now; });
    CCertificateDlg dlg;
    dlg.m_certificate = SampleRecord();
    dlg.m_certificate.notBefore = notBefore;
    dlg.m_certificate.notAfter = notAfter;
    QVERIFY(dlg.Create());
    QCOMPARE(ItemText(dlg, IDC_SUMMARY), summary);
    QCOMPARE(ItemEnabled(dlg, IDC_ALWAYS_TRUST), trustable);
    QCOMPARE(dlg.m_ctlAlwaysTrust.IsWindowEnabled() != 0, trustable);
    if (!CCertificateDlg::ToDateTime(notBefore).isValid()) {
        QCOMPARE(ItemText(dlg, IDC_VALID_FROM), QStringLiteral("Invalid date"));
    }
}

void CertificateDialogTest::endings_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("alwaysTrust");
    QTest::newRow("accept") << "accept" << false << int(win::IDOK) << 0;
    QTest::newRow("accept ticked") << "accept" << true << int(win::IDOK) << 1;
    QTest::newRow("reject ticked") << "reject" << true << int(win::IDCANCEL) << 0;
    QTest::newRow("escape") << "escape" << true << int(win::IDCANCEL) << 0;
    QTest::newRow("close button") << "close" << true << int(win::IDCANCEL) << 0;
}

void CertificateDialogTest::endings()
{
    QFETCH(QString, how);
    QFETCH(bool, tick);
    QFETCH(int, result);
    QFETCH(int, alwaysTrust);
    CCertificateDlg dlg;
    dlg.m_certificate = SampleRecord();
    QVERIFY(dlg.Create());
    if (tick)
        QTest::keyClick(dlg.GetDlgItem(IDC_ALWAYS_TRUST), Qt::Key_Space);
    QCOMPARE(qobject_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_ALWAYS_TRUST))->isChecked(), tick);
    if (how == "accept")
        Click(dlg, win::IDOK);
    if (how == "reject")
        Click(dlg, win::IDCANCEL);
    if (how == "escape")
        QTest::keyClick(&dlg, Qt::Key_Escape);
    if (how == "close")
        dlg.close();
    QVERIFY(dlg.IsEnded());
    QCOMPARE(dlg.GetModalResult(), result);
    QCOMPARE(dlg.m_bAlwaysTrust, alwaysTrust);
}

void CertificateDialogTest::modalRunReturnsAccept()
{
    CCertificateDlg dlg;
    dlg.m_certificate = SampleRecord();
    ModalScript script;
    script.Then([](QWidget* widget) {
        auto* shown = dynamic_cast<CCertificateDlg*>(widget);
        QVERIFY(shown);
        QCOMPARE(ItemText(*shown, IDC_SUBJECT_CN), QStringLiteral("localhost"));
        SetCheck(*shown, IDC_ALWAYS_TRUST, true);
        Click(*shown, win::IDOK);
    });
    QCOMPARE(dlg.DoModal(), int(win::IDOK));
    QCOMPARE(dlg.m_bAlwaysTrust, 1);
    QCOMPARE(script.Handled(), 1);
}

QTEST_MAIN(CertificateDialogTest)
#include "tst_certificate_dialog.moc"
