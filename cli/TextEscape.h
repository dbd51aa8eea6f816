// Text that may hold a peer's bytes, made safe for where it is shown: a terminal (messages on
// standard error and on /dev/tty) and the strings of the JSON event log. Data itself goes to
// standard output raw; only messages pass through here.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::probe {

// Valid UTF-8 stays as it is, except what would move, break or reorder what follows on screen
// (C0 and C1 controls, DEL, the line and paragraph separators, the bidirectional controls):
// those are written out as "\x1b" or "\u202e", as the desktop client writes them. A byte that is
// not part of valid UTF-8 is written as "\xNN", and a backslash as "\\", so an escape in the
// output always stands for what the peer sent.
std::string TerminalText(std::string_view text);

// A JSON string literal, quotes included: quote, backslash and every control character escaped,
// U+2028 and U+2029 as \u escapes, and each byte that is not part of valid UTF-8 replaced by
// U+FFFD (JSON text must be Unicode).
std::string JsonString(std::string_view text);

// Decodes one UTF-8 character at text[at]: its length in bytes and its code point, or 0 when the
// bytes there are not valid UTF-8 (truncated, overlong, a surrogate or beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& codePoint);

// A server as the messages name it, "host port N", with an IPv6 address in brackets as the
// library's messages write it ("[::1] port 443").
std::string HostAndPort(std::string_view host, unsigned port);

}  // namespace tavrel::probe
