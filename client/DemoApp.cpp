/*
 * Runs the dialog inside start-up and clears m_pMainWnd once the dialog's scope ends, so no
 * pointer to the destroyed dialog remains.
 */
#include "client/DemoApp.h"

#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxMessageBox.h"

afx::BOOL CDemoApp::InitInstance()
{
    if (!afx::AfxSocketInit()) {
        afx::AfxMessageBox(IDS_SOCKETS_INIT_FAILED, win::MB_OK);
        return afx::FALSE;
    }
    {
        CDemoDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
    }
    m_pMainWnd = nullptr;
    return afx::FALSE;
}
