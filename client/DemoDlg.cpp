/*
 * Turns the fields of the main dialog into one connection at a time. OnConnectButton is the
 * central path: it reads the fields, validates and keeps them, deletes the old socket, then builds
 * a new one, configures its layers and connects. Certificate questions come back as posted
 * messages whose wParam carries a heap record, freed by OnVerifyCertificate when the message is
 * handled or by DiscardPendingCertificates when it is dropped. The socket works with pointers to
 * members of the dialog, so it must be deleted before they are.
 */
#include "client/DemoDlg.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScreen>
#include <QUrl>

#include <memory>

#include "client/AboutDlg.h"
#include "client/CertificateDlg.h"
#include "client/CertificateFacts.h"
#include "client/ClientSettings.h"
#include "client/FieldRules.h"
#include "client/HostAddress.h"
#include "client/Resource.h"
#include "client/StatusText.h"
#include "client/afx/AfxMessageBox.h"

using namespace tavrel;

// OnInitDialog replaces the port and the proxy type with the kept values. Proxy authentication and
// SSL are not among the kept fields, so both start switched off in each run.
CDemoDlg::CDemoDlg(QWidget* parent)
    : afx::CDialog(IDD_MAIN, parent),
      m_pClientSocket(nullptr),
      m_nPort(21),
      m_bProxyAuth(0),
      m_nProxyType(-1),
      m_nProxyPort(0),
      m_bUseSsl(0),
      m_hAppIcon(afx::LoadIconRes(IDI_APP))
{
}

CDemoDlg::~CDemoDlg()
{
    DeleteClientSocket();
}

void CDemoDlg::DoDataExchange(afx::CDataExchange* pDX)
{
    afx::CDialog::DoDataExchange(pDX);
    afx::DDX_Control(pDX, IDC_STATUS, m_ctlStatus);
    afx::DDX_Text(pDX, IDC_HOST, m_strHost);
    afx::DDX_Text(pDX, IDC_PORT, m_nPort);
    // Each range or length check follows the exchange of its own field, because a failed check
    // puts the focus on the field exchanged last.
    afx::DDV_MinMaxInt(pDX, m_nPort, 1, 65535);
    afx::DDX_Text(pDX, IDC_PROXY_PASS, m_strProxyPass);
    afx::DDV_MaxChars(pDX, m_strProxyPass, 255);
    afx::DDX_Text(pDX, IDC_PROXY_HOST, m_strProxyHost);
    afx::DDX_Text(pDX, IDC_PROXY_USER, m_strProxyUser);
    // This limit counts characters, while SOCKS5 counts UTF-8 bytes: 200 letters é pass here but
    // take 400 bytes. ValidateCredentials therefore measures the text again for SOCKS5.
    afx::DDV_MaxChars(pDX, m_strProxyUser, 255);
    afx::DDX_Check(pDX, IDC_PROXY_AUTH, m_bProxyAuth);
    afx::DDX_Radio(pDX, IDC_PROXY_NONE, m_nProxyType);
    afx::DDX_Text(pDX, IDC_PROXY_PORT, m_nProxyPort);
    afx::DDX_Check(pDX, IDC_USE_SSL, m_bUseSsl);
    // Without a proxy the port field may hold 0 or a leftover number, and that must not block a
    // direct connection.
    if (m_nProxyType != PROXY_NONE) {
        // The range check belongs to the proxy port: that field gets the focus when it fails.
        pDX->PrepareEditCtrl(IDC_PROXY_PORT);
        afx::DDV_MinMaxInt(pDX, m_nProxyPort, 1, 65535);
    }
}

afx::BOOL CDemoDlg::OnInitDialog()
{
    afx::CDialog::OnInitDialog();
    // The About entry lives in the context menu (contextMenuEvent): the window manager's system
    // menu takes no entries here.
    SetIcon(m_hAppIcon, afx::TRUE);
    SetIcon(m_hAppIcon, afx::FALSE);
    DeleteClientSocket();
    m_nProxyType = PROXY_NONE;
    RestoreLastFields();
    UpdateData(afx::FALSE);
    // Connected after UpdateData has set the buttons, so filling the dialog does not trigger these
    // handlers; the direct call below computes the first state.
    for (QAbstractButton* radio : RadioGroup(IDC_PROXY_NONE))
        connect(radio, &QAbstractButton::toggled, this, [this] { UpdateFieldStates(); });
    if (auto* auth = qobject_cast<QAbstractButton*>(GetDlgItem(IDC_PROXY_AUTH)))
        connect(auth, &QAbstractButton::toggled, this, [this] { UpdateFieldStates(); });
    UpdateFieldStates();
    RestoreWindowSize();
    return afx::TRUE;
}

// Reads the buttons themselves, not m_nProxyType and m_bProxyAuth: those members change only with
// the next UpdateData(TRUE), too late for a click.
void CDemoDlg::UpdateFieldStates()
{
    // The position in the radio group doubles as the proxy type, so the order of the buttons must
    // match the PROXY_ constants. -1 means that no button is checked.
    int type = -1;
    const std::vector<QAbstractButton*> radios = RadioGroup(IDC_PROXY_NONE);
    for (std::size_t i = 0; i < radios.size(); ++i) {
        if (radios[i]->isChecked())
            type = static_cast<int>(i);
    }
    auto* auth = qobject_cast<QAbstractButton*>(GetDlgItem(IDC_PROXY_AUTH));
    const bool proxy = type > PROXY_NONE;
    // Only these two proxy types take a user name and password here. ValidateCredentials and
    // ConfigureLayers repeat the same condition, so a change to it belongs in all three places.
    const bool credentials =
        (type == PROXY_SOCKS5 || type == PROXY_HTTP11) && auth && auth->isChecked();
    for (int id : {IDC_PROXY_HOST, IDC_PROXY_PORT, IDC_PROXY_AUTH}) {
        if (QWidget* field = GetDlgItem(id))
            field->setEnabled(proxy);
    }
    for (int id : {IDC_PROXY_USER, IDC_PROXY_PASS}) {
        if (QWidget* field = GetDlgItem(id))
            field->setEnabled(credentials);
    }
}

void CDemoDlg::RestoreWindowSize()
{
    const QSize kept = CClientSettings::MainWindowSize();
    // Nothing usable was kept: the dialog stays at the size it already has.
    if (kept.isEmpty())
        return;
    QSize size = kept.expandedTo(minimumSize());
    // The screen may be smaller than on the last run: a kept 3000 x 2000 on a work area of 1920 x
    // 1040 becomes 1920 x 1040. The minimum is applied once more because the bound may have gone
    // below it, so on a very small screen the minimum wins.
    if (const QScreen* screen = this->screen())
        size = size.boundedTo(screen->availableGeometry().size()).expandedTo(minimumSize());
    resize(size);
}

void CDemoDlg::done(int result)
{
    // Read before the base class ends the dialog, while the window still has the size the user
    // gave it.
    CClientSettings::SetMainWindowSize(size());
    afx::CDialog::done(result);
}

void CDemoDlg::AddStatusLine(const afx::CString& line)
{
    m_ctlStatus.AppendLine(line);
}

afx::BOOL CDemoDlg::OnCommand(int id)
{
    // OK connects and leaves the dialog open; the base class would end it.
    if (id == win::IDOK) {
        OnConnectButton();
        return afx::TRUE;
    }
    return afx::CDialog::OnCommand(id);
}

namespace {

// The false result lets a check show its message and fail in one return statement.
bool Refuse(const char* text)
{
    afx::AfxMessageBox(QString::fromLatin1(text), win::MB_OK);
    return false;
}

// The name the certificate is checked against: the Host field as typed, without the brackets of
// an IPv6 address, an international name in its ASCII form.
SslClientSettings ServerCheckSettings(const afx::CString& host)
{
    SslClientSettings settings;
    const afx::CString bare = UnbracketedHost(host);
    // An IPv6 literal is no domain name and goes through without the encoding. A name such as
    // bücher.example becomes xn--bcher-kva.example, the form certificates use.
    QByteArray ascii = IsIPv6Literal(bare) ? bare.toLatin1() : QUrl::toAce(bare);
    // No ASCII form: the name as typed, which the check then refuses.
    if (ascii.isEmpty())
        ascii = bare.toUtf8();
    settings.serverName.assign(ascii.constData(), static_cast<std::size_t>(ascii.size()));
    return settings;
}

}  // namespace

bool CDemoDlg::ValidateSettings()
{
    // The chain stops at the first refusal, so the user gets one message per attempt.
    return ValidateProxy() && ValidateCredentials() && ValidateServer();
}

bool CDemoDlg::ValidateProxy()
{
    if (m_nProxyType == PROXY_NONE)
        return true;
    if (m_strProxyHost.isEmpty())
        return Refuse("Please enter the proxy host!");
    if (!IsHostNameText(m_strProxyHost))
        return Refuse("The proxy host must not contain spaces or control characters!");
    if (HasStrayBracket(m_strProxyHost))
        return Refuse("Brackets in the proxy host may only enclose an IPv6 address!");
    if (m_nProxyPort < 1 || m_nProxyPort > 65535)
        return Refuse("Please enter a valid port for the proxy!");
    return true;
}

bool CDemoDlg::ValidateCredentials()
{
    const bool socks5 = m_nProxyType == PROXY_SOCKS5;
    // SOCKS4 types and a cleared authentication box need no credentials, so whatever the two
    // fields still hold is not checked.
    if ((!socks5 && m_nProxyType != PROXY_HTTP11) || !m_bProxyAuth)
        return true;
    if (m_strProxyUser.isEmpty())
        return Refuse("Please enter the username for the proxy server!");
    if (!IsCredentialText(m_strProxyUser))
        return Refuse(
            "The username for the proxy server must not contain line breaks or NUL characters!");
    // The byte limit comes from the one-byte length of a SOCKS5 field; HTTP has no such field, so
    // the limit is not applied there.
    if (socks5 && !FitsSocks5Field(m_strProxyUser))
        return Refuse(
            "The username for the proxy server is too long: SOCKS5 allows at most 255 bytes in "
            "UTF-8!");
    if (m_strProxyPass.isEmpty())
        return Refuse("Please enter the password for the proxy server!");
    if (!IsCredentialText(m_strProxyPass))
        return Refuse(
            "The password for the proxy server must not contain line breaks or NUL characters!");
    if (socks5 && !FitsSocks5Field(m_strProxyPass))
        return Refuse(
            "The password for the proxy server is too long: SOCKS5 allows at most 255 bytes in "
            "UTF-8!");
    return true;
}

bool CDemoDlg::ValidateServer()
{
    if (m_strHost.isEmpty())
        return Refuse("Please enter a server!");
    if (!IsHostNameText(m_strHost))
        return Refuse("The server name must not contain spaces or control characters!");
    if (HasStrayBracket(m_strHost))
        return Refuse("Brackets in the server name may only enclose an IPv6 address!");
    // Measured without brackets, since OnConnectButton hands the socket the bare address. The
    // limit applies to SOCKS5 whether or not names are resolved through the proxy.
    if (m_nProxyType == PROXY_SOCKS5 && !FitsSocks5Field(UnbracketedHost(m_strHost)))
        return Refuse("The server name is too long: SOCKS5 allows at most 255 bytes in UTF-8!");
    if (m_nPort < 1 || m_nPort > 65535)
        return Refuse("Please enter a valid port for the server!");
    // The same settings builder serves this check and ConfigureSsl, so the name tested here is the
    // one the connection will use. An empty reason means the name can be checked.
    if (m_bUseSsl) {
        // A name the certificate could not be checked against is refused here, not trusted.
        const std::string why = CheckSslClientSettings(ServerCheckSettings(m_strHost));
        if (!why.empty()) {
            afx::AfxMessageBox(
                QStringLiteral("The server name cannot be checked against a certificate: %1!")
                    .arg(QString::fromStdString(why)),
                win::MB_OK);
            return false;
        }
    }
    return true;
}

void CDemoDlg::RestoreLastFields()
{
    const CClientSettings::Fields last = CClientSettings::LastFields();
    m_strHost = last.host;
    m_nPort = last.port;
    m_nProxyType = last.proxyType;
    m_strProxyHost = last.proxyHost;
    m_nProxyPort = last.proxyPort;
    m_strProxyUser = last.proxyUser;
}

// The values are matched by position, and the port and proxy type next to each other are both int:
// swapping them would still compile. Runs before the attempt, so the fields are kept even when
// connecting fails.
void CDemoDlg::KeepLastFields()
{
    // The password stays in the field for this run only.
    CClientSettings::SetLastFields(
        {m_strHost, m_nPort, m_nProxyType, m_strProxyHost, m_nProxyPort, m_strProxyUser});
}

// Runs between the creation of the socket object and Create. The SSL layer is attached before the
// proxy layer; keep this order, as it decides how the two stack. With neither SSL nor a proxy
// nothing is attached.
void CDemoDlg::ConfigureLayers()
{
    if (m_bUseSsl) {
        m_pClientSocket->AttachLayer(m_pClientSocket->m_pSslLayer);
        ConfigureSsl();
    }
    if (m_nProxyType == PROXY_NONE)
        return;
    CProxyLayer* proxy = m_pClientSocket->m_pProxyLayer;
    // These byte arrays must stay alive until ConfigureProxy returns, because it receives bare
    // pointers into them.
    const QByteArray host = UnbracketedHost(m_strProxyHost).toUtf8();
    proxy->SetResolveThroughProxy(CClientSettings::ResolveThroughProxy());
    const bool withCredentials =
        (m_nProxyType == PROXY_SOCKS5 || m_nProxyType == PROXY_HTTP11) && m_bProxyAuth;
    if (withCredentials) {
        const QByteArray user = m_strProxyUser.toUtf8();
        const QByteArray password = m_strProxyPass.toUtf8();
        proxy->ConfigureProxy(m_nProxyType, host.constData(), m_nProxyPort, user.constData(),
                              password.constData());
    } else {
        // With authentication off or a SOCKS4 type, the user name and password left in the fields
        // are not handed over.
        proxy->ConfigureProxy(m_nProxyType, host.constData(), m_nProxyPort);
    }
    m_pClientSocket->AttachLayer(proxy);
}

// The server appears in two forms: serverName is the ASCII name for the certificate check,
// destinationHost the typed host in UTF-8 without brackets. Both come from m_strHost, so they
// describe the same server.
void CDemoDlg::ConfigureSsl()
{
    SslClientSettings settings = ServerCheckSettings(m_strHost);
    // A session that verified without a question is resumed on the next connection there.
    const QByteArray destination = UnbracketedHost(m_strHost).toUtf8();
    settings.destinationHost.assign(destination.constData(),
                                    static_cast<std::size_t>(destination.size()));
    settings.destinationPort = static_cast<unsigned int>(m_nPort);
    // With the system's trust switched off, the trust members keep the defaults of
    // SslClientSettings.
    if (CClientSettings::UseSystemTrust()) {
        const QString authorities = CClientSettings::TrustedCaPath();
        // An empty path selects the system's own authorities. Otherwise a directory is used as a
        // directory, and any other path, even one that does not exist, counts as a file.
        if (authorities.isEmpty()) {
            settings.trust = SslTrust::System;
        } else {
            settings.trust = QFileInfo(authorities).isDir() ? SslTrust::Directory : SslTrust::File;
            settings.trustPath = QFile::encodeName(authorities).toStdString();
        }
    }
    m_pClientSocket->m_pSslLayer->SetClientSettings(settings);
}

// A failed load only warns and the connection goes on. The caller clears the status box first, so
// the warning stays visible above the connection's own lines.
void CDemoDlg::LoadKnownCertificates()
{
    std::string why;
    if (!m_knownCertificates.Load(&why)) {
        AddStatusLine(QStringLiteral("Warning: remembered certificates are not used: ") +
                      VisiblePeerText(QString::fromStdString(why)));
    }
}

void CDemoDlg::OnConnectButton()
{
    // Fails when a field cannot be converted or breaks a range check; the old connection is then
    // left untouched, as it is after a refusal by ValidateSettings.
    if (!UpdateData(afx::TRUE))
        return;
    if (!ValidateSettings())
        return;
    KeepLastFields();
    DeleteClientSocket();
    m_ctlStatus.Clear();
    // The socket gets the addresses of the status box and digest list, and below that of the
    // remembered certificates. All three are members of the dialog and outlive it, because the
    // destructor deletes the socket in its body, before members are destroyed.
    m_pClientSocket = new CClientSocket(&m_ctlStatus, &m_trustedDigests);
    const afx::CString server = UnbracketedHost(m_strHost);
    if (m_bUseSsl)
        LoadKnownCertificates();
    m_pClientSocket->SetServer(server, static_cast<std::uint16_t>(m_nPort), &m_knownCertificates);
    ConfigureLayers();
    // The setting is in seconds and the socket takes milliseconds: 30 becomes 30000, and 0 stays
    // 0, which means no limit.
    m_pClientSocket->SetConnectTimeout(
        static_cast<unsigned int>(CClientSettings::ConnectTimeout()) * 1000u);
    // Local port 0 lets the system choose a free one, and the null address leaves the local
    // interface open.
    m_pClientSocket->Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, nullptr);
    if (m_bUseSsl)
        m_pClientSocket->m_pSslLayer->StartClientSession();
    const QByteArray host = server.toUtf8();
    const BOOL started =
        m_pClientSocket->Connect(host.constData(), static_cast<unsigned int>(m_nPort));
    // A non-blocking connect normally returns at once with WSAEWOULDBLOCK: the attempt is under
    // way and its outcome arrives later as a socket event. Any other error has already ended it.
    if (started || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK) {
        // A proxy is the first host contacted, so an immediate failure is reported against it
        // rather than the server.
        AddStatusLine(QStringLiteral("Connecting, please wait..."));
    } else if (m_nProxyType != PROXY_NONE) {
        AddStatusLine(QStringLiteral("Error: Can't connect to proxy server."));
    } else {
        AddStatusLine(QStringLiteral("Error: Can't connect to server."));
    }
}

void CDemoDlg::OnClose()
{
    DeleteClientSocket();
    afx::CDialog::OnClose();
}

// May be called at any time and repeatedly, as deleting null does nothing. Clearing the pointer
// lets OnVerifyCertificate see that no connection is left to answer.
void CDemoDlg::DeleteClientSocket()
{
    delete m_pClientSocket;
    m_pClientSocket = nullptr;
    // A question the old connection left in the queue must not reach the next one.
    DiscardPendingCertificates();
}

void CDemoDlg::DiscardPendingCertificates()
{
    // Without a window there is no handle the queued questions could be matched by.
    const win::HWND self = GetSafeHwnd();
    if (!self)
        return;
    // The first function selects this dialog's certificate messages, the second frees the record
    // each of them carries. Without it the records would leak, since no handler will receive them.
    win::RemoveQueuedMessages(
        [self](const win::MSG& msg) {
            return msg.hwnd == self && msg.message == WM_VERIFY_CERTIFICATE;
        },
        [](const win::MSG& msg) { delete reinterpret_cast<CertificateData*>(msg.wParam); });
}

win::LRESULT CDemoDlg::WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam)
{
    if (message == WM_VERIFY_CERTIFICATE)
        return OnVerifyCertificate(wParam, lParam);
    return afx::CDialog::WindowProc(message, wParam, lParam);
}

win::LRESULT CDemoDlg::OnVerifyCertificate(win::WPARAM wParam, win::LPARAM lParam)
{
    (void)lParam;
    if (wParam == 0)
        return 0;
    // Takes ownership before any other return, so the record is freed on each path out of here.
    const std::unique_ptr<CertificateData> record(reinterpret_cast<CertificateData*>(wParam));
    if (!m_pClientSocket)
        return 0;
    CClientSocket* const asking = m_pClientSocket;
    // Host and port are copied before the dialog opens, because they are needed after it and the
    // socket may be deleted meanwhile.
    const afx::CString host = asking->ServerHost();
    const std::uint16_t port = asking->ServerPort();
    CCertificateDlg dlg;
    dlg.m_certificate = *record;
    dlg.m_strServer = HostPortText(host, port);
    // Only a Changed verdict raises the flag; a server that was never remembered does not.
    dlg.m_bChanged = RememberedVerdict(m_knownCertificates, host, port, *record) ==
                     KnownCertificates::Verdict::Changed;
    // Rejection is the starting point, so closing the dialog in any way other than OK refuses the
    // certificate.
    int decision = CERT_REPLY_REJECT;
    const bool accepted = dlg.DoModal() == win::IDOK;
    if (accepted) {
        if (dlg.m_bAlwaysTrust)
            asking->AddTrustedDigest(record->sha1Fingerprint);
        decision = CERT_REPLY_ACCEPT;
    }
    // The connection may have gone while the dialog ran; its successor never asked.
    if (m_pClientSocket == asking) {
        asking->RememberAnswer(record->sha1Fingerprint, decision == CERT_REPLY_ACCEPT);
        asking->m_pSslLayer->ReplyToNotification(record->notificationId, SSL_NOTIFY_VERIFY_CERT,
                                                 decision);
    }
    // Kept for the next runs too, once the connection has its answer.
    if (accepted && dlg.m_bAlwaysTrust)
        RememberCertificate(host, port, *record);
    return 0;
}

// Called after the reply has been sent, so the message box for a failed store does not hold up the
// handshake. A failure leaves the accepted connection as it is.
void CDemoDlg::RememberCertificate(const afx::CString& host, std::uint16_t port,
                                   const CertificateData& record)
{
    // A record that yields no SHA-256 text has nothing to be recognised by later, so nothing is
    // stored.
    const std::string sha256 = Sha256Text(record);
    if (sha256.empty())
        return;
    std::string why;
    const QByteArray name = host.toUtf8();
    if (!m_knownCertificates.Remember(std::string_view(name.constData(), name.size()), port, sha256,
                                      &why)) {
        afx::AfxMessageBox(
            QStringLiteral("The certificate of %1 could not be remembered: %2")
                .arg(HostPortText(host, port), VisiblePeerText(QString::fromStdString(why))),
            win::MB_OK | win::MB_ICONEXCLAMATION);
    }
}

void CDemoDlg::OnSysCommand(win::UINT id, win::LPARAM lParam)
{
    (void)lParam;
    // The low four bits of a system command id are reserved for the system and masked off: 0x0013
    // also matches 0x0010. A new id needs those bits clear.
    if ((id & 0xFFF0) == ID_SYSCMD_ABOUT) {
        CAboutDlg about;
        about.DoModal();
    }
}

void CDemoDlg::keyPressEvent(QKeyEvent* event)
{
    // Only F1 alone opens the box; Shift+F1 and the like go to the base class.
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        OnSysCommand(ID_SYSCMD_ABOUT, 0);
        return;
    }
    afx::CDialog::keyPressEvent(event);
}
