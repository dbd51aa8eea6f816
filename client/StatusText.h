// Turning bytes from the network into text for the status box and the certificate dialog, so
// that nothing a peer sends can pass for a line of the application's own.
#pragma once

#include <cstddef>

#include "client/afx/AfxTypes.h"

// Bytes up to the first zero byte (at most maxLength): as UTF-8 where they are valid UTF-8,
// else byte for byte as Latin-1, so nothing a server sends is lost or garbled into U+FFFD.
afx::CString TextFromBytes(const char* bytes, std::size_t maxLength = static_cast<std::size_t>(-1));

// A zero-padded field of a certificate record: every byte up to its last non-zero one, so a
// zero byte inside a name stays in the text (and VisiblePeerText shows it) instead of ending it.
afx::CString TextFromField(const char* field, std::size_t capacity);

// Text that came from a peer, with every control character (C0, DEL, C1), the line and paragraph
// separators and the bidirectional controls written out as escapes: "\x0a", "\u202e". With
// keepLineBreaks, CR LF and a bare LF stay line breaks (a server's data block shown as a reply);
// a CR on its own is still written out, as it would not break the line anywhere else either.
afx::CString VisiblePeerText(const afx::CString& text, bool keepLineBreaks = false);
