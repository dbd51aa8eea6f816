// The dialog's keyboard rules beyond Qt's own, as the dialog manager has them: a radio group is
// one tab stop entered at its checked button (by Tab or its label's mnemonic), the arrow keys
// move and check inside it, and Enter
// presses the focused push button or else the template's default button (a dialog without one
// ignores a stray Enter).
#include <QAbstractButton>
#include <QButtonGroup>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

#include "client/afx/AfxDialog.h"

namespace afx {

void CDialog::UpdateRadioTabStop(int firstId)
{
    const std::vector<QAbstractButton*> buttons = RadioGroup(firstId);
    if (buttons.empty())
        return;
    QAbstractButton* stop = buttons.front();
    for (QAbstractButton* button : buttons) {
        if (button->isChecked())
            stop = button;
    }
    for (QAbstractButton* button : buttons)
        button->setFocusPolicy(button == stop ? Qt::StrongFocus : Qt::ClickFocus);
    // A label's mnemonic in front of the group leads to the same button as Tab.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (std::find(buttons.begin(), buttons.end(), label->buddy()) != buttons.end())
            label->setBuddy(stop);
    }
}

bool CDialog::MoveInRadioGroup(QAbstractButton* from, int step)
{
    const auto group = m_radioGroupOf.find(from);
    if (group == m_radioGroupOf.end())
        return false;
    const std::vector<QAbstractButton*> buttons = RadioGroup(group->second);
    const auto at = std::find(buttons.begin(), buttons.end(), from);
    if (at == buttons.end())
        return false;
    const int count = static_cast<int>(buttons.size());
    int index = static_cast<int>(at - buttons.begin());
    // In resource order, wrapping, past buttons that are greyed.
    for (int tries = 0; tries < count; ++tries) {
        index = (index + step + count) % count;
        QAbstractButton* next = buttons[static_cast<std::size_t>(index)];
        if (next->isEnabled() && next->isVisibleTo(this)) {
            next->setChecked(true);
            next->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return true;
}

bool CDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && m_radioGroupOf.count(watched)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            auto* button = static_cast<QAbstractButton*>(watched);
            switch (key->key()) {
                case Qt::Key_Up:
                case Qt::Key_Left:
                    return MoveInRadioGroup(button, -1);
                case Qt::Key_Down:
                case Qt::Key_Right:
                    return MoveInRadioGroup(button, +1);
                default:
                    break;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CDialog::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    event->accept();
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    if (focused && focused->isEnabled() && focused->window() == this) {
        focused->click();
        return;
    }
    for (const ControlTemplate& control :
         m_pTemplate ? m_pTemplate->controls : std::span<const ControlTemplate>{}) {
        if (control.kind == CTL_BUTTON && (control.style & STY_DEFAULT)) {
            auto* button = qobject_cast<QPushButton*>(GetDlgItem(control.id));
            if (button && button->isEnabled())
                button->click();
            return;
        }
    }
}

}  // namespace afx
