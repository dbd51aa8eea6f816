// CDemoApp: starts the socket facility, runs the main dialog modally and ends with it.
#pragma once

#include "client/afx/AfxApp.h"

class CDemoApp : public afx::CWinApp {
public:
    // Always FALSE: the application ends when the dialog does.
    afx::BOOL InitInstance() override;
};
