// Helpers for the client's QTest tests: a recorder for message boxes, field setters for the
// real dialogs, a script that answers modal dialogs as they open, and views into the layer chain.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

#include "client/afx/AfxDialog.h"
#include "client/afx/AfxMessageBox.h"
#include "proxy/ProxyLayer.h"
#include "socket/LayeredSocket.h"
#include "socket/SocketLayer.h"
#include "tests/peers/PeerProcess.h"

// A peer of tests/peers started, or the test skipped with the reason it could not be.
#define CLIENT_PEER_STARTED(expr)                                     \
    do {                                                              \
        const PeerStart start_ = (expr);                              \
        if (start_.status == PeerStart::Skip)                         \
            QSKIP(qPrintable(QString::fromStdString(start_.why)));    \
        QVERIFY2(start_.status == PeerStart::Ok, start_.why.c_str()); \
    } while (0)

// An s_server started, or the test skipped where the openssl tool is missing.
#define CLIENT_TLS_STARTED(server, options)                          \
    do {                                                             \
        if (tavrel::test::FindProgram("openssl").empty())            \
            QSKIP("openssl is not installed");                       \
        QVERIFY2((server).Start(options), (server).Error().c_str()); \
    } while (0)

class CDemoDlg;
class QAction;
class QMenu;

namespace clienttest {

// Expected box texts: a layer's state change as the client words it, and the whole box a run
// leaves (its lines, each ended by CR LF).
QString ProxyState(int from, int to);
QString SslState(int from, int to);
QString BoxOf(const QStringList& lines);

// Records every AfxMessageBox (text and type) while it lives; answers IDOK.
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    std::vector<QString> texts;
    std::vector<unsigned> types;

private:
    afx::AfxMessageBoxHandler m_previous;
};

void SetText(afx::CDialog& dlg, int id, const QString& text);
void SetCheck(afx::CDialog& dlg, int id, bool checked);
void SelectRadio(afx::CDialog& dlg, int firstId, int index);
void Click(afx::CDialog& dlg, int id);
QString ItemText(const afx::CDialog& dlg, int id);
bool ItemEnabled(const afx::CDialog& dlg, int id);
QString StatusText(CDemoDlg& dlg);
// The status box's lines (the text split at "\r\n", without the empty end).
QStringList StatusLines(CDemoDlg& dlg);

// The test's configuration folder, $XDG_CONFIG_HOME/tavrel: the client's settings file and the
// remembered certificates. CMake gives every test program a folder of its own under
// test-config/; FreshUserConfig empties it so that each case starts from the defaults, and
// refuses (false, nothing touched) when XDG_CONFIG_HOME is not such a folder.
QString UserConfigDir();
bool FreshUserConfig();

// The main dialog's context menu: opened by a right-click on the dialog background (a
// ModalScript step gets the menu), its entries' texts (separators as "-"), an entry by its text
// (also in a submenu: "Forget remembered certificates/127.0.0.1:443"), and choosing one.
void OpenDialogMenu(CDemoDlg& dlg);
QStringList MenuEntries(const QMenu& menu);
QAction* FindMenuEntry(const QMenu& menu, const QString& path);
// Triggers the entry and closes the menu; false when there is no such entry.
bool ChooseMenuEntry(QMenu& menu, const QString& path);

// Pumps Qt (and so the socket queue) until pred holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000);
// Pumps until nothing has arrived for quietMs.
void WaitIdle(int quietMs = 150);

// Answers modal dialogs and popup menus in the order they open: each new one gets the next step.
class ModalScript : public QObject {
public:
    using Step = std::function<void(QWidget*)>;
    ModalScript();
    void Then(Step step);
    int Handled() const { return m_handled; }
    bool Done() const { return m_steps.empty(); }

private:
    void Tick();
    QTimer m_timer;
    std::deque<Step> m_steps;
    QPointer<QWidget> m_last;
    int m_handled = 0;
};

// The layers of a socket's chain from the top down.
std::vector<tavrel::CSocketLayer*> Chain(tavrel::CLayeredSocket& socket);
// The proxy layer's settings as the handshake will use them.
struct ProxySettings {
    int type;
    std::string host;
    int port;
    bool useCredentials;
    std::string user;
    std::string password;
};
ProxySettings SettingsOf(tavrel::CProxyLayer& layer);

}  // namespace clienttest
