/*
 * Drives the client's real dialogs from a test and reads back what they show and how their socket
 * layers are set. Field setters and clicks act on the widgets directly, while the waiting
 * functions run the event loop so that socket messages arrive. Message boxes are answered by a
 * handler, and modal dialogs and menus by steps run from a timer, because the call that opens one
 * may not return until it is closed.
 */
#include "tests/client/support/ClientTestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "client/DemoDlg.h"
#include "platform/user32.h"

namespace clienttest {

QString ProxyState(int from, int to)
{
    return QStringLiteral("Layer Status: m_pProxyLayer changed state from %1 to %2")
        .arg(from)
        .arg(to);
}

QString SslState(int from, int to)
{
    return QStringLiteral("Layer Status: m_pSslLayer changed state from %1 to %2")
        .arg(from)
        .arg(to);
}

// The last line gets its CR LF too, and an empty list gives an empty text. StatusLines undoes
// this.
QString BoxOf(const QStringList& lines)
{
    QString box;
    for (const QString& line : lines)
        box += line + QStringLiteral("\r\n");
    return box;
}
namespace {

// Reach the chain pointers that the socket core keeps protected, without changing its classes.
struct SocketPeek : tavrel::CLayeredSocket {
    // A derived class may name a protected member through itself, and the resulting pointer
    // belongs to the class that declares the member. So it can be applied to an ordinary socket or
    // layer, and no object of these peek types is ever made.
    static constexpr auto kTop = &SocketPeek::m_pTopLayer;
};
struct LayerPeek : tavrel::CSocketLayer {
    static constexpr auto kLower = &LayerPeek::m_pLower;
};
struct ProxyPeek : tavrel::CProxyLayer {
    static constexpr auto kType = &ProxyPeek::m_type;
    static constexpr auto kHost = &ProxyPeek::m_proxyHost;
    static constexpr auto kPort = &ProxyPeek::m_proxyPort;
    static constexpr auto kUseCredentials = &ProxyPeek::m_useCredentials;
    static constexpr auto kUser = &ProxyPeek::m_user;
    static constexpr auto kPassword = &ProxyPeek::m_password;
};

}  // namespace

MessageLog::MessageLog()
{
    // The handler holds this object's address, so the destructor has to put the previous one back.
    // Nested logs work as long as they end in reverse order.
    m_previous = afx::AfxSetMessageBoxHandler([this](const QString& text, unsigned type) {
        texts.push_back(text);
        types.push_back(type);
        return win::IDOK;
    });
}

MessageLog::~MessageLog()
{
    afx::AfxSetMessageBoxHandler(m_previous);
}

void SetText(afx::CDialog& dlg, int id, const QString& text)
{
    auto* edit = qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
    // On failure QVERIFY2 leaves this helper, not the test that called it.
    QVERIFY2(edit, "not an edit");
    edit->setText(text);
}

void SetCheck(afx::CDialog& dlg, int id, bool checked)
{
    auto* button = qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id));
    QVERIFY2(button, "not a button");
    // setChecked emits toggled but not clicked; use Click where the clicked handler has to run.
    button->setChecked(checked);
}

void SelectRadio(afx::CDialog& dlg, int firstId, int index)
{
    dlg.CheckRadioInGroup(firstId, index);
}

void Click(afx::CDialog& dlg, int id)
{
    auto* button = qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id));
    QVERIFY2(button, "not a button");
    button->click();
}

QString ItemText(const afx::CDialog& dlg, int id)
{
    return afx::ReadWidgetText(dlg.GetDlgItem(id));
}

bool ItemEnabled(const afx::CDialog& dlg, int id)
{
    QWidget* widget = dlg.GetDlgItem(id);
    // A control that does not exist counts as disabled.
    return widget && widget->isEnabled();
}

QString StatusText(CDemoDlg& dlg)
{
    return dlg.m_ctlStatus.GetWindowText();
}

QStringList StatusLines(CDemoDlg& dlg)
{
    QStringList lines = StatusText(dlg).split(QStringLiteral("\r\n"));
    // Splitting "a\r\n" gives "a" and an empty end. Only that one is removed, so blank lines
    // inside the box and before its end remain.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

void OpenDialogMenu(CDemoDlg& dlg)
{
    // Below the fields, beside the status box: the dialog's own background.
    const QPoint where(5, dlg.height() - 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, where, dlg.mapToGlobal(where));
    // The event is handled before this returns, so the ModalScript step for the menu must be
    // queued before the call.
    QApplication::sendEvent(&dlg, &event);
}

QStringList MenuEntries(const QMenu& menu)
{
    QStringList entries;
    for (const QAction* action : menu.actions())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return entries;
}

QAction* FindMenuEntry(const QMenu& menu, const QString& path)
{
    // The part before the first slash is matched at this level and the rest in that entry's
    // submenu. An entry whose own text has a slash cannot be found.
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString first = slash < 0 ? path : path.left(slash);
    for (QAction* action : menu.actions()) {
        if (action->isSeparator() || action->text() != first)
            continue;
        if (slash < 0)
            return action;
        // The first entry with the right text decides, even if it has no submenu to go on in.
        return action->menu() ? FindMenuEntry(*action->menu(), path.mid(slash + 1)) : nullptr;
    }
    return nullptr;
}

bool ChooseMenuEntry(QMenu& menu, const QString& path)
{
    QAction* action = FindMenuEntry(menu, path);
    if (!action)
        return false;
    // Triggering an action from code does not close its menu, hence the close after it.
    action->trigger();
    menu.close();
    return true;
}

QString UserConfigDir()
{
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    return home.isEmpty() ? QString() : home + QStringLiteral("/tavrel");
}

bool FreshUserConfig()
{
    // Never a user's own folder: only one CMake made for a test.
    if (!qEnvironmentVariable("XDG_CONFIG_HOME").contains(QStringLiteral("/test-config/")))
        return false;
    QDir dir(UserConfigDir());
    // Only the tavrel folder inside goes, and it is not made again; one that is already absent
    // counts as success.
    return !dir.exists() || dir.removeRecursively();
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    return QTest::qWaitFor(pred, timeoutMs);
}

void WaitIdle(int quietMs)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    int before = -1;
    // After five seconds this gives up and returns just as it does after a quiet spell, so
    // constant traffic cannot hang a test.
    while (total.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const int dispatched = win::PumpThreadMessages();
        // The quiet time starts again after each dispatched thread message and once on the first
        // pass, where before is still -1. Qt events alone do not restart it.
        if (dispatched > 0 || before < 0)
            quiet.restart();
        before = dispatched;
        if (quiet.elapsed() >= quietMs)
            return;
        QTest::qSleep(5);
    }
}

ModalScript::ModalScript()
{
    // The timer also fires in the event loop of an open modal dialog, while the test's own code is
    // held up.
    connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    m_timer.start(15);
}

void ModalScript::Then(Step step)
{
    m_steps.push_back(std::move(step));
}

void ModalScript::Tick()
{
    // A popup comes first, so a menu opened over a modal dialog gets the step.
    QWidget* widget = QApplication::activePopupWidget();
    if (!widget)
        widget = QApplication::activeModalWidget();
    // The same widget never takes two steps in a row. As m_last is a QPointer, it turns null when
    // the widget is destroyed, so a new one at the same address is not mistaken for it. With no
    // step left, the widget stays open.
    if (!widget || !widget->isVisible() || widget == m_last || m_steps.empty())
        return;
    m_last = widget;
    // All state is updated before the step runs, because a step may open another dialog whose
    // event loop calls Tick again. Done is therefore already true while the last step is running.
    Step step = std::move(m_steps.front());
    m_steps.pop_front();
    ++m_handled;
    step(widget);
}

std::vector<tavrel::CSocketLayer*> Chain(tavrel::CLayeredSocket& socket)
{
    std::vector<tavrel::CSocketLayer*> chain;
    // The limit of eight ends the walk even if the links form a ring.
    for (tavrel::CSocketLayer* layer = socket.*SocketPeek::kTop; layer && chain.size() < 8;
         layer = layer->*LayerPeek::kLower) {
        chain.push_back(layer);
    }
    return chain;
}

ProxySettings SettingsOf(tavrel::CProxyLayer& layer)
{
    const auto& host = layer.*ProxyPeek::kHost;
    const auto& user = layer.*ProxyPeek::kUser;
    const auto& password = layer.*ProxyPeek::kPassword;
    // An absent user or password reads "<absent>", so a test can tell it from an empty one; an
    // absent host reads as empty.
    return ProxySettings{layer.*ProxyPeek::kType,   host.value_or(""),
                         layer.*ProxyPeek::kPort,   (layer.*ProxyPeek::kUseCredentials) != 0,
                         user.value_or("<absent>"), password.value_or("<absent>")};
}

}  // namespace clienttest
