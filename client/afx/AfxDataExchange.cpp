/*
 * Moves values between a dialog's widgets and its variables, with m_bSaveAndValidate giving the
 * direction: true reads the widgets, false fills them. The DDX functions record the control they
 * handle, and the DDV functions and Fail refer to that record, so a check must directly follow the
 * exchange of its own control. After the first failure the remaining calls return at once, so the
 * user sees one message and not several.
 */
#include "client/afx/AfxDataExchange.h"

#include <QAbstractButton>
#include <QLineEdit>

#include <climits>

#include "client/afx/AfxDialog.h"
#include "client/afx/AfxMessageBox.h"

namespace afx {

CDataExchange::CDataExchange(CDialog* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate),
      m_pDlgWnd(dialog),
      m_idLastControl(0),
      m_bEditLastControl(false),
      m_bFailed(false)
{
}

QWidget* CDataExchange::PrepareCtrl(int id)
{
    m_idLastControl = id;
    m_bEditLastControl = false;
    return m_pDlgWnd->GetDlgItem(id);
}

QWidget* CDataExchange::PrepareEditCtrl(int id)
{
    QWidget* widget = PrepareCtrl(id);
    // Set after PrepareCtrl, which clears it.
    m_bEditLastControl = true;
    return widget;
}

void CDataExchange::Fail()
{
    m_bFailed = true;
    if (!m_bSaveAndValidate)
        return;
    // Brings the user back to the control that failed; in an edit the text is selected, so typing
    // replaces it.
    QWidget* widget = m_pDlgWnd->GetDlgItem(m_idLastControl);
    if (!widget)
        return;
    widget->setFocus(Qt::OtherFocusReason);
    if (m_bEditLastControl) {
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            edit->selectAll();
    }
}

CString ParseIntMessage()
{
    return QStringLiteral("Please enter an integer.");
}

CString IntRangeMessage(int minValue, int maxValue)
{
    return QStringLiteral("Please enter an integer between %1 and %2.").arg(minValue).arg(maxValue);
}

CString MaxCharsMessage(int maxChars)
{
    return QStringLiteral("Please enter no more than %1 characters.").arg(maxChars);
}

bool ParseWholeNumber(const CString& text, int& value)
{
    const CString trimmed = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed[i] == QLatin1Char('+') || trimmed[i] == QLatin1Char('-'))) {
        negative = trimmed[i] == QLatin1Char('-');
        ++i;
    }
    // Rejects empty text and a sign on its own.
    if (i == trimmed.size())
        return false;
    long long magnitude = 0;
    for (; i < trimmed.size(); ++i) {
        const QChar c = trimmed[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        magnitude = magnitude * 10 + (c.unicode() - '0');
        // Checked after each digit, so a long row of digits cannot overflow the long long. One
        // more than INT_MAX is let through for the sake of "-2147483648"; without the minus sign
        // the range check below refuses it.
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX || signedValue < INT_MIN)
        return false;
    // Written only on success, so the caller's value survives text that is not a number.
    value = static_cast<int>(signedValue);
    return true;
}

void DDX_Text(CDataExchange* pDX, int id, CString& value)
{
    if (pDX->Failed())
        return;
    QWidget* widget = pDX->PrepareEditCtrl(id);
    if (pDX->m_bSaveAndValidate) {
        value = ReadWidgetText(widget);
    } else {
        WriteWidgetText(widget, value);
    }
}

void DDX_Text(CDataExchange* pDX, int id, int& value)
{
    if (pDX->Failed())
        return;
    QWidget* widget = pDX->PrepareEditCtrl(id);
    if (!pDX->m_bSaveAndValidate) {
        WriteWidgetText(widget, CString::number(value));
        return;
    }
    int parsed = 0;
    if (!ParseWholeNumber(ReadWidgetText(widget), parsed)) {
        AfxMessageBox(ParseIntMessage(), MB_ICONEXCLAMATION);
        pDX->Fail();
        return;
    }
    value = parsed;
}

void DDX_Check(CDataExchange* pDX, int id, int& value)
{
    if (pDX->Failed())
        return;
    auto* button = qobject_cast<QAbstractButton*>(pDX->PrepareCtrl(id));
    if (!button)
        return;
    if (pDX->m_bSaveAndValidate) {
        value = button->isChecked() ? 1 : 0;
    } else {
        button->setChecked(value != 0);
    }
}

void DDX_Radio(CDataExchange* pDX, int firstId, int& value)
{
    if (pDX->Failed())
        return;
    pDX->PrepareCtrl(firstId);
    const std::vector<QAbstractButton*> group = pDX->m_pDlgWnd->RadioGroup(firstId);
    if (pDX->m_bSaveAndValidate) {
        // Stays -1 when no button of the group is checked; otherwise the value is the position in
        // the group, 0 for the first button.
        value = -1;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (group[i]->isChecked()) {
                value = static_cast<int>(i);
                break;
            }
        }
        return;
    }
    pDX->m_pDlgWnd->CheckRadioInGroup(firstId, value);
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control)
{
    if (pDX->Failed())
        return;
    QWidget* widget = pDX->PrepareCtrl(id);
    // The exchange can run many times for one dialog, but attaching again would repeat
    // PreSubclassWindow and, for the status box, connect its menu twice.
    if (!control.IsBound())
        control.Attach(widget);
}

void DDV_MinMaxInt(CDataExchange* pDX, int value, int minValue, int maxValue)
{
    if (pDX->Failed() || !pDX->m_bSaveAndValidate)
        return;
    // Both limits are allowed values. DDX_Text has already stored the number by now and a failure
    // does not take it back, so callers must check Failed() before using it.
    if (value < minValue || value > maxValue) {
        AfxMessageBox(IntRangeMessage(minValue, maxValue), MB_ICONEXCLAMATION);
        pDX->Fail();
    }
}

void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars)
{
    if (pDX->Failed())
        return;
    if (!pDX->m_bSaveAndValidate) {
        auto* edit = qobject_cast<QLineEdit*>(pDX->m_pDlgWnd->GetDlgItem(pDX->m_idLastControl));
        // When the dialog is being filled, the limit goes to the edit itself, so the user cannot
        // type past it. QLineEdit also cuts text that is already longer.
        if (edit)
            edit->setMaxLength(maxChars);
        return;
    }
    // Counts UTF-16 units, so a character outside the basic plane counts as two.
    if (value.size() > maxChars) {
        AfxMessageBox(MaxCharsMessage(maxChars), MB_ICONEXCLAMATION);
        pDX->Fail();
    }
}

}  // namespace afx
