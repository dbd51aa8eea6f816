// AfxMessageBox: every message box of the client goes through one replaceable handler, so tests
// read the messages in order instead of running a modal loop.
#pragma once

#include <functional>

#include "client/afx/AfxTypes.h"

namespace afx {

inline constexpr UINT MB_ICONEXCLAMATION = 0x0030;

// Returns the id of the button that ended the box (win::IDOK ...).
using AfxMessageBoxHandler = std::function<int(const CString& text, UINT type)>;

// Installs a handler (an empty one restores the real box); returns the previous one.
AfxMessageBoxHandler AfxSetMessageBoxHandler(AfxMessageBoxHandler handler);
int AfxMessageBox(const CString& text, UINT type = win::MB_OK);
int AfxMessageBox(int stringId, UINT type = win::MB_OK);

// The real, modal box with the application name as its caption.
int ShowModalMessageBox(const CString& text, const CString& caption, UINT type);

}  // namespace afx
