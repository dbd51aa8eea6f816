/*
 * Turns a dialog template into Qt widgets and runs the dialog by the Windows dialog manager's
 * rules. PrepareRun builds the controls once, resets the result and calls OnInitDialog; DoModal or
 * Create then shows the dialog unless it has already ended. Template controls, m_ordered and
 * m_placed share one index, which the label, tab order, focus and layout passes rely on. Button
 * clicks, accept, reject and window closing all go through OnCommand, and the default OnOK and
 * OnCancel finish in EndDialog, which sets m_bEnded.
 */
#include "client/afx/AfxDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstring>

#include "client/afx/AfxApp.h"
#include "client/afx/AfxFocusStyle.h"

namespace afx {
namespace {

constexpr const char* kMessageWindowClass = "Tavrel Dialog Window";

// The dialog pointer is stored only after the window exists and is zeroed before it is destroyed,
// so messages sent during creation or destruction take the default handling.
win::LRESULT MessageWindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam,
                               win::LPARAM lParam)
{
    auto* dialog = reinterpret_cast<CDialog*>(win::GetWindowLongPtrA(hwnd, win::GWLP_USERDATA));
    if (dialog)
        return dialog->WindowProc(message, wParam, lParam);
    return win::DefWindowProcA(hwnd, message, wParam, lParam);
}

win::HWND CreateMessageWindow(CDialog* dialog)
{
    win::WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = MessageWindowProc;
    wc.lpszClassName = kMessageWindowClass;
    win::RegisterClassExA(&wc);  // a second registration fails quietly
    win::HWND hwnd = win::CreateWindowExA(0, kMessageWindowClass, "", 0, 0, 0, 0, 0, nullptr,
                                          nullptr, nullptr, nullptr);
    if (hwnd)
        win::SetWindowLongPtrA(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(dialog));
    return hwnd;
}

// CustomizeWindowHint switches off Qt's default title bar buttons, so close and minimize appear
// only when the template's style asks for them.
Qt::WindowFlags FlagsOf(const DialogTemplate* dialogTemplate)
{
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (!dialogTemplate)
        return flags;
    if (dialogTemplate->style & DLG_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (dialogTemplate->style & DLG_MINIMIZEBOX)
        flags |= Qt::WindowMinimizeButtonHint;
    return flags;
}

bool IsFocusable(ControlKind kind)
{
    return kind == CTL_EDIT || kind == CTL_MULTILINE || kind == CTL_RADIO || kind == CTL_CHECK ||
           kind == CTL_BUTTON;
}

// Statics one line high stay on one line; taller ones wrap, as Windows' static text does.
bool IsOneLine(const ControlTemplate& control)
{
    // The height is in dialog units, eighths of the font height: 10 is a line and a quarter, or 20
    // pixels for a font 16 pixels high.
    return control.cy <= 10;
}

QLabel* MakeStatic(const QString& text, bool wrap, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);  // values may come from a peer's certificate
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QLabel* MakeValue(const ControlTemplate& control, const QString& text, QWidget* parent)
{
    QLabel* value = MakeStatic(text, !IsOneLine(control), parent);
    if (control.style & STY_SELECTABLE)
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (control.style & STY_MONOSPACE) {
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed font comes with its own size; taking the dialog font's real pixel
        // size keeps the value in line with the text around it.
        fixed.setPixelSize(QFontInfo(parent->font()).pixelSize());
        value->setFont(fixed);
    }
    return value;
}

// Password echo applies to single-line edits only; the scroll bar style matters only for multiline
// ones.
QWidget* MakeEdit(const ControlTemplate& control, QWidget* parent)
{
    if (control.kind == CTL_MULTILINE) {
        auto* box = new QPlainTextEdit(parent);
        box->setReadOnly(control.style & STY_READONLY);
        box->setLineWrapMode(QPlainTextEdit::NoWrap);
        box->setVerticalScrollBarPolicy((control.style & STY_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                      : Qt::ScrollBarAlwaysOff);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Tab would otherwise insert a tab character and keep the focus in the box.
        box->setTabChangesFocus(true);
        return box;
    }
    auto* edit = new QLineEdit(parent);
    if (control.style & STY_PASSWORD)
        edit->setEchoMode(QLineEdit::Password);
    if (control.style & STY_READONLY)
        edit->setReadOnly(true);
    return edit;
}

}  // namespace

QRect CDialog::FitLabel(const ControlTemplate& control, const QRect& box) const
{
    // The resource sizes suit the old bitmap font; a wider font would cut a fixed label short.
    // Its text is known, so its box grows to the right as far as the text needs.
    if (control.kind != CTL_LABEL || !IsOneLine(control) || !control.text)
        return box;
    // The mnemonic marker is not drawn, so "&Name" is measured as "Name".
    QString shown = QString::fromUtf8(control.text);
    shown.remove(QLatin1Char('&'));
    // With a text 55 pixels wide, a 40 pixel box becomes 57 wide; a box that is already wide
    // enough stays as it is.
    const int needed = QFontMetrics(font()).horizontalAdvance(shown) + 2;
    return needed > box.width() ? QRect(box.topLeft(), QSize(needed, box.height())) : box;
}

CDialog::CDialog(int templateId, QWidget* parent)
    : QDialog(parent),
      m_nIDTemplate(templateId),
      m_pTemplate(FindDialogTemplate(templateId)),
      m_baseUnits{0, 0},
      m_hWnd(CreateMessageWindow(this)),
      m_nModalResult(-1),
      m_bBuilt(false),
      m_bEnded(false),
      m_pPendingFocus(nullptr)
{
    setWindowFlags(FlagsOf(m_pTemplate));
}

// The message window goes with the dialog, and the application's main window pointer is cleared if
// it points here, so neither leads to a destroyed object.
CDialog::~CDialog()
{
    if (AfxGetApp() && AfxGetApp()->m_pMainWnd == this)
        AfxGetApp()->m_pMainWnd = nullptr;
    if (m_hWnd) {
        // Must come before DestroyWindow: the messages it sends would otherwise call WindowProc on
        // a dialog that is being destroyed.
        win::SetWindowLongPtrA(m_hWnd, win::GWLP_USERDATA, 0);
        win::DestroyWindow(m_hWnd);
    }
}

// Runs once per dialog; later calls return true and keep the existing widgets. The font is set
// first because the base units and the label widths are measured with it. Returns false only when
// the template was not found.
bool CDialog::BuildControls()
{
    if (m_bBuilt)
        return true;
    if (!m_pTemplate)
        return false;
    const QFont font = DialogFont(m_pTemplate->fontFace, m_pTemplate->pointSize);
    setFont(font);
    m_baseUnits = BaseUnitsOf(font);
    setWindowTitle(QString::fromUtf8(m_pTemplate->caption));
    const QRect size = MapDialogRect(m_baseUnits, 0, 0, m_pTemplate->cx, m_pTemplate->cy);
    // The template's size is the smallest one allowed, so controls only ever grow from their
    // placed geometry.
    if (m_pTemplate->style & DLG_RESIZABLE) {
        setMinimumSize(size.size());
        resize(size.size());
    } else {
        setFixedSize(size.width(), size.height());
    }
    int currentGroup = 0;
    for (const ControlTemplate& control : m_pTemplate->controls) {
        QWidget* widget = BuildControl(control);
        m_placed.push_back(FitLabel(
            control, MapDialogRect(m_baseUnits, control.x, control.y, control.cx, control.cy)));
        widget->setGeometry(m_placed.back());
        m_ordered.push_back(widget);
        // Controls with id -1 cannot be found through GetDlgItem; of several controls sharing
        // another id, the last one is found.
        if (control.id != -1)
            m_controls[control.id] = widget;
        // Any other control closes the open group, and 0 means that none is open. Radios 101
        // (STY_GROUP), 102 and 103, then a label, then radio 110 give group 101 with three buttons
        // and group 110 with one.
        if (control.kind != CTL_RADIO) {
            currentGroup = 0;
        } else {
            if ((control.style & STY_GROUP) || currentGroup == 0)
                currentGroup = control.id;
            m_radioGroups[currentGroup].push_back(static_cast<QAbstractButton*>(widget));
            m_radioGroupOf[widget] = currentGroup;
            widget->installEventFilter(this);
        }
    }
    for (auto& [firstId, buttons] : m_radioGroups) {
        auto* group = new QButtonGroup(this);
        for (QAbstractButton* button : buttons)
            group->addButton(button);
        const int id = firstId;
        // Checking another button moves the group's tab stop to it, whether the change comes from
        // a click, an arrow key or code.
        connect(group, &QButtonGroup::buttonToggled, this, [this, id] { UpdateRadioTabStop(id); });
    }
    // Labels need their buddies before ApplyTabOrder, because UpdateRadioTabStop redirects a buddy
    // inside a radio group to the group's tab stop.
    LinkMnemonics();
    ApplyTabOrder();
    m_bBuilt = true;
    return true;
}

// Creates the widget as a child of the dialog, which owns it; BuildControls sets the geometry and
// records it.
QWidget* CDialog::BuildControl(const ControlTemplate& control)
{
    const QString text = QString::fromUtf8(control.text ? control.text : "");
    switch (control.kind) {
        case CTL_LABEL:
            return MakeStatic(text, !IsOneLine(control), this);
        case CTL_VALUE:
            return MakeValue(control, text, this);
        case CTL_EDIT:
        case CTL_MULTILINE:
            return MakeEdit(control, this);
        case CTL_RADIO: {
            auto* radio = new QRadioButton(text, this);
            radio->setAutoExclusive(false);  // the group's QButtonGroup keeps them exclusive
            return radio;
        }
        case CTL_CHECK:
            return new QCheckBox(text, this);
        case CTL_BUTTON: {
            auto* button = new QPushButton(text, this);
            // Only the template names a default button; Enter is handled in keyPressEvent.
            button->setAutoDefault(false);
            button->setDefault(control.style & STY_DEFAULT);
            button->setStyle(FocusFrameStyle());
            const int id = control.id;
            connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
            return button;
        }
        case CTL_GROUPBOX:
            return new QGroupBox(text, this);
        case CTL_ICON: {
            QLabel* icon = MakeStatic(QString(), false, this);
            const QIcon picture = LoadIconRes(control.iconId);
            if (!picture.isNull())
                icon->setPixmap(picture.pixmap(32, 32));
            return icon;
        }
    }
    // A kind not handled above still yields a widget, so that m_ordered keeps the same indices as
    // the template's controls.
    return new QWidget(this);
}

// A label with a mnemonic leads to the next focusable control after it in resource order, whatever
// statics lie between; without one it gets no buddy.
void CDialog::LinkMnemonics()
{
    const auto& controls = m_pTemplate->controls;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const char* text = controls[i].text;
        if (controls[i].kind != CTL_LABEL || !text || !std::strchr(text, '&'))
            continue;
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            if (IsFocusable(controls[j].kind)) {
                static_cast<QLabel*>(m_ordered[i])->setBuddy(m_ordered[j]);
                break;
            }
        }
    }
}

// Chains the tab stops in resource order. Statics take no focus at all, and focusable controls
// without STY_TABSTOP take it only by mouse click.
void CDialog::ApplyTabOrder()
{
    QWidget* previous = nullptr;
    std::vector<int> tabGroups;
    const auto& controls = m_pTemplate->controls;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        QWidget* widget = m_ordered[i];
        if (!IsFocusable(controls[i].kind)) {
            widget->setFocusPolicy(Qt::NoFocus);
            continue;
        }
        if (!(controls[i].style & STY_TABSTOP)) {
            widget->setFocusPolicy(Qt::ClickFocus);
            continue;
        }
        const auto group = m_radioGroupOf.find(widget);
        if (group == m_radioGroupOf.end()) {
            widget->setFocusPolicy(Qt::StrongFocus);
            if (previous)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
            continue;
        }
        // The whole group takes this place in the chain; one of its buttons takes the Tab.
        for (QAbstractButton* button : m_radioGroups[group->second]) {
            if (previous)
                QWidget::setTabOrder(previous, button);
            previous = button;
        }
        // The focus policies are set after the loop: later radios of the group without STY_TABSTOP
        // are still to be visited and would turn a checked button's StrongFocus back into
        // ClickFocus.
        tabGroups.push_back(group->second);
    }
    for (int firstId : tabGroups)
        UpdateRadioTabStop(firstId);
}

// Starts from m_placed rather than the current geometry, so repeated resizing does not add up.
// With a template of 300x200 pixels and a window of 340x250, a STY_SIZE_X control 100 wide becomes
// 140 wide and a STY_SIZE_Y one grows by 50. Positions do not move.
void CDialog::LayOutControls()
{
    if (!m_pTemplate || m_ordered.empty() || m_placed.size() != m_ordered.size())
        return;
    const QRect size = MapDialogRect(m_baseUnits, 0, 0, m_pTemplate->cx, m_pTemplate->cy);
    const int dx = std::max(0, width() - size.width());
    const int dy = std::max(0, height() - size.height());
    const auto& controls = m_pTemplate->controls;
    for (std::size_t i = 0; i < controls.size() && i < m_placed.size(); ++i) {
        QRect box = m_placed[i];
        if (controls[i].style & STY_SIZE_X)
            box.setWidth(box.width() + dx);
        if (controls[i].style & STY_SIZE_Y)
            box.setHeight(box.height() + dy);
        m_ordered[i]->setGeometry(box);
    }
}

void CDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (m_pTemplate && (m_pTemplate->style & DLG_RESIZABLE))
        LayOutControls();
}

// Needs built controls. The choice is also kept in m_pPendingFocus, because the dialog is usually
// not visible yet; showEvent applies it again.
void CDialog::FocusFirstTabStop()
{
    const auto& controls = m_pTemplate->controls;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if ((controls[i].style & STY_TABSTOP) && IsFocusable(controls[i].kind) &&
            m_ordered[i]->isEnabled()) {
            m_pPendingFocus = m_ordered[i];
            m_pPendingFocus->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void CDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (m_pPendingFocus) {
        m_pPendingFocus->setFocus(Qt::OtherFocusReason);
        // Cleared after use, so that showing the dialog again leaves the focus where the user had
        // it.
        m_pPendingFocus = nullptr;
    }
}

bool CDialog::PrepareRun()
{
    if (!BuildControls())
        return false;
    // Reset before OnInitDialog, which may itself call EndDialog; resetting afterwards would lose
    // that result.
    m_bEnded = false;
    m_nModalResult = -1;
    // An override that returns FALSE has set the focus itself, and it is left alone.
    if (OnInitDialog())
        FocusFirstTabStop();
    return true;
}

int CDialog::DoModal()
{
    CDialog* owner = AfxGetMainWnd();
    // The flags are passed along because setParent without them would make the dialog a child
    // widget inside its owner instead of a window.
    if (!parentWidget() && owner && owner != this)
        setParent(owner, windowFlags());
    if (!PrepareRun())
        return -1;
    // When OnInitDialog has already ended the dialog, exec would show it and wait for an end that
    // has passed.
    if (!m_bEnded)
        exec();
    return m_nModalResult;
}

// Also returns TRUE when OnInitDialog ended the dialog at once; IsEnded tells the two cases apart.
BOOL CDialog::Create()
{
    if (!PrepareRun())
        return FALSE;
    if (!m_bEnded)
        show();
    return TRUE;
}

// Each call makes a fresh exchange, so an earlier failure does not carry over. TRUE moves controls
// to members, FALSE members to controls.
BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange(this, saveAndValidate);
    DoDataExchange(&exchange);
    return exchange.Failed() ? FALSE : TRUE;
}

// The result and the flag are set before done, so that a close event arriving from there on is
// accepted without calling OnClose again.
void CDialog::EndDialog(int result)
{
    m_nModalResult = result;
    m_bEnded = true;
    done(result);
}

QWidget* CDialog::GetDlgItem(int id) const
{
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

void CDialog::SetIcon(const QIcon& icon, BOOL bigIcon)
{
    // One window icon holds every size; the big and small images come from the same resource.
    (void)bigIcon;
    setWindowIcon(icon);
}

std::vector<QAbstractButton*> CDialog::RadioGroup(int firstId) const
{
    const auto found = m_radioGroups.find(firstId);
    return found == m_radioGroups.end() ? std::vector<QAbstractButton*>{} : found->second;
}

void CDialog::CheckRadioInGroup(int firstId, int index)
{
    const std::vector<QAbstractButton*> buttons = RadioGroup(firstId);
    if (buttons.empty())
        return;
    QButtonGroup* group = buttons.front()->group();
    // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while the
    // states are written. Index 1 of three gives off, on, off; index -1 turns all off.
    if (group)
        group->setExclusive(false);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        buttons[i]->setChecked(static_cast<int>(i) == index);
    }
    if (group)
        group->setExclusive(true);
}

win::LRESULT CDialog::WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam)
{
    return win::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

void CDialog::DoDataExchange(CDataExchange* pDX)
{
    (void)pDX;
}

// Loads the members into the controls, so an override should set its members before calling this
// one.
BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

// Overrides handle their own button ids and pass the rest here; only OK and Cancel are known at
// this level.
BOOL CDialog::OnCommand(int id)
{
    if (id == win::IDOK) {
        OnOK();
        return TRUE;
    }
    if (id == win::IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

// A failed validation leaves the dialog open with the focus on the field at fault.
void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(win::IDOK);
}

// No exchange runs, so the members keep the values they had before.
void CDialog::OnCancel()
{
    EndDialog(win::IDCANCEL);
}

void CDialog::OnClose()
{
    OnCommand(win::IDCANCEL);
}

// Does not call QDialog's version, which would end the dialog without validation.
void CDialog::accept()
{
    OnCommand(win::IDOK);
}

// Escape arrives here through QDialog's key handling and is treated as the Cancel button.
void CDialog::reject()
{
    OnCommand(win::IDCANCEL);
}

// Closing is a request: if OnClose does not lead to EndDialog, the event is ignored and the window
// stays open.
void CDialog::closeEvent(QCloseEvent* event)
{
    if (!m_bEnded)
        OnClose();
    if (m_bEnded) {
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace afx
