/*
 * Starts the application and connects the socket layer to Qt. AfxWinMain creates the QApplication,
 * sets up the thread's queue and then runs the registered CWinApp, which must have been
 * constructed by then, or it returns 1. The constructor registers the object, and the latest one
 * wins.
 */
#include "client/afx/AfxApp.h"

#include <QApplication>

#include "client/afx/AfxDialog.h"
#include "client/afx/AfxMessageBox.h"
#include "client/afx/AfxMessagePump.h"
#include "platform/winsock.h"

namespace afx {
namespace {

CWinApp* g_pApp = nullptr;

}  // namespace

CWinApp::CWinApp() : m_pMainWnd(nullptr)
{
    g_pApp = this;
}

CWinApp::~CWinApp()
{
    // An older object must not unregister a newer one.
    if (g_pApp == this)
        g_pApp = nullptr;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

CWinApp* AfxGetApp()
{
    return g_pApp;
}

CDialog* AfxGetMainWnd()
{
    return g_pApp ? g_pApp->m_pMainWnd : nullptr;
}

BOOL AfxSocketInit()
{
    if (win::GetThreadQueueFd() < 0)
        return FALSE;
    // The probe is never connected; it only shows that a socket can be made.
    const win::SOCKET probe = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    if (probe == win::INVALID_SOCKET)
        return FALSE;
    win::closesocket(probe);
    return TRUE;
}

void AfxInitThreadQueue()
{
    static thread_local CThreadQueueNotifier* notifier = nullptr;
    if (notifier || !QCoreApplication::instance())
        return;
    // Qt's parent ownership deletes the notifier together with the application object.
    notifier = new CThreadQueueNotifier(QCoreApplication::instance());
    win::SetMessageBoxHandler([](win::HWND, const char* text, const char* caption, UINT type) {
        return ShowModalMessageBox(QString::fromUtf8(text ? text : ""),
                                   QString::fromUtf8(caption ? caption : ""), type);
    });
}

int AfxWinMain(int argc, char** argv)
{
    QApplication application(argc, argv);
    AfxInitThreadQueue();
    CWinApp* app = AfxGetApp();
    if (!app)
        return 1;
    // A FALSE InitInstance ends the application; the dialog-based client always ends this way.
    return app->InitInstance() ? application.exec() : 0;
}

}  // namespace afx
