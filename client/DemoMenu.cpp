// The main dialog's context menu: the settings without a field of their own, the remembered
// certificates to forget, and the About entry below a separator at its end.
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

#include <string>
#include <vector>

#include "client/ClientSettings.h"
#include "client/ConnectTimeoutDlg.h"
#include "client/DemoDlg.h"
#include "client/HostAddress.h"
#include "client/Resource.h"
#include "client/StatusText.h"
#include "client/afx/AfxMessageBox.h"

using tavrel::KnownCertificates;

namespace {

// A submenu lists at most this many servers; "Forget all" reaches the rest.
constexpr int kMaxListedCertificates = 100;

// The command runs once the menu has closed, so a dialog it opens is not nested in the menu.
QAction* AddEntry(QMenu& menu, const QString& text, int command, int& chosen)
{
    // The lambda writes to the caller's variable, so that variable must outlive the menu's run.
    // The menu owns the action.
    QAction* action = menu.addAction(text);
    QObject::connect(action, &QAction::triggered, &menu, [&chosen, command] { chosen = command; });
    return action;
}

// The tick shows the stored setting as the menu opens. Clicking changes only this short-lived
// action; OnMenuCommand flips the setting itself.
QAction* AddCheckEntry(QMenu& menu, int textId, bool checked, int command, int& chosen)
{
    QAction* action = AddEntry(menu, afx::LoadResString(textId), command, chosen);
    action->setCheckable(true);
    action->setChecked(checked);
    return action;
}

// A server's name as a menu entry: an ampersand is shown, not taken for a mnemonic.
QString EntryText(const KnownCertificates::Entry& entry)
{
    // Control characters are made visible first, then ampersands are doubled: a&b:21 becomes
    // a&&b:21, which the menu displays as a&b:21.
    QString text = VisiblePeerText(HostPortText(QString::fromStdString(entry.host), entry.port));
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString Utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void CDemoDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    // 0 means the menu was closed without a choice, so no command may have that id.
    int chosen = 0;
    AddEntry(menu, afx::LoadResString(IDS_CONNECT_TIMEOUT_MENU), ID_CONNECT_TIMEOUT, chosen);
    AddCheckEntry(menu, IDS_RESOLVE_THROUGH_PROXY_MENU, CClientSettings::ResolveThroughProxy(),
                  ID_RESOLVE_THROUGH_PROXY, chosen);
    AddCheckEntry(menu, IDS_SYSTEM_TRUST_MENU, CClientSettings::UseSystemTrust(), ID_SYSTEM_TRUST,
                  chosen);
    const std::vector<KnownCertificates::Entry> listed = AddForgetEntries(menu, chosen);
    const afx::CString about = afx::LoadResString(IDS_ABOUT_MENU);
    // Without a text for it, neither the entry nor its separator is added.
    if (!about.isEmpty()) {
        menu.addSeparator();
        AddEntry(menu, about, ID_SYSCMD_ABOUT, chosen);
    }
    // Blocks until the menu closes; by then the triggered action has stored its command in chosen.
    menu.exec(event->globalPos());
    // The id is turned back into a list index: 0x8103 gives 3, while 0 and the fixed commands, all
    // below 0x8100, give a negative index and fall through to the other branches.
    const int index = chosen - ID_FORGET_CERTIFICATE;
    if (index >= 0 && index < static_cast<int>(listed.size())) {
        ForgetCertificate(&listed[static_cast<std::size_t>(index)]);
    } else if (chosen == ID_SYSCMD_ABOUT) {
        OnSysCommand(ID_SYSCMD_ABOUT, 0);
    } else if (chosen != 0) {
        OnMenuCommand(chosen);
    }
}

// The returned list must be the one the entries were numbered from, cut to the same length, or a
// click would forget the wrong server.
std::vector<KnownCertificates::Entry> CDemoDlg::AddForgetEntries(QMenu& menu, int& chosen)
{
    QMenu* forget = menu.addMenu(afx::LoadResString(IDS_FORGET_CERTIFICATES_MENU));
    // A file that cannot be read lists nothing; Connect says why.
    if (!m_knownCertificates.Load())
        return {};
    // With nothing remembered the submenu is disabled as a whole, so "Forget all" inside it cannot
    // be reached either.
    std::vector<KnownCertificates::Entry> listed = m_knownCertificates.Entries();
    forget->setEnabled(!listed.empty());
    // The first 100 servers in the store's order get the commands 0x8100 to 0x8163.
    if (listed.size() > static_cast<std::size_t>(kMaxListedCertificates))
        listed.resize(kMaxListedCertificates);
    for (std::size_t i = 0; i < listed.size(); ++i)
        AddEntry(*forget, EntryText(listed[i]), ID_FORGET_CERTIFICATE + static_cast<int>(i),
                 chosen);
    forget->addSeparator();
    AddEntry(*forget, afx::LoadResString(IDS_FORGET_ALL_MENU), ID_FORGET_ALL_CERTIFICATES, chosen);
    return listed;
}

// The two switches invert the value stored at this moment. A running connection is not touched:
// ConfigureLayers and ConfigureSsl read them at the next Connect.
void CDemoDlg::OnMenuCommand(int id)
{
    switch (id) {
        case ID_CONNECT_TIMEOUT:
            AskConnectTimeout();
            break;
        case ID_RESOLVE_THROUGH_PROXY:
            CClientSettings::SetResolveThroughProxy(!CClientSettings::ResolveThroughProxy());
            break;
        case ID_SYSTEM_TRUST:
            CClientSettings::SetUseSystemTrust(!CClientSettings::UseSystemTrust());
            break;
        case ID_FORGET_ALL_CERTIFICATES:
            ForgetCertificate(nullptr);
            break;
        default:
            break;
    }
}

// Cancel leaves the stored timeout alone; a new one applies from the next Connect.
void CDemoDlg::AskConnectTimeout()
{
    CConnectTimeoutDlg dlg;
    dlg.m_nSeconds = CClientSettings::ConnectTimeout();
    if (dlg.DoModal() == win::IDOK)
        CClientSettings::SetConnectTimeout(dlg.m_nSeconds);
}

// The entry points into the menu's own copy of the list, so its host stays readable while the
// store drops its entry.
void CDemoDlg::ForgetCertificate(const KnownCertificates::Entry* entry)
{
    std::string why;
    const bool forgotten = entry ? m_knownCertificates.Forget(entry->host, entry->port, &why)
                                 : m_knownCertificates.ForgetAll(&why);
    if (!forgotten) {
        afx::AfxMessageBox(QStringLiteral("The remembered certificates could not be changed: ") +
                               VisiblePeerText(Utf8(why)),
                           win::MB_OK | win::MB_ICONEXCLAMATION);
    }
}
