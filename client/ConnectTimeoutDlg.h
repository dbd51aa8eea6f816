// CConnectTimeoutDlg: asks how many seconds a connection attempt may take before it gives up
// (0: it never does). The field is a whole number checked by the framework's range check.
#pragma once

#include "client/afx/AfxDialog.h"

class CConnectTimeoutDlg : public afx::CDialog {
public:
    explicit CConnectTimeoutDlg(QWidget* parent = nullptr);

    // Shown when the dialog opens; the value entered once it ends with OK.
    int m_nSeconds;

protected:
    void DoDataExchange(afx::CDataExchange* pDX) override;
};
