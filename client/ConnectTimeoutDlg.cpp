/*
 * Lets the user edit the connect timeout in seconds, starting from the default and held to the
 * range the settings accept, 0 to 86400.
 */
#include "client/ConnectTimeoutDlg.h"

#include "client/ClientSettings.h"
#include "client/Resource.h"

CConnectTimeoutDlg::CConnectTimeoutDlg(QWidget* parent)
    : afx::CDialog(IDD_CONNECT_TIMEOUT, parent), m_nSeconds(CClientSettings::kDefaultConnectTimeout)
{
}

void CConnectTimeoutDlg::DoDataExchange(afx::CDataExchange* pDX)
{
    afx::CDialog::DoDataExchange(pDX);
    afx::DDX_Text(pDX, IDC_CONNECT_TIMEOUT, m_nSeconds);
    afx::DDV_MinMaxInt(pDX, m_nSeconds, 0, CClientSettings::kMaxConnectTimeout);
}
