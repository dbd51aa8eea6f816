// Resource identifiers of the demo client: dialogs, controls, strings and the icon.
#pragma once

// Constants, not macros: the platform headers declare IDOK and friends as names.

// Dialogs.
inline constexpr int IDD_ABOUT = 100;
inline constexpr int IDD_MAIN = 102;
inline constexpr int IDD_CERTIFICATE = 127;
inline constexpr int IDD_CONNECT_TIMEOUT = 130;

// Icon.
inline constexpr int IDI_APP = 128;

// Strings.
inline constexpr int IDS_ABOUT_MENU = 101;
// Shown by CDemoApp before any dialog exists.
inline constexpr int IDS_SOCKETS_INIT_FAILED = 103;
inline constexpr int IDS_CERT_EXPIRED = 3002;
inline constexpr int IDS_CERT_NOT_YET_VALID = 3003;
inline constexpr int IDS_CERT_SEEMS_VALID = 3004;
inline constexpr int IDS_CONNECT_TIMEOUT_MENU = 3010;
inline constexpr int IDS_RESOLVE_THROUGH_PROXY_MENU = 3011;
inline constexpr int IDS_SYSTEM_TRUST_MENU = 3012;
inline constexpr int IDS_FORGET_CERTIFICATES_MENU = 3013;
inline constexpr int IDS_FORGET_ALL_MENU = 3014;

// Commands.
inline constexpr int ID_SYSCMD_ABOUT = 0x0010;
inline constexpr int ID_HELP = 0xE146;
// The main dialog's context menu.
inline constexpr int ID_CONNECT_TIMEOUT = 0x8010;
// This id and the other fixed menu commands must stay below ID_FORGET_CERTIFICATE: the menu takes
// an id from there up as an index into its server list, as long as the list reaches that far.
inline constexpr int ID_RESOLVE_THROUGH_PROXY = 0x8011;
inline constexpr int ID_SYSTEM_TRUST = 0x8012;
inline constexpr int ID_FORGET_ALL_CERTIFICATES = 0x8013;
// Forgets the remembered certificate at (id - ID_FORGET_CERTIFICATE) in the store's order.
inline constexpr int ID_FORGET_CERTIFICATE = 0x8100;

// Main dialog controls.
inline constexpr int IDC_PROXY_HOST = 1004;
inline constexpr int IDC_PROXY_PORT = 1005;
inline constexpr int IDC_HOST = 1006;
inline constexpr int IDC_PROXY_USER = 1007;
inline constexpr int IDC_PROXY_PASS = 1008;
// Enabled for each proxy type, but it opens the user and password fields only for SOCKS5 and HTTP
// 1.1.
inline constexpr int IDC_PROXY_AUTH = 1009;
inline constexpr int IDC_PORT = 1010;
// Head of the radio group that DDX_Radio and RadioGroup look up. A button's position in the group
// becomes m_nProxyType, so a button added or moved shifts the values and must be matched by the
// PROXY_ constants.
inline constexpr int IDC_PROXY_NONE = 1013;
inline constexpr int IDC_PROXY_SOCKS4 = 1014;
inline constexpr int IDC_PROXY_SOCKS4A = 1015;
inline constexpr int IDC_PROXY_SOCKS5 = 1016;
inline constexpr int IDC_PROXY_HTTP11 = 1017;
// Bound to m_ctlStatus by DDX_Control during data exchange, so status lines can be written only
// after the dialog has been set up.
inline constexpr int IDC_STATUS = 1018;
inline constexpr int IDC_USE_SSL = 1021;

// Certificate dialog controls.
inline constexpr int IDC_ALWAYS_TRUST = 1211;
inline constexpr int IDC_ISSUER_CN = 1212;
inline constexpr int IDC_ISSUER_COUNTRY = 1213;
inline constexpr int IDC_ISSUER_MAIL = 1214;
inline constexpr int IDC_ISSUER_ORG = 1215;
inline constexpr int IDC_ISSUER_OTHER = 1216;
inline constexpr int IDC_ISSUER_STATE = 1217;
inline constexpr int IDC_ISSUER_TOWN = 1218;
inline constexpr int IDC_ISSUER_UNIT = 1219;
inline constexpr int IDC_SUBJECT_CN = 1220;
inline constexpr int IDC_SUBJECT_COUNTRY = 1221;
inline constexpr int IDC_SUBJECT_MAIL = 1222;
inline constexpr int IDC_SUBJECT_ORG = 1223;
inline constexpr int IDC_SUBJECT_OTHER = 1224;
inline constexpr int IDC_SUBJECT_STATE = 1225;
inline constexpr int IDC_SUBJECT_TOWN = 1226;
inline constexpr int IDC_SUBJECT_UNIT = 1227;
inline constexpr int IDC_SUMMARY = 1228;
inline constexpr int IDC_VALID_FROM = 1229;
inline constexpr int IDC_VALID_UNTIL = 1230;
inline constexpr int IDC_CERT_NAMES = 1231;
inline constexpr int IDC_CERT_REASON = 1232;
inline constexpr int IDC_CERT_SHA256 = 1233;
inline constexpr int IDC_CERT_CHANGED = 1234;

// Connect timeout dialog controls.
inline constexpr int IDC_CONNECT_TIMEOUT = 1240;

// The usual id for labels that no code looks up, which is why several controls may share it. A
// control that must be found needs an id of its own.
inline constexpr int IDC_STATIC = (-1);
