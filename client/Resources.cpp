// The client's resources: the dialog templates (dialog units), the string table and the
// application icon.
#include <QIcon>
#include <QString>

#include <array>
#include <map>

#include "client/Resource.h"
#include "client/afx/AfxResource.h"

// Holds the client's dialogs, texts and icon as constant data and hands them out by id. The
// control tables feed kDialogs, which FindDialogTemplate searches; StringTable backs
// LoadResString; LoadIconRes builds the icon from PNG files compiled into the program. Only the
// icon needs a preparing step: LoadIconRes registers the Qt resources through this function before
// it names a file in them. The function stands outside namespace afx because Q_INIT_RESOURCE does
// not work inside a namespace. An unknown id gives null, an empty string or an empty icon, not an
// error.
static void InitClientResources()
{
    // Resources compiled into a static library need an explicit reference to be linked in.
    Q_INIT_RESOURCE(client);
}

namespace afx {
namespace {

// A short name keeps the rows below readable. It is a flag like the other STY_ values, so it is
// combined with them by "|".
constexpr unsigned TAB = STY_TABSTOP;
// The rows the certificate dialog has below the summary; what followed the summary moves down.
// Without a warning its row goes, and the dialog is that much shorter (CCertificateDlg).
constexpr int kCertRowsHeight = 72;

// The four numbers in a row are x, y, width and height. The dialog is 266 by 212 and keeps a
// margin of 7: the status group ends at 7 + 252 = 259 across and 102 + 103 = 205 down. Each label
// stands right before the control it names, and the underlined letters (R, O, T, U, X, A, H, P, S,
// C) are all different, so a new caption needs a free letter. The order of the radio rows matters
// too, since DDX_Radio exchanges a position in the group and not an id.
constexpr std::array kMainControls{
    ControlTemplate{IDC_STATIC, CTL_LABEL, "P&roxy Host:", 7, 7, 37, 8, 0, 0},
    ControlTemplate{IDC_PROXY_HOST, CTL_EDIT, "", 7, 18, 56, 14, TAB, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Pr&oxy Port:", 72, 7, 35, 8, 0, 0},
    ControlTemplate{IDC_PROXY_PORT, CTL_EDIT, "", 72, 18, 40, 14, TAB, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Proxy&type:", 121, 7, 34, 8, 0, 0},
    // The group is one tab stop, entered at its checked button; the arrows move inside it.
    ControlTemplate{IDC_PROXY_NONE, CTL_RADIO, "None", 121, 16, 33, 10, STY_GROUP | TAB, 0},
    ControlTemplate{IDC_PROXY_SOCKS4, CTL_RADIO, "SOCKS4", 121, 26, 44, 10, 0, 0},
    ControlTemplate{IDC_PROXY_SOCKS4A, CTL_RADIO, "SOCKS4A", 121, 36, 49, 10, 0, 0},
    ControlTemplate{IDC_PROXY_SOCKS5, CTL_RADIO, "SOCKS5", 178, 16, 44, 10, 0, 0},
    ControlTemplate{IDC_PROXY_HTTP11, CTL_RADIO, "HTTP 1.1", 178, 26, 47, 10, 0, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Proxy &User", 7, 42, 35, 8, 0, 0},
    ControlTemplate{IDC_PROXY_USER, CTL_EDIT, "", 7, 52, 56, 14, TAB, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Pro&xy Pass", 72, 42, 36, 8, 0, 0},
    ControlTemplate{IDC_PROXY_PASS, CTL_EDIT, "", 72, 52, 40, 14, TAB | STY_PASSWORD, 0},
    ControlTemplate{IDC_PROXY_AUTH, CTL_CHECK, "Use SOCKS 5 / HTTP 1.1 &authentication", 121, 49,
                    138, 20, TAB | STY_WRAP, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "&Host", 7, 75, 16, 8, 0, 0},
    ControlTemplate{IDC_HOST, CTL_EDIT, "", 7, 85, 56, 14, TAB, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "&Port", 72, 75, 14, 8, 0, 0},
    ControlTemplate{IDC_PORT, CTL_EDIT, "", 72, 85, 40, 14, TAB, 0},
    ControlTemplate{IDC_USE_SSL, CTL_CHECK, "Use &SSL", 121, 87, 44, 10, TAB, 0},
    ControlTemplate{1, CTL_BUTTON, "&Connect", 202, 85, 50, 14, TAB | STY_DEFAULT, 0},
    // The status box takes whatever room a larger window gives.
    ControlTemplate{IDC_STATIC, CTL_GROUPBOX, "Status", 7, 102, 252, 103, STY_SIZE_X | STY_SIZE_Y,
                    0},
    ControlTemplate{IDC_STATUS, CTL_MULTILINE, "", 13, 113, 239, 86,
                    TAB | STY_READONLY | STY_VSCROLL | STY_SIZE_X | STY_SIZE_Y, 0},
};

// One name block of the certificate dialog; the subject's block is the same, 72 units lower.
#define CERT_NAME_BLOCK(dy, ORG, CN, COUNTRY, STATE, UNIT, MAIL, TOWN, OTHER)                    \
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Organization:", 41, 17 + (dy), 42, 8, 0, 0},         \
        ControlTemplate{ORG, CTL_VALUE, "Organization", 97, 17 + (dy), 88, 8, 0, 0},             \
        ControlTemplate{IDC_STATIC, CTL_LABEL, "Common Name:", 41, 28 + (dy), 51, 8, 0, 0},      \
        ControlTemplate{CN, CTL_VALUE, "Common Name", 97, 28 + (dy), 88, 8, 0, 0},               \
        ControlTemplate{IDC_STATIC, CTL_LABEL, "Country:", 41, 39 + (dy), 27, 8, 0, 0},          \
        ControlTemplate{COUNTRY, CTL_VALUE, "Country", 97, 39 + (dy), 88, 8, 0, 0},              \
        ControlTemplate{IDC_STATIC, CTL_LABEL, "State / Province:", 41, 50 + (dy), 55, 8, 0, 0}, \
        ControlTemplate{STATE, CTL_VALUE, "State", 97, 50 + (dy), 237, 8, 0, 0},                 \
        ControlTemplate{IDC_STATIC, CTL_LABEL, "Unit:", 190, 17 + (dy), 16, 8, 0, 0},            \
        ControlTemplate{UNIT, CTL_VALUE, "Unit", 216, 17 + (dy), 118, 8, 0, 0},                  \
        ControlTemplate{IDC_STATIC, CTL_LABEL, "E-Mail:", 190, 28 + (dy), 22, 8, 0, 0},          \
        ControlTemplate{MAIL, CTL_VALUE, "E-Mail", 216, 28 + (dy), 118, 8, 0, 0},                \
        ControlTemplate{IDC_STATIC, CTL_LABEL, "Town:", 190, 39 + (dy), 21, 8, 0, 0},            \
        ControlTemplate{TOWN, CTL_VALUE, "Town", 216, 39 + (dy), 118, 8, 0, 0},                  \
        ControlTemplate{IDC_STATIC, CTL_LABEL, "Other:", 41, 61 + (dy), 20, 8, 0, 0},            \
        ControlTemplate                                                                          \
    {                                                                                            \
        OTHER, CTL_VALUE, "Other", 97, 61 + (dy), 237, 8, 0, 0                                   \
    }

// The name block is used with dy 0 and dy 72, which matches its frames at y 7 and 7 + 72 = 79;
// moving one without the other pulls the fields out of their frame. The summary ends at 194 + 17 =
// 211, where the question would stand without the added rows; with them it stands at 211 + 72 =
// 283, just below the warning, which ends at 256 + 25 = 281. Neither button has STY_DEFAULT,
// unlike the buttons with id 1 in the other dialogs.
constexpr std::array kCertificateControls{
    ControlTemplate{IDC_STATIC, CTL_ICON, "", 7, 8, 20, 20, 0, 0},
    ControlTemplate{IDC_STATIC, CTL_GROUPBOX, "Issuer", 35, 7, 308, 66, 0, 0},
    CERT_NAME_BLOCK(0, IDC_ISSUER_ORG, IDC_ISSUER_CN, IDC_ISSUER_COUNTRY, IDC_ISSUER_STATE,
                    IDC_ISSUER_UNIT, IDC_ISSUER_MAIL, IDC_ISSUER_TOWN, IDC_ISSUER_OTHER),
    ControlTemplate{IDC_STATIC, CTL_GROUPBOX, "Subject", 35, 79, 308, 66, 0, 0},
    CERT_NAME_BLOCK(72, IDC_SUBJECT_ORG, IDC_SUBJECT_CN, IDC_SUBJECT_COUNTRY, IDC_SUBJECT_STATE,
                    IDC_SUBJECT_UNIT, IDC_SUBJECT_MAIL, IDC_SUBJECT_TOWN, IDC_SUBJECT_OTHER),
    ControlTemplate{IDC_STATIC, CTL_GROUPBOX, "Valid", 35, 151, 308, 34, 0, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "From:", 41, 161, 18, 8, 0, 0},
    ControlTemplate{IDC_VALID_FROM, CTL_VALUE, "From", 97, 161, 237, 8, 0, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Until:", 41, 172, 17, 8, 0, 0},
    ControlTemplate{IDC_VALID_UNTIL, CTL_VALUE, "Until", 97, 172, 237, 8, 0, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Summary:", 35, 194, 32, 8, 0, 0},
    ControlTemplate{IDC_SUMMARY, CTL_VALUE, "Summary", 97, 194, 237, 17, 0, 0},
    // Below the fields: what the certificate is for, why it failed verification, its SHA-256
    // fingerprint, and a warning when it is not the one remembered for the server. The question,
    // the check box and the buttons follow them, in the same arrangement.
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Issued for:", 35, 213, 37, 8, 0, 0},
    ControlTemplate{IDC_CERT_NAMES, CTL_VALUE, "Names", 97, 213, 237, 8, STY_SELECTABLE, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Reason:", 35, 224, 28, 8, 0, 0},
    ControlTemplate{IDC_CERT_REASON, CTL_VALUE, "Reason", 97, 224, 237, 8, STY_SELECTABLE, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "SHA-256:", 35, 235, 32, 8, 0, 0},
    ControlTemplate{IDC_CERT_SHA256, CTL_VALUE, "SHA-256", 97, 235, 237, 17,
                    STY_SELECTABLE | STY_MONOSPACE, 0},
    ControlTemplate{IDC_CERT_CHANGED, CTL_VALUE, "", 35, 256, 299, 25, 0, 0},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "Do you want to trust this certificate?", 35,
                    211 + kCertRowsHeight, 114, 8, 0, 0},
    ControlTemplate{IDC_ALWAYS_TRUST, CTL_CHECK, "Always &trust this certificate", 35,
                    239 + kCertRowsHeight, 99, 10, TAB, 0},
    ControlTemplate{2, CTL_BUTTON, "&Reject", 110, 253 + kCertRowsHeight, 50, 14, TAB, 0},
    ControlTemplate{1, CTL_BUTTON, "&Accept", 190, 253 + kCertRowsHeight, 50, 14, TAB, 0},
};

#undef CERT_NAME_BLOCK

// Both buttons end 7 units from the edges of the 200 by 61 dialog: 143 + 50 = 193 across and 40 +
// 14 = 54 down. Ids 1 and 2 are Windows' IDOK and IDCANCEL.
constexpr std::array kConnectTimeoutControls{
    ControlTemplate{IDC_STATIC, CTL_LABEL,
                    "&Seconds a connection may take to get through (0 = no limit):", 7, 7, 186, 8,
                    0, 0},
    ControlTemplate{IDC_CONNECT_TIMEOUT, CTL_EDIT, "", 7, 18, 50, 14, TAB, 0},
    ControlTemplate{1, CTL_BUTTON, "OK", 89, 40, 50, 14, TAB | STY_DEFAULT, 0},
    ControlTemplate{2, CTL_BUTTON, "Cancel", 143, 40, 50, 14, TAB, 0},
};

// The last field of a row names an icon resource. Only the icon here sets it; the one in the
// certificate table leaves it 0.
constexpr std::array kAboutControls{
    ControlTemplate{IDC_STATIC, CTL_ICON, "", 11, 17, 20, 20, 0, IDI_APP},
    ControlTemplate{IDC_STATIC, CTL_LABEL, "TavrelDemo Version 1.2", 40, 7, 119, 8, 0, 0},
    ControlTemplate{1, CTL_BUTTON, "OK", 178, 7, 50, 14, TAB | STY_DEFAULT, 0},
};

// The numbers are the font size, the width and the height. The certificate dialog's height
// includes the added rows, 274 + 72 = 346, so its buttons, which end at 325 + 14 = 339, keep the
// margin of 7. The ids must differ, because the search stops at the first match.
constexpr std::array kDialogs{
    DialogTemplate{IDD_MAIN, "Tavrel Demo", "MS Sans Serif", 8, 266, 212,
                   DLG_SYSMENU | DLG_TASKBAR | DLG_RESIZABLE, kMainControls},
    DialogTemplate{IDD_CERTIFICATE, "Accept certificate?", "MS Sans Serif", 8, 350,
                   274 + kCertRowsHeight, DLG_SYSMENU, kCertificateControls},
    DialogTemplate{IDD_CONNECT_TIMEOUT, "Connect timeout", "MS Sans Serif", 8, 200, 61, DLG_SYSMENU,
                   kConnectTimeoutControls},
    DialogTemplate{IDD_ABOUT, "Info über TavrelDemo", "MS Sans Serif", 8, 235, 55, DLG_SYSMENU,
                   kAboutControls},
};

const std::map<int, const char*>& StringTable()
{
    // Built on the first call and kept until the program ends, so LoadResString does not depend on
    // the order in which global objects are constructed. If an id were listed twice, the map would
    // keep the first text and drop the second without a message.
    static const std::map<int, const char*> table{
        {IDS_ABOUT_MENU, "Inf&o über TavrelDemo..."},
        {IDS_SOCKETS_INIT_FAILED, "Fehler beim Initialisieren der Windows-Sockets."},
        {IDS_CERT_EXPIRED, "Warning! The certificate has expired."},
        {IDS_CERT_NOT_YET_VALID, "Warning! The certificate is not yet valid."},
        {IDS_CERT_SEEMS_VALID, "The certificate seems to be valid."},
        {IDS_CONNECT_TIMEOUT_MENU, "Connect timeout..."},
        {IDS_RESOLVE_THROUGH_PROXY_MENU, "Resolve names through the proxy"},
        {IDS_SYSTEM_TRUST_MENU, "Trust the system's certificate authorities"},
        {IDS_FORGET_CERTIFICATES_MENU, "Forget remembered certificates"},
        {IDS_FORGET_ALL_MENU, "Forget all"},
    };
    return table;
}

}  // namespace

// The result points into kDialogs, so it stays valid for the whole run and the caller must not
// delete it. Callers have to expect null for an id that has no template.
const DialogTemplate* FindDialogTemplate(int id)
{
    // Taken by reference: the address of a copy would be useless once the loop ends.
    for (const DialogTemplate& dialog : kDialogs) {
        if (dialog.id == id)
            return &dialog;
    }
    return nullptr;
}

QString LoadResString(int id)
{
    const auto found = StringTable().find(id);
    // The table's texts are UTF-8, so this file must be saved that way: the "ü" in the about entry
    // is two bytes, which Latin-1 decoding would show as two wrong characters. Comparing with a
    // second StringTable() call is valid because both calls return the same map.
    return found == StringTable().end() ? QString() : QString::fromUtf8(found->second);
}

QIcon LoadIconRes(int id)
{
    if (id != IDI_APP)
        return QIcon();
    // A static initializer runs once, so the resources are registered on the first request for the
    // icon and not again. The comma expression only serves to give the call a value to store.
    static const bool loaded = (InitClientResources(), true);
    (void)loaded;
    QIcon icon;
    // Adds one file for each size, from ":/tavrel/tavrel-demo-16.png" to the 256 one, and leaves
    // the choice to QIcon when it paints. A size added here needs a PNG of that name in the
    // resources.
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/tavrel/tavrel-demo-%1.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace afx
