/*
 * Builds the about dialog from its resource ID and parent widget.
 */
#include "client/AboutDlg.h"

#include "client/Resource.h"

CAboutDlg::CAboutDlg(QWidget* parent) : afx::CDialog(IDD_ABOUT, parent)
{
}
