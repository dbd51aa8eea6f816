// Serving the calling thread's queue from Qt's event loop: the connections of that thread then
// run in every Qt loop, modal dialogs included. Header only; link Tavrel::qt (Qt6::Core).
//
//     QApplication app(argc, argv);
//     tavrel::QtQueue queue;            // on the thread that opens the connections
//     tavrel::Connection connection;    // ... as with RunLoop
//     return app.exec();
#pragma once

#include <QSocketNotifier>

#include "tavrel/RunLoop.h"

namespace tavrel {

class QtQueue {
public:
    QtQueue() : m_notifier(QueueDescriptor(), QSocketNotifier::Read)
    {
        // The descriptor stays readable while messages wait, so a pump that stops at its
        // budget is simply called again.
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [] { PumpQueue(); });
    }
    QtQueue(const QtQueue&) = delete;
    QtQueue& operator=(const QtQueue&) = delete;

private:
    QSocketNotifier m_notifier;
};

}  // namespace tavrel
