/*
 * Shows one certificate record and takes the answer. The creator sets the public fields before the
 * dialog runs, because OnInitDialog writes them to the controls once and nothing refreshes them
 * later. Names and validity are filled first, then the dates are compared with the clock to pick
 * the summary, and last come the verification facts, which may remove the warning row and shrink
 * the dialog. The clock is shared by all instances, so replacing it affects every dialog until it
 * is put back.
 */
#include "client/CertificateDlg.h"

#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <utility>

#include "client/CertificateFacts.h"
#include "client/Resource.h"
#include "client/StatusText.h"

namespace {

// A function-local static is built on first use, so SetClock works at any point of start-up. It
// starts empty, which Now() takes as the system clock.
CCertificateDlg::Clock& CurrentClock()
{
    static CCertificateDlg::Clock clock;
    return clock;
}

QDateTime Now()
{
    // With the milliseconds cut, a certificate ending at 12:00:00 still counts as valid at
    // 12:00:00.400, since now becomes 12:00:00.000 and notAfter < now is false.
    QDateTime now = CurrentClock() ? CurrentClock()() : QDateTime::currentDateTimeUtc();
    // Certificate times have whole seconds; equal to the second counts as valid.
    return now.addMSecs(-now.time().msec());
}

// Names come from the server's certificate: a zero byte or a control inside one is shown.
template <std::size_t N>
afx::CString FieldText(const char (&field)[N])
{
    // N is deduced from the array, so the length always matches the field; a plain pointer would
    // not compile.
    return VisiblePeerText(TextFromField(field, N));
}

}  // namespace

CCertificateDlg::CCertificateDlg(QWidget* parent)
    : afx::CDialog(IDD_CERTIFICATE, parent), m_certificate{}, m_bAlwaysTrust(0), m_bChanged(false)
{
}

CCertificateDlg::Clock CCertificateDlg::SetClock(Clock clock)
{
    // Handing back the old clock lets a caller restore it with a second SetClock.
    return std::exchange(CurrentClock(), std::move(clock));
}

QDateTime CCertificateDlg::ToDateTime(const tavrel::CertificateTime& time)
{
    // QDate and QTime do not carry over: 30 February or second 60 makes an invalid value, and
    // either one makes the whole result invalid.
    const QDate date(time.year, time.month, time.day);
    const QTime clock(time.hour, time.minute, time.second);
    if (!date.isValid() || !clock.isValid())
        return QDateTime();
    return QDateTime(date, clock, QTimeZone::utc());
}

afx::CString CCertificateDlg::FormatValidity(const tavrel::CertificateTime& time)
{
    const QDateTime when = ToDateTime(time);
    if (!when.isValid())
        return QStringLiteral("Invalid date");
    // ToDateTime yields UTC and nothing converts it to local time, so the fixed suffix is right in
    // any time zone.
    return QLocale::system().toString(when, QLocale::ShortFormat) + QStringLiteral(" GMT");
}

void CCertificateDlg::DoDataExchange(afx::CDataExchange* pDX)
{
    afx::CDialog::DoDataExchange(pDX);
    // ChooseSummary disables the check box through this member, so the exchange has to bind it
    // first.
    afx::DDX_Control(pDX, IDC_ALWAYS_TRUST, m_ctlAlwaysTrust);
    afx::DDX_Check(pDX, IDC_ALWAYS_TRUST, m_bAlwaysTrust);
}

afx::BOOL CCertificateDlg::OnInitDialog()
{
    afx::CDialog::OnInitDialog();
    FillNames();
    FillValidity();
    ChooseSummary();
    FillVerification();
    return afx::TRUE;
}

void CCertificateDlg::SetItemText(int id, const afx::CString& text)
{
    afx::WriteWidgetText(GetDlgItem(id), text);
}

void CCertificateDlg::FillNames()
{
    struct Row {
        int issuerId;
        int subjectId;
        // Pointing to a member lets one row serve both issuer and subject. The type fixes the
        // size, so only fields of exactly 256 chars fit the table.
        char (tavrel::CertificateNameFields::*field)[256];
    };
    static constexpr Row kRows[] = {
        {IDC_ISSUER_ORG, IDC_SUBJECT_ORG, &tavrel::CertificateNameFields::organizationName},
        {IDC_ISSUER_CN, IDC_SUBJECT_CN, &tavrel::CertificateNameFields::commonName},
        {IDC_ISSUER_UNIT, IDC_SUBJECT_UNIT, &tavrel::CertificateNameFields::organizationalUnitName},
        {IDC_ISSUER_MAIL, IDC_SUBJECT_MAIL, &tavrel::CertificateNameFields::emailAddress},
        {IDC_ISSUER_COUNTRY, IDC_SUBJECT_COUNTRY, &tavrel::CertificateNameFields::countryName},
        {IDC_ISSUER_STATE, IDC_SUBJECT_STATE, &tavrel::CertificateNameFields::stateOrProvinceName},
        {IDC_ISSUER_TOWN, IDC_SUBJECT_TOWN, &tavrel::CertificateNameFields::localityName},
    };
    for (const Row& row : kRows)
        SetItemText(row.issuerId, FieldText(m_certificate.issuer.*row.field));
    SetItemText(IDC_ISSUER_OTHER, FieldText(m_certificate.issuer.otherAttributes));
    for (const Row& row : kRows)
        SetItemText(row.subjectId, FieldText(m_certificate.subject.*row.field));
    SetItemText(IDC_SUBJECT_OTHER, FieldText(m_certificate.subject.otherAttributes));
}

void CCertificateDlg::FillValidity()
{
    SetItemText(IDC_VALID_FROM, FormatValidity(m_certificate.notBefore));
    SetItemText(IDC_VALID_UNTIL, FormatValidity(m_certificate.notAfter));
}

void CCertificateDlg::ChooseSummary()
{
    const QDateTime now = Now();
    const QDateTime notBefore = ToDateTime(m_certificate.notBefore);
    const QDateTime notAfter = ToDateTime(m_certificate.notAfter);
    // The start date is tested first, so a certificate that fails both tests is reported as not
    // yet valid. The isValid() checks come before the comparisons so that an invalid date is never
    // compared.
    int summary = IDS_CERT_SEEMS_VALID;
    // A validity time that is no date at all cannot show the certificate to be valid.
    if (!notBefore.isValid() || notBefore > now) {
        summary = IDS_CERT_NOT_YET_VALID;
    } else if (!notAfter.isValid() || notAfter < now) {
        summary = IDS_CERT_EXPIRED;
    }
    // Outside its validity the certificate can still be accepted with OK, but the user can no
    // longer tick the box.
    if (summary != IDS_CERT_SEEMS_VALID)
        m_ctlAlwaysTrust.EnableWindow(afx::FALSE);
    SetItemText(IDC_SUMMARY, afx::LoadResString(summary));
}

afx::CString CCertificateDlg::ChangedWarning(const afx::CString& server)
{
    return QStringLiteral(
               "Warning! The certificate of %1 has changed: it is not the one you chose to always "
               "trust. The server may have a new certificate, or someone may be intercepting the "
               "connection.")
        .arg(server);
}

void CCertificateDlg::FillVerification()
{
    const afx::CString names = SubjectAltNamesText(m_certificate);
    SetItemText(IDC_CERT_NAMES, names);
    if (QWidget* row = GetDlgItem(IDC_CERT_NAMES))
        row->setToolTip(names);  // a long list does not fit its row
    SetItemText(IDC_CERT_REASON, VerifyReasonText(m_certificate));
    SetItemText(IDC_CERT_SHA256, GroupedSha256(m_certificate));
    if (m_bChanged) {
        SetItemText(IDC_CERT_CHANGED, ChangedWarning(m_strServer));
    } else {
        DropWarningRow();
    }
}

void CCertificateDlg::DropWarningRow()
{
    QWidget* row = GetDlgItem(IDC_CERT_CHANGED);
    // Without the hidden test a second call would shrink the dialog again. isHidden() is used
    // because isVisible() is also false for a shown row while the dialog itself is not yet on
    // screen.
    if (!row || row->isHidden())
        return;
    // What stands below the row moves up into its place.
    const QRect place = row->geometry();
    // If nothing stands below the row, the dialog's own height is the limit, and the dialog then
    // ends where the row began.
    int next = height();
    const QList<QWidget*> controls = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (const QWidget* control : controls) {
        if (control->geometry().top() > place.bottom())
            next = std::min(next, control->geometry().top());
    }
    // A row at top 200 with height 40 has bottom 239; if the next control starts at 250, dy is 50,
    // so the gap under the row goes too. The distance is measured before anything moves, as moving
    // changes the tops being compared.
    const int dy = next - place.top();
    for (QWidget* control : controls) {
        if (control->geometry().top() > place.bottom())
            control->move(control->x(), control->y() - dy);
    }
    row->hide();
    setFixedSize(width(), height() - dy);
}
