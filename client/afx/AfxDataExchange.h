// Dialog data exchange: DoDataExchange runs the DDX_/DDV_ helpers in one direction, controls to
// members with validation (save) or members to controls (load). The first failure shows its
// message, puts the focus on the control exchanged last and turns every later helper into a no-op.
#pragma once

#include <QWidget>

#include "client/afx/AfxControls.h"
#include "client/afx/AfxTypes.h"

namespace afx {

class CDialog;

class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate);

    // The control that a following DDV_ helper checks and that gets the focus on failure.
    QWidget* PrepareCtrl(int id);
    QWidget* PrepareEditCtrl(int id);
    void Fail();
    bool Failed() const { return m_bFailed; }

    BOOL m_bSaveAndValidate;
    CDialog* m_pDlgWnd;
    int m_idLastControl;
    bool m_bEditLastControl;

private:
    bool m_bFailed;
};

// The framework's messages for invalid fields.
CString ParseIntMessage();
CString IntRangeMessage(int minValue, int maxValue);
CString MaxCharsMessage(int maxChars);

// A decimal integer with optional sign and surrounding blanks that fits 32 bits.
bool ParseWholeNumber(const CString& text, int& value);

void DDX_Text(CDataExchange* pDX, int id, CString& value);
void DDX_Text(CDataExchange* pDX, int id, int& value);
void DDX_Check(CDataExchange* pDX, int id, int& value);
// value: zero-based index of the checked button of the group starting at firstId, -1 for none.
void DDX_Radio(CDataExchange* pDX, int firstId, int& value);
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minValue, int maxValue);
// Save: fails when the text is longer; load: limits the edit to that many characters.
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars);

}  // namespace afx
