#include "client/afx/AfxMessagePump.h"

#include "platform/user32.h"

namespace afx {

CThreadQueueNotifier::CThreadQueueNotifier(QObject* parent)
    : QObject(parent),
      m_pNotifier(new QSocketNotifier(win::GetThreadQueueFd(), QSocketNotifier::Read, this))
{
    // The descriptor stays readable while messages wait; each pump dispatches at most what was
    // queued when it began, so Qt's own events get their turn in between.
    connect(m_pNotifier, &QSocketNotifier::activated, this, [] { win::PumpThreadMessages(); });
}

}  // namespace afx
