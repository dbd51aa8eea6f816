// Resource tables of the dialog framework: dialog templates in dialog units, the string table and
// the icons. The application defines the tables (FindDialogTemplate, LoadResString, LoadIconRes).
#pragma once

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QString>

#include <span>

namespace afx {

enum ControlKind {
    CTL_LABEL,      // static text; a mnemonic moves the focus to the next control
    CTL_VALUE,      // static text filled at run time (no mnemonic processing)
    CTL_EDIT,       // single-line edit, scrolls horizontally
    CTL_MULTILINE,  // multi-line edit
    CTL_RADIO,      // auto radio button
    CTL_CHECK,      // auto check box
    CTL_BUTTON,     // push button; its id is the command it sends
    CTL_GROUPBOX,   // frame with a title
    CTL_ICON,       // icon picture (iconId 0: left blank)
};

enum ControlStyle : unsigned {
    STY_TABSTOP = 0x01,
    STY_GROUP = 0x02,     // first radio button of a group
    STY_DEFAULT = 0x04,   // default push button
    STY_PASSWORD = 0x08,  // typed characters are masked
    STY_READONLY = 0x10,
    STY_VSCROLL = 0x20,
    STY_WRAP = 0x40,  // a check box label that may wrap
    // In a resizable dialog: the control takes the extra width or height (its left and top stay).
    STY_SIZE_X = 0x80,
    STY_SIZE_Y = 0x100,
    // A value whose text the mouse can select (and the label's menu copy).
    STY_SELECTABLE = 0x200,
    // A value in the fixed-width font at the dialog font's size.
    STY_MONOSPACE = 0x400,
};

struct ControlTemplate {
    int id;  // IDC_STATIC for controls nobody addresses
    ControlKind kind;
    const char* text;  // UTF-8
    int x, y, cx, cy;  // dialog units
    unsigned style;
    int iconId;
};

enum DialogStyle : unsigned {
    DLG_SYSMENU = 0x01,
    DLG_MINIMIZEBOX = 0x02,
    DLG_TASKBAR = 0x04,
    DLG_RESIZABLE = 0x08,  // a sizing frame; the template's size is the smallest
};

struct DialogTemplate {
    int id;
    const char* caption;  // UTF-8
    const char* fontFace;
    int pointSize;
    int cx, cy;  // client area, dialog units
    unsigned style;
    std::span<const ControlTemplate> controls;
};

// Application-provided tables.
const DialogTemplate* FindDialogTemplate(int id);
QString LoadResString(int id);  // empty when the id is unknown
QIcon LoadIconRes(int id);      // null icon when the id is unknown

// Dialog units to pixels, as Windows does it from the dialog font.
struct DialogBaseUnits {
    int cx;  // average character width
    int cy;  // character height
};
int MulDiv(int number, int numerator, int denominator);  // rounded like Windows' MulDiv
QFont DialogFont(const char* face, int pointSize);       // point size at 96 dpi
DialogBaseUnits BaseUnitsOf(const QFont& font);
QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy);

}  // namespace afx
