// CAboutDlg: the About box (IDD_ABOUT), reached from the main dialog's context menu and F1.
#pragma once

#include "client/afx/AfxDialog.h"

class CAboutDlg : public afx::CDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
