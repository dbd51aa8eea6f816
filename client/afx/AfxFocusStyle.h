// The push buttons' style: the application's own, with a dotted focus rectangle inside a focused
// button, so that the focused button stands out (in Fusion a focused button and the default
// button otherwise look alike).
#pragma once

class QStyle;

namespace afx {

// One per application, owned by it.
QStyle* FocusFrameStyle();

}  // namespace afx
