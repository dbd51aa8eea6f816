// The main dialog's context menu: the settings without a field of their own, and the About entry
// below a separator at its end.
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

#include "client/ClientSettings.h"
#include "client/ConnectTimeoutDlg.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"

namespace {

// The command runs once the menu has closed, so a dialog it opens is not nested in the menu.
QAction* AddEntry(QMenu& menu, const QString& text, int command, int& chosen)
{
    QAction* action = menu.addAction(text);
    QObject::connect(action, &QAction::triggered, &menu, [&chosen, command] { chosen = command; });
    return action;
}

QAction* AddCheckEntry(QMenu& menu, int textId, bool checked, int command, int& chosen)
{
    QAction* action = AddEntry(menu, afx::LoadResString(textId), command, chosen);
    action->setCheckable(true);
    action->setChecked(checked);
    return action;
}

}  // namespace

void CDemoDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    int chosen = 0;
    AddEntry(menu, afx::LoadResString(IDS_CONNECT_TIMEOUT_MENU), ID_CONNECT_TIMEOUT, chosen);
    AddCheckEntry(menu, IDS_RESOLVE_THROUGH_PROXY_MENU, CClientSettings::ResolveThroughProxy(),
                  ID_RESOLVE_THROUGH_PROXY, chosen);
    const afx::CString about = afx::LoadResString(IDS_ABOUT_MENU);
    if (!about.isEmpty()) {
        menu.addSeparator();
        AddEntry(menu, about, ID_SYSCMD_ABOUT, chosen);
    }
    menu.exec(event->globalPos());
    if (chosen == ID_SYSCMD_ABOUT) {
        OnSysCommand(ID_SYSCMD_ABOUT, 0);
    } else if (chosen != 0) {
        OnMenuCommand(chosen);
    }
}

void CDemoDlg::OnMenuCommand(int id)
{
    switch (id) {
        case ID_CONNECT_TIMEOUT:
            AskConnectTimeout();
            break;
        case ID_RESOLVE_THROUGH_PROXY:
            CClientSettings::SetResolveThroughProxy(!CClientSettings::ResolveThroughProxy());
            break;
        default:
            break;
    }
}

void CDemoDlg::AskConnectTimeout()
{
    CConnectTimeoutDlg dlg;
    dlg.m_nSeconds = CClientSettings::ConnectTimeout();
    if (dlg.DoModal() == win::IDOK)
        CClientSettings::SetConnectTimeout(dlg.m_nSeconds);
}
