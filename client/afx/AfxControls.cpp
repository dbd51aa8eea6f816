/*
 * Gives dialog code one way to read and write text, whatever the kind of widget. CWnd keeps a
 * guarded pointer and passes it to the two free functions, which try the widget types in turn. A
 * null widget fails each cast, so it reads as empty text and ignores writes.
 */
#include "client/afx/AfxControls.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace afx {

CString ReadWidgetText(const QWidget* widget)
{
    if (auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text();
    if (auto* box = qobject_cast<const QPlainTextEdit*>(widget)) {
        CString text = box->toPlainText();
        text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        return text;
    }
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    return widget ? widget->windowTitle() : CString();
}

void WriteWidgetText(QWidget* widget, const CString& text)
{
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(text);
    } else if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
        CString plain = text;
        // The reverse of the change in ReadWidgetText: "a\r\nb" goes in as "a\nb" and is read back
        // as "a\r\nb".
        plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        box->setPlainText(plain);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(text);
    } else if (widget) {
        widget->setWindowTitle(text);
    }
}

void CWnd::Attach(QWidget* widget)
{
    // Stored before the hook runs, because overrides such as CStatusBox's reach their widget
    // through this member.
    m_pWidget = widget;
    if (widget)
        PreSubclassWindow();
}

CString CWnd::GetWindowText() const
{
    return ReadWidgetText(m_pWidget);
}

void CWnd::SetWindowText(const CString& text)
{
    WriteWidgetText(m_pWidget, text);
}

void CWnd::EnableWindow(BOOL enable)
{
    if (m_pWidget)
        m_pWidget->setEnabled(enable != FALSE);
}

BOOL CWnd::IsWindowEnabled() const
{
    // Qt also reports a widget as disabled while its parent is disabled.
    return m_pWidget && m_pWidget->isEnabled() ? TRUE : FALSE;
}

}  // namespace afx
