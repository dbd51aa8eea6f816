// What the main dialog accepts in its text fields before anything is sent: texts that would
// change the shape of a request (a line break in an HTTP header, a zero byte that ends a name
// early) or that a protocol cannot carry (SOCKS5 counts its fields in bytes).
#pragma once

#include "client/afx/AfxTypes.h"

// A host name: no control character (C0, DEL, C1, format and bidirectional controls) and no
// space or line separator of any kind.
bool IsHostNameText(const afx::CString& text);
// A user name or password: no CR, LF or NUL; anything else a proxy may accept.
bool IsCredentialText(const afx::CString& text);
// At most 255 bytes once encoded as UTF-8, the most a SOCKS5 length byte can announce.
bool FitsSocks5Field(const afx::CString& text);
