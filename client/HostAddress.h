// Host texts as the user types them and as the client shows them: an IPv6 literal may be typed
// with or without brackets; the library takes it without them, and a status line writes it in
// brackets wherever a port follows it.
#pragma once

#include <cstdint>

#include "client/afx/AfxTypes.h"

// An IPv6 address in its text form, without brackets ("::1", "2001:db8::5").
bool IsIPv6Literal(const afx::CString& text);
// The host as the library takes it: the address inside "[...]" when it holds an IPv6 literal,
// else the text as typed.
afx::CString UnbracketedHost(const afx::CString& text);
// A bracket that does not enclose an IPv6 literal ("[example.test]", "[::1", "[::1]:443"): no
// name or address holds one.
bool HasStrayBracket(const afx::CString& text);
// "host:port", with an IPv6 literal in brackets ("[::1]:443").
afx::CString HostPortText(const afx::CString& host, std::uint16_t port);
