/*
 * Shows Windows-style message boxes with QMessageBox, or hands them to an installed handler. The
 * type carries the buttons in its lowest four bits and the icon in the next four; each part is
 * translated separately, and the answer is turned back into a Windows button id.
 */
#include "client/afx/AfxMessageBox.h"

#include <QApplication>
#include <QMessageBox>

#include <utility>

#include "client/afx/AfxResource.h"

namespace afx {
namespace {

// Created on first use, so a handler can be installed at any point of the program's start; empty
// means the real box.
AfxMessageBoxHandler& CurrentHandler()
{
    static AfxMessageBoxHandler handler;
    return handler;
}

QMessageBox::Icon IconOf(UINT type)
{
    // For a Yes/No warning, 0x34, the mask leaves 0x30, the warning icon.
    switch (type & 0xF0) {
        case win::MB_ICONERROR:
            return QMessageBox::Critical;
        case win::MB_ICONQUESTION:
            return QMessageBox::Question;
        case win::MB_ICONWARNING:
            return QMessageBox::Warning;
        case win::MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButtons ButtonsOf(UINT type)
{
    switch (type & 0x0F) {
        case win::MB_OKCANCEL:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case win::MB_YESNO:
            return QMessageBox::Yes | QMessageBox::No;
        // Button sets other than the two above show a single OK.
        default:
            return QMessageBox::Ok;
    }
}

int ButtonId(int standardButton)
{
    switch (standardButton) {
        case QMessageBox::Cancel:
            return win::IDCANCEL;
        case QMessageBox::Yes:
            return win::IDYES;
        case QMessageBox::No:
            return win::IDNO;
        default:
            return win::IDOK;
    }
}

}  // namespace

AfxMessageBoxHandler AfxSetMessageBoxHandler(AfxMessageBoxHandler handler)
{
    // The previous handler is handed back so that the caller can reinstall it later.
    return std::exchange(CurrentHandler(), std::move(handler));
}

int ShowModalMessageBox(const CString& text, const CString& caption, UINT type)
{
    QMessageBox box(IconOf(type), caption, text, ButtonsOf(type), QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);  // texts may carry what a server sent
    const int answer = box.exec();
    // Closing a box without Cancel counts as its only button, as Windows does.
    if ((type & 0x0F) == win::MB_YESNO && answer != QMessageBox::Yes)
        return win::IDNO;
    return ButtonId(answer);
}

int AfxMessageBox(const CString& text, UINT type)
{
    // The handler's return value is passed on unchanged, so it must be a Windows button id.
    if (CurrentHandler())
        return CurrentHandler()(text, type);
    return ShowModalMessageBox(text, QApplication::applicationName(), type);
}

int AfxMessageBox(int stringId, UINT type)
{
    return AfxMessageBox(LoadResString(stringId), type);
}

}  // namespace afx
