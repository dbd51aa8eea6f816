// The bytes the proxy protocols put on the wire, by name: SOCKS4 and its SOCKS4A extension,
// SOCKS5 (RFC 1928) with user name/password authentication (RFC 1929), and the HTTP/1.1 CONNECT
// status line. Multi-byte numbers are in network byte order; field widths are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::proxywire {

// --- SOCKS4 / SOCKS4A ----------------------------------------------------------------------------
//
// Request (client to proxy):
//     +----+----+----+----+----+----+----+----+----+....+----+
//     | VN | CD | DSTPORT |      DSTIP        | USERID  |NULL|
//     +----+----+----+----+----+----+----+----+----+....+----+
//        1    1      2              4          variable   1
// SOCKS4A: DSTIP 0.0.0.x (x not 0) says that the host name follows, NUL-terminated:
//     ... | USERID |NULL| HOSTNAME |NULL|
//
// Reply (proxy to client), once per request and, for BIND, again when the peer has connected:
//     +----+----+----+----+----+----+----+----+
//     | VN | CD | DSTPORT |      DSTIP        |
//     +----+----+----+----+----+----+----+----+
//        1    1      2              4
inline constexpr std::uint8_t SOCKS4_VERSION = 4;
inline constexpr std::uint8_t SOCKS4_CMD_CONNECT = 1;
inline constexpr std::uint8_t SOCKS4_CMD_BIND = 2;
inline constexpr std::uint8_t SOCKS4A_NAME_MARKER[4] = {0, 0, 0, 1};  // DSTIP 0.0.0.1
inline constexpr std::uint8_t SOCKS4_REPLY_VERSION = 0;
inline constexpr std::uint8_t SOCKS4_GRANTED = 90;  // 91-93: rejected or failed
inline constexpr int SOCKS4_REPLY_LENGTH = 8;
inline constexpr int SOCKS4_REPLY_PORT = 2;     // offset of DSTPORT in a reply
inline constexpr int SOCKS4_REPLY_ADDRESS = 4;  // offset of DSTIP in a reply

// --- SOCKS5 (RFC 1928) ---------------------------------------------------------------------------
//
// Method selection (client to proxy) and its reply:
//     +----+----------+----------+        +----+--------+
//     |VER | NMETHODS | METHODS  |        |VER | METHOD |
//     +----+----------+----------+        +----+--------+
//     | 1  |    1     | 1 to 255 |        | 1  |   1    |
//     +----+----------+----------+        +----+--------+
//
// Request (client to proxy) and reply (proxy to client, for BIND twice):
//     +----+-----+-------+------+----------+----------+
//     |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
//     +----+-----+-------+------+----------+----------+
//     | 1  |  1  | X'00' |  1   | Variable |    2     |
//     +----+-----+-------+------+----------+----------+
//     |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
//     +----+-----+-------+------+----------+----------+
// ADDR: ATYP 1 four bytes; ATYP 3 a length byte and that many bytes of name; ATYP 4 sixteen.
inline constexpr std::uint8_t SOCKS5_VERSION = 5;
inline constexpr std::uint8_t SOCKS5_METHOD_NONE = 0;
inline constexpr std::uint8_t SOCKS5_METHOD_USER_PASSWORD = 2;
inline constexpr std::uint8_t SOCKS5_METHOD_NONE_ACCEPTABLE = 0xFF;
inline constexpr std::uint8_t SOCKS5_CMD_CONNECT = 1;
inline constexpr std::uint8_t SOCKS5_CMD_BIND = 2;
inline constexpr std::uint8_t SOCKS5_RESERVED = 0;
inline constexpr std::uint8_t SOCKS5_ATYP_IPV4 = 1;
inline constexpr std::uint8_t SOCKS5_ATYP_DOMAIN = 3;
inline constexpr std::uint8_t SOCKS5_ATYP_IPV6 = 4;
inline constexpr std::uint8_t SOCKS5_SUCCEEDED = 0;  // REP; 1-8 are failures
inline constexpr int SOCKS5_SHORT_REPLY_LENGTH = 2;  // method selection reply
inline constexpr int SOCKS5_REPLY_HEAD = 5;          // VER REP RSV ATYP and the first ADDR byte
inline constexpr int SOCKS5_REPLY_VERSION = 0;       // offsets in a reply
inline constexpr int SOCKS5_REPLY_CODE = 1;
inline constexpr int SOCKS5_REPLY_ATYP = 3;
inline constexpr int SOCKS5_REPLY_ADDRESS = 4;
inline constexpr int SOCKS5_IPV4_REPLY_LENGTH = 10;
inline constexpr int SOCKS5_IPV6_REPLY_LENGTH = 22;
inline constexpr int SOCKS5_DOMAIN_REPLY_EXTRA = 7;   // a name of L bytes: L + 7 in all
inline constexpr std::size_t SOCKS5_FIELD_MAX = 255;  // what one length byte can say

// --- SOCKS5 user name/password (RFC 1929) --------------------------------------------------------
//
// Request (client to proxy) and reply:
//     +----+------+----------+------+----------+        +----+--------+
//     |VER | ULEN |  UNAME   | PLEN |  PASSWD  |        |VER | STATUS |
//     +----+------+----------+------+----------+        +----+--------+
//     | 1  |  1   | 1 to 255 |  1   | 1 to 255 |        | 1  |   1    |
//     +----+------+----------+------+----------+        +----+--------+
inline constexpr std::uint8_t SOCKS5_AUTH_VERSION = 1;
inline constexpr std::uint8_t SOCKS5_AUTH_SUCCESS = 0;
inline constexpr int SOCKS5_AUTH_REPLY_LENGTH = 2;

// --- HTTP/1.1 CONNECT ----------------------------------------------------------------------------
//
// Request: "CONNECT host:port HTTP/1.1" CRLF "Host: host:port" CRLF [credential lines] CRLF.
// Reply header: a status line, then header lines, then an empty line; lines end in CRLF or, by
// HTTP/1.1's robustness rule, a bare LF:
//     HTTP/1.d SP ddd [SP reason] CRLF
//     *( field-line CRLF )
//     CRLF
inline constexpr char HTTP_VERSION_PREFIX[] = "HTTP/1.";  // then one digit
inline constexpr std::size_t HTTP_VERSION_LENGTH = 8;     // "HTTP/1.1"
inline constexpr std::size_t HTTP_STATUS_CODE_AT = 9;     // after the version and one space
inline constexpr std::size_t HTTP_STATUS_LINE_MIN = 12;   // "HTTP/1.1 200"
inline constexpr char HTTP_SUCCESS_CLASS = '2';           // 2xx grants the tunnel
inline constexpr int HTTP_FIRST_READ = 8;                 // shorter than any whole header

}  // namespace tavrel::proxywire
