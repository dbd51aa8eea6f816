// The status box's two helpers: appending a line, and turning bytes from the network into text.
#pragma once

#include <cstddef>

#include "client/afx/AfxControls.h"

// Reads the whole text, appends line and "\r\n", sets the result as the whole text.
void AppendStatusLine(afx::CEdit& statusBox, const afx::CString& line);

// Bytes up to the first zero byte (at most maxLength): as UTF-8 where they are valid UTF-8,
// else byte for byte as Latin-1, so nothing a server sends is lost or garbled into U+FFFD.
afx::CString TextFromBytes(const char* bytes, std::size_t maxLength = static_cast<std::size_t>(-1));
