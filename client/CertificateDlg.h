// CCertificateDlg: asks whether to trust a server certificate that failed verification. Shows
// issuer, subject, validity and a summary, and below them the names the certificate was issued
// for, why verification failed, its SHA-256 fingerprint and, when another certificate was
// remembered for the server, a warning that it has changed. Accept is the OK command, every
// other ending rejects.
#pragma once

#include <QDateTime>

#include <functional>

#include "client/afx/AfxDialog.h"
#include "ssl/CertificateData.h"

class CCertificateDlg : public afx::CDialog {
public:
    explicit CCertificateDlg(QWidget* parent = nullptr);

    // The current time the validity is compared with (UTC); replaceable for tests. Returns the
    // previous clock; an empty one restores the system clock.
    using Clock = std::function<QDateTime()>;
    static Clock SetClock(Clock clock);

    // The date-time of a validity field, invalid when the fields form no calendar date and time.
    static QDateTime ToDateTime(const tavrel::CertificateTime& time);
    // "<date and time in the user's short format> GMT", or "Invalid date".
    static afx::CString FormatValidity(const tavrel::CertificateTime& time);

    // The warning for a server whose remembered certificate is another one ("[::1]:443").
    static afx::CString ChangedWarning(const afx::CString& server);

    tavrel::CertificateData m_certificate;
    afx::CButton m_ctlAlwaysTrust;
    int m_bAlwaysTrust;
    // Set by the creator: the server as "host:port", and whether the user chose to always trust
    // another certificate for it.
    afx::CString m_strServer;
    bool m_bChanged;

protected:
    void DoDataExchange(afx::CDataExchange* pDX) override;
    afx::BOOL OnInitDialog() override;

private:
    void FillNames();
    void FillValidity();
    void ChooseSummary();
    void FillVerification();
    void DropWarningRow();
    void SetItemText(int id, const afx::CString& text);
};
