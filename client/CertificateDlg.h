// CCertificateDlg: asks whether to trust a server certificate that failed verification. Shows
// issuer, subject, validity and a summary; Accept is the OK command, every other ending rejects.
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

    tavrel::CertificateData m_certificate;
    afx::CButton m_ctlAlwaysTrust;
    int m_bAlwaysTrust;

protected:
    void DoDataExchange(afx::CDataExchange* pDX) override;
    afx::BOOL OnInitDialog() override;

private:
    void FillNames();
    void FillValidity();
    void ChooseSummary();
    void SetItemText(int id, const afx::CString& text);
};
