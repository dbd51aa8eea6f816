// CWinApp: the application object. AfxWinMain makes the Qt application, hooks the thread's
// message queue into Qt's event loops, routes the socket facility's message boxes to real boxes
// and runs InitInstance.
#pragma once

#include "client/afx/AfxTypes.h"

namespace afx {

class CDialog;

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();

    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // FALSE ends the application after it returns.
    virtual BOOL InitInstance();

    // The window that the application's own messages are posted to.
    CDialog* m_pMainWnd;
};

CWinApp* AfxGetApp();
CDialog* AfxGetMainWnd();

// The socket facility can run on this thread: its message queue and a socket can be made.
BOOL AfxSocketInit();

// Once per thread that shows dialogs, after the Qt application exists: the queue notifier and
// the message-box route. Idempotent.
void AfxInitThreadQueue();

int AfxWinMain(int argc, char** argv);

}  // namespace afx
