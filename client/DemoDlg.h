// CDemoDlg: the main dialog. Validates the settings, replaces the connection by a new
// CClientSocket with the layers the settings ask for, shows the status lines, and answers the
// certificate questions the socket posts (WM_VERIFY_CERTIFICATE) through the certificate dialog.
// Its fields start as the last connection left them; the context menu holds the settings that
// have no field (connect timeout, where names are resolved, the system's trust, remembered
// certificates) and the About entry.
#pragma once

#include <QIcon>

#include <cstdint>
#include <vector>

#include "client/ClientSocket.h"
#include "client/afx/AfxDialog.h"
#include "tavrel/KnownCertificates.h"

class QMenu;

class CDemoDlg : public afx::CDialog {
public:
    explicit CDemoDlg(QWidget* parent = nullptr);
    // Also deletes the client socket: Escape ends the dialog without WM_CLOSE.
    ~CDemoDlg() override;

    void AddStatusLine(const afx::CString& line);
    win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

    CClientSocket* m_pClientSocket;
    CStatusBox m_ctlStatus;
    afx::CString m_strHost;
    int m_nPort;
    afx::CString m_strProxyPass;
    afx::CString m_strProxyHost;
    afx::CString m_strProxyUser;
    int m_bProxyAuth;
    int m_nProxyType;
    int m_nProxyPort;
    int m_bUseSsl;
    QIcon m_hAppIcon;
    CTrustedDigestList m_trustedDigests;
    // The certificates the user chose to always trust, per server, shared with the other
    // programs on the library; read again at every Connect.
    tavrel::KnownCertificates m_knownCertificates;

protected:
    void DoDataExchange(afx::CDataExchange* pDX) override;
    afx::BOOL OnInitDialog() override;
    afx::BOOL OnCommand(int id) override;
    void OnClose() override;
    void OnConnectButton();
    win::LRESULT OnVerifyCertificate(win::WPARAM wParam, win::LPARAM lParam);
    void OnSysCommand(win::UINT id, win::LPARAM lParam);
    // A context menu command (ID_CONNECT_TIMEOUT and the others of Resource.h).
    void OnMenuCommand(int id);

    // The system menu's stand-in: a context menu on the dialog background, and F1.
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Every ending of the dialog passes here: the window's size is kept for the next run.
    void done(int result) override;

private:
    bool ValidateSettings();
    bool ValidateProxy();
    bool ValidateCredentials();
    bool ValidateServer();
    void RestoreLastFields();
    void KeepLastFields();
    void ConfigureLayers();
    void ConfigureSsl();
    void LoadKnownCertificates();
    void RememberCertificate(const afx::CString& host, std::uint16_t port,
                             const tavrel::CertificateData& record);
    void AskConnectTimeout();
    // Forgets the entry's server, or every server for null.
    void ForgetCertificate(const tavrel::KnownCertificates::Entry* entry);
    // The submenu of remembered servers; returns the servers it lists, in the order of their
    // commands (ID_FORGET_CERTIFICATE + index).
    std::vector<tavrel::KnownCertificates::Entry> AddForgetEntries(QMenu& menu, int& chosen);
    void DeleteClientSocket();
    void DiscardPendingCertificates();
    // Greys the fields the chosen proxy type and authentication do not use; values are kept.
    void UpdateFieldStates();
    void RestoreWindowSize();
};
