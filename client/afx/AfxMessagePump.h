// Runs the thread's window-message queue inside Qt: one QSocketNotifier on the queue's
// descriptor pumps it in every Qt loop, modal ones included.
#pragma once

#include <QObject>
#include <QSocketNotifier>

namespace afx {

class CThreadQueueNotifier : public QObject {
public:
    explicit CThreadQueueNotifier(QObject* parent = nullptr);

private:
    QSocketNotifier* m_pNotifier;
};

}  // namespace afx
