// Basic names of the dialog framework: the Windows-style scalar types and the text type.
#pragma once

#include <QString>

#include "platform/user32.h"

namespace afx {

using win::BOOL;
using win::FALSE;
using win::TRUE;
using win::UINT;

// Dialog texts are Unicode; conversions to the socket facility's 8-bit texts use UTF-8.
using CString = QString;

}  // namespace afx
