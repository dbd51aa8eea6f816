// The certificate dialog on its own: every field in its place, the three summaries with the
// check box disabled or enabled, the clock's edges, and how each ending reads.
#include <QAbstractButton>
#include <QLabel>
#include <QLocale>
#include <QTest>
#include <QTimeZone>

#include <QFontInfo>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "client/CertificateDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"

using namespace clienttest;
using tavrel::CertificateData;
using tavrel::CertificateTime;

// QTest carries column values in a QVariant, so the type must be registered before the summary
// rows can hold it.
Q_DECLARE_METATYPE(CertificateTime)

namespace {

// Copies at most N - 1 characters and ends the field itself, since strncpy writes no terminator
// when the text fills the space. N comes from the array's type, so a plain pointer will not
// compile here.
template <std::size_t N>
void Put(char (&field)[N], const char* text)
{
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

// The record starts zeroed, so the fields not set here, such as the subject's unit, mail and
// state, read as empty. showsEveryField relies on that.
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

// Appends a name, with the count serving as the next free index. memcpy is used instead of Put
// because a name may hold a zero byte, where strncpy would stop; length tells how far the name
// goes. The copy leaves the last byte of value alone, which is zero in a zeroed record.
void AddName(CertificateData& data, int type, const std::string& value)
{
    tavrel::CertificateAltName& name = data.subjectAltNames[data.subjectAltNameCount++];
    name.type = type;
    name.length = static_cast<std::int32_t>(value.size());
    std::memcpy(name.value, value.data(), std::min(value.size(), sizeof name.value - 1));
}

// The sample with what OpenSSL adds for a self-signed certificate: its SHA-256 fingerprint
// (bytes 0x00..0x1f here), its names, and the verification result.
CertificateData VerifiedRecord()
{
    CertificateData data = SampleRecord();
    // The cast keeps the low byte: i = 1 gives 17 / 2 = 8 (08), i = 30 gives 255 (FF), and i = 31
    // gives 263, which wraps to 7 (07). rowsBelowTheSummary spells out all 32 values and has to
    // change along with this formula.
    for (int i = 0; i < 32; ++i)
        data.sha256Fingerprint[i] = static_cast<unsigned char>(i * 0x11 / 2);
    AddName(data, tavrel::CERT_ALT_NAME_DNS, "localhost");
    AddName(data, tavrel::CERT_ALT_NAME_IP, "127.0.0.1");
    data.verifyResult = 18;
    Put(data.verifyResultText, "self-signed certificate");
    return data;
}

// Marked as UTC, so the expected texts and clock values do not depend on the machine's time zone.
QDateTime Utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

}  // namespace

// Each test fills the dialog's public members first, then creates it and reads the controls back
// by id. A slot ending in _data supplies the rows for the slot it is named after.
class CertificateDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    // Runs after every test and every data row, failed ones included, so a clock set by summary
    // cannot reach the next one.
    void cleanup() { CCertificateDlg::SetClock({}); }

    void showsEveryField();
    void summary_data();
    void summary();
    void endings_data();
    void endings();
    void modalRunReturnsAccept();
    void rowsBelowTheSummary();
    void rowsKeepThePartsLayoutAbove_data();
    void rowsKeepThePartsLayoutAbove();
    void issuedFor_data();
    void issuedFor();
    void changedCertificateWarns();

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
    // The expected text is made with the system locale's short format, because the order and
    // separators of a date differ between machines.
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

// Each row gives a validity period, the clock to judge it by, and the outcome: the summary text
// and whether the check box is enabled. Only the valid text goes with an enabled box.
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
    // An empty QDateTime is invalid and selects the real clock, so this row holds until the end of
    // 2089.
    QTest::newRow("valid now") << CertificateTime{2020, 1, 1, 0, 0, 0}
                               << CertificateTime{2090, 1, 1, 0, 0, 0} << QDateTime() << valid
                               << true;
    QTest::newRow("expired") << CertificateTime{2020, 1, 1, 0, 0, 0}
                             << CertificateTime{2021, 1, 1, 0, 0, 0} << QDateTime() << expired
                             << false;
    QTest::newRow("not yet valid")
        << CertificateTime{2080, 1, 1, 0, 0, 0} << CertificateTime{2081, 1, 1, 0, 0, 0}
        << QDateTime() << notYet << false;
    // Both dates are wrong here, with a start in 2080 and an end in 2001. The start is judged
    // first, which decides the text.
    QTest::newRow("not yet valid wins over expired")
        << CertificateTime{2080, 1, 1, 0, 0, 0} << CertificateTime{2001, 1, 1, 0, 0, 0}
        << QDateTime() << notYet << false;
    // The period for the edge rows, with both ends included: 12:00:00 is valid on either date,
    // while 11:59:59 on the first and 12:00:01 on the last are not.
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
    // 31 February does not exist, so there is no start time to compare with. The certificate then
    // counts as not yet valid, never as valid.
    QTest::newRow("impossible start date")
        << CertificateTime{2020, 2, 31, 0, 0, 0} << CertificateTime{2090, 1, 1, 0, 0, 0}
        << QDateTime() << notYet << false;
    // Hour 25 does the same to the end, which reads as expired.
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
    // An invalid now leaves the real clock in place. The lambda holds its own copy, because the
    // clock stays set until cleanup, when this function's locals are gone.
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
    // Reached by the row with 31 February alone, the one start that cannot be turned into a time.
    if (!CCertificateDlg::ToDateTime(notBefore).isValid()) {
        QCOMPARE(ItemText(dlg, IDC_VALID_FROM), QStringLiteral("Invalid date"));
    }
}

// tick says whether the box is checked before the end, alwaysTrust what the dialog reports
// afterwards. They differ in the three rows that end without acceptance.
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
    // The dialog was opened with Create, so its result is read here instead of being returned by
    // DoModal.
    QVERIFY(dlg.IsEnded());
    QCOMPARE(dlg.GetModalResult(), result);
    QCOMPARE(dlg.m_bAlwaysTrust, alwaysTrust);
}

void CertificateDialogTest::modalRunReturnsAccept()
{
    CCertificateDlg dlg;
    dlg.m_certificate = SampleRecord();
    ModalScript script;
    // The handler is queued before DoModal, which does not return until the dialog has ended. A
    // QVERIFY or QCOMPARE that fails in it leaves the lambda, not the test function.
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

void CertificateDialogTest::rowsBelowTheSummary()
{
    CCertificateDlg dlg;
    dlg.m_certificate = VerifiedRecord();
    dlg.m_strServer = QStringLiteral("127.0.0.1:4433");
    QVERIFY(dlg.Create());
    QCOMPARE(ItemText(dlg, IDC_CERT_NAMES), QStringLiteral("DNS:localhost, IP:127.0.0.1"));
    QCOMPARE(ItemText(dlg, IDC_CERT_REASON), QStringLiteral("self-signed certificate (18)"));
    // 32 pairs, 16 to a line.
    QCOMPARE(ItemText(dlg, IDC_CERT_SHA256),
             QStringLiteral("00:08:11:19:22:2A:33:3B:44:4C:55:5D:66:6E:77:7F\n"
                            "88:90:99:A1:AA:B2:BB:C3:CC:D4:DD:E5:EE:F6:FF:07"));
    // Not changed: no warning row.
    QVERIFY(dlg.GetDlgItem(IDC_CERT_CHANGED)->isHidden());
    auto* fingerprint = qobject_cast<QLabel*>(dlg.GetDlgItem(IDC_CERT_SHA256));
    QVERIFY(fingerprint);
    // QFontInfo reports the font really in use, where QFont would repeat the one asked for. Fixed
    // pitch keeps the two lines of pairs aligned.
    QVERIFY(QFontInfo(fingerprint->font()).fixedPitch());
    QVERIFY(fingerprint->textInteractionFlags() & Qt::TextSelectableByMouse);
    QCOMPARE(fingerprint->textFormat(), Qt::PlainText);
    for (int id : {IDC_CERT_NAMES, IDC_CERT_REASON}) {
        auto* row = qobject_cast<QLabel*>(dlg.GetDlgItem(id));
        QVERIFY(row->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(row->textFormat(), Qt::PlainText);
    }
    // Still only the check box and the two buttons take the focus.
    QCOMPARE(fingerprint->focusPolicy(), Qt::NoFocus);
}

void CertificateDialogTest::rowsKeepThePartsLayoutAbove_data()
{
    QTest::addColumn<bool>("changed");
    QTest::newRow("with the warning") << true;
    QTest::newRow("without it") << false;
}

void CertificateDialogTest::rowsKeepThePartsLayoutAbove()
{
    QFETCH(bool, changed);
    CCertificateDlg dlg;
    dlg.m_certificate = VerifiedRecord();
    dlg.m_bChanged = changed;
    QVERIFY(dlg.Create());
    const afx::DialogBaseUnits& units = dlg.GetBaseUnits();
    // Turns dialog units into pixels with this dialog's own base units, so the template's numbers
    // can be used below whatever the font.
    const auto at = [&](int x, int y, int cx, int cy) {
        return afx::MapDialogRect(units, x, y, cx, cy);
    };
    // The fields as the template places them.
    QCOMPARE(dlg.GetDlgItem(IDC_ISSUER_ORG)->geometry(), at(97, 17, 88, 8));
    QCOMPARE(dlg.GetDlgItem(IDC_SUBJECT_OTHER)->geometry(), at(97, 133, 237, 8));
    QCOMPARE(dlg.GetDlgItem(IDC_VALID_UNTIL)->geometry(), at(97, 172, 237, 8));
    QCOMPARE(dlg.GetDlgItem(IDC_SUMMARY)->geometry(), at(97, 194, 237, 17));
    // The new rows below the summary, in order, the question and the buttons below them, and
    // those keep their arrangement among themselves.
    const int summaryBottom = dlg.GetDlgItem(IDC_SUMMARY)->geometry().bottom();
    int last = summaryBottom;
    std::vector<int> rows{IDC_CERT_NAMES, IDC_CERT_REASON, IDC_CERT_SHA256};
    // A hidden warning is left out of the order, since the question then stands in its place.
    if (changed)
        rows.push_back(IDC_CERT_CHANGED);
    QCOMPARE(dlg.GetDlgItem(IDC_CERT_CHANGED)->isHidden(), !changed);
    for (int id : rows) {
        const QRect row = dlg.GetDlgItem(id)->geometry();
        // QRect::bottom() is the last pixel row inside the rectangle, so this allows rows to touch
        // but not to overlap.
        QVERIFY2(row.top() > last, qPrintable(QString::number(id)));
        last = row.bottom();
    }
    const QRect trust = dlg.GetDlgItem(IDC_ALWAYS_TRUST)->geometry();
    const QRect reject = dlg.GetDlgItem(win::IDCANCEL)->geometry();
    const QRect accept = dlg.GetDlgItem(win::IDOK)->geometry();
    QVERIFY(trust.top() > last);
    // Without the warning the question takes the warning's place, and the dialog is shorter by
    // as much; the question keeps its distance to the check box.
    QLabel* question = nullptr;
    // The question is looked up by its text among the labels, so a change of wording ends the test
    // at the QVERIFY below.
    for (QLabel* label : dlg.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Do you want to trust this certificate?"))
            question = label;
    }
    QVERIFY(question);
    // A hidden widget keeps its geometry, so this is also valid without the warning and then marks
    // where the question has to start.
    const QRect warning = dlg.GetDlgItem(IDC_CERT_CHANGED)->geometry();
    const int kept = at(0, 0, 350, 346).height();
    if (changed) {
        QVERIFY(question->geometry().top() > warning.bottom());
        QCOMPARE(dlg.height(), kept);
    } else {
        QCOMPARE(question->geometry().top(), warning.top());
        // The dialog loses 283 - 256 = 27 units. Both positions are mapped before subtracting,
        // because 27 mapped alone could round to another pixel count.
        QCOMPARE(dlg.height(), kept - (at(0, 283, 0, 0).top() - at(0, 256, 0, 0).top()));
    }
    // Distances are compared, not positions, since the whole group moves with the warning. The
    // check box stands 239 - 211 = 28 units below the question, at the same left edge.
    QCOMPARE(trust.topLeft() - question->geometry().topLeft(),
             at(35, 239, 99, 10).topLeft() - at(35, 211, 114, 8).topLeft());
    QCOMPARE(reject.topLeft() - trust.topLeft(),
             at(110, 253, 50, 14).topLeft() - at(35, 239, 99, 10).topLeft());
    QCOMPARE(accept.topLeft() - reject.topLeft(),
             at(190, 253, 50, 14).topLeft() - at(110, 253, 50, 14).topLeft());
    QVERIFY(accept.bottom() < dlg.height());
}

void CertificateDialogTest::issuedFor_data()
{
    QTest::addColumn<QStringList>("names");  // "DNS:..." / "IP:..." / "email:..." / "URI:..."
    QTest::addColumn<int>("omitted");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << QStringList{} << 0 << "none";
    QTest::newRow("one name") << QStringList{"DNS:example.test"} << 0 << "DNS:example.test";
    QTest::newRow("every kind") << QStringList{"DNS:a.test", "IP:::1", "email:ca@a.test",
                                               "URI:https://a.test/"}
                                << 0 << "DNS:a.test, IP:::1, email:ca@a.test, URI:https://a.test/";
    QTest::newRow("more than the record holds")
        << QStringList{"DNS:a.test"} << 3 << "DNS:a.test and 3 more";
    // With no name stored, the count gets a wording of its own; "none" would be untrue here.
    QTest::newRow("only other kinds") << QStringList{} << 2 << "2 entries of other kinds";
    // A name from the certificate cannot pass for more of the dialog's text.
    QTest::newRow("a zero byte inside")
        << QStringList{QStringLiteral("DNS:good.test") + QChar(0) + ".evil.test"} << 0
        << "DNS:good.test\\x00.evil.test";
    // Left as it is, the CR LF would start a new line that reads like a second entry, IP:10.0.0.1.
    // Written out, it stays inside the first name.
    QTest::newRow("a line break inside")
        << QStringList{"DNS:a.test\r\nIP:10.0.0.1"} << 0 << "DNS:a.test\\x0d\\x0aIP:10.0.0.1";
}

void CertificateDialogTest::issuedFor()
{
    QFETCH(QStringList, names);
    QFETCH(int, omitted);
    QFETCH(QString, shown);
    CCertificateDlg dlg;
    dlg.m_certificate = SampleRecord();
    for (const QString& name : names) {
        // The first colon alone separates kind and value: "IP:::1" gives "IP" and "::1", and a URI
        // keeps the colon after its scheme.
        const qsizetype colon = name.indexOf(QLatin1Char(':'));
        const QString kind = name.left(colon);
        const int type = kind == "DNS"     ? tavrel::CERT_ALT_NAME_DNS
                         : kind == "IP"    ? tavrel::CERT_ALT_NAME_IP
                         : kind == "email" ? tavrel::CERT_ALT_NAME_EMAIL
                                           : tavrel::CERT_ALT_NAME_URI;
        const QByteArray value = name.mid(colon + 1).toUtf8();
        // Built from pointer and size. From the pointer alone, the name with the zero byte would
        // end after "good.test", 9 bytes instead of 20.
        AddName(dlg.m_certificate, type, std::string(value.constData(), value.size()));
    }
    dlg.m_certificate.subjectAltNamesOmitted = omitted;
    QVERIFY(dlg.Create());
    QCOMPARE(ItemText(dlg, IDC_CERT_NAMES), shown);
}

void CertificateDialogTest::changedCertificateWarns()
{
    CCertificateDlg dlg;
    dlg.m_certificate = VerifiedRecord();
    dlg.m_strServer = QStringLiteral("[::1]:4433");
    dlg.m_bChanged = true;
    QVERIFY(dlg.Create());
    const QString warning = ItemText(dlg, IDC_CERT_CHANGED);
    // Compared with the dialog's own text function first, then with a literal beginning, so a
    // mistake in that function cannot pass unnoticed.
    QCOMPARE(warning, CCertificateDlg::ChangedWarning(QStringLiteral("[::1]:4433")));
    QVERIFY(
        warning.startsWith(QStringLiteral("Warning! The certificate of [::1]:4433 has changed")));
    // The Part's texts stay as they are.
    QCOMPARE(ItemText(dlg, IDC_SUMMARY), QStringLiteral("The certificate seems to be valid."));
    // The warning does not disable the check box; a changed certificate within its dates can still
    // be trusted.
    QVERIFY(ItemEnabled(dlg, IDC_ALWAYS_TRUST));
}

// Supplies main and the application object. The .moc include follows because a class with Q_OBJECT
// defined in a source file needs its generated code in the same file.
QTEST_MAIN(CertificateDialogTest)
#include "tst_certificate_dialog.moc"
