// Thin control handles bound to the widgets of a dialog (DDX_Control): the few operations the
// dialogs need, with Windows' meaning.
#pragma once

#include <QPointer>
#include <QWidget>

#include "client/afx/AfxTypes.h"

namespace afx {

class CWnd {
public:
    virtual ~CWnd() = default;

    // Binds the handle to its widget (DDX_Control does it once per dialog).
    void Attach(QWidget* widget);
    BOOL IsBound() const { return m_pWidget ? TRUE : FALSE; }

    // Multi-line edits hand out their line breaks as "\r\n", as Windows edit controls do.
    CString GetWindowText() const;
    void SetWindowText(const CString& text);
    void EnableWindow(BOOL enable);
    BOOL IsWindowEnabled() const;

protected:
    // Called once the widget is bound: where a control class sets up its widget.
    virtual void PreSubclassWindow() {}

    QPointer<QWidget> m_pWidget;
};

// The control kinds the dialogs bind; what they need is in CWnd.
class CEdit : public CWnd {};
class CButton : public CWnd {};

// Helpers for the exchange: read and write the widget kinds the dialogs use.
CString ReadWidgetText(const QWidget* widget);
void WriteWidgetText(QWidget* widget, const CString& text);

}  // namespace afx
