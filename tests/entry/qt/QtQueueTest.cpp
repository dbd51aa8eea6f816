// tavrel::QtQueue: connections of the thread run from Qt's event loop, nested loops included.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "tavrel/QtQueue.h"
#include "tests/entry/EntryRecorder.h"
#include "tests/peers/GreetingServer.h"

namespace tavrel::test {
namespace {

Chain Local(std::uint16_t port)
{
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = port;
    return chain;
}

TEST(QtQueue, ConnectionRunsInQtsLoop)
{
    GreetingServer server;
    // Declared before the recorder, so it outlives the connection that it drives.
    QtQueue queue;
    EntryRecorder r;
    r.hook.closed = [](std::error_code) { QCoreApplication::quit(); };
    // Ends a hung run with code 1. The 0 expected from exec() therefore shows that the closed hook
    // ended the loop.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    ASSERT_TRUE(r.connection.Open(Local(server.Port())));
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
    EXPECT_EQ(r.received, kGreeting);
}

// A handler that opens a nested loop (a modal dialog would) still sees the events that follow.
TEST(QtQueue, NestedLoopInsideAHandlerKeepsDispatching)
{
    GreetingServer server;
    QtQueue queue;
    EntryRecorder r;
    bool sawDataInside = false;
    r.hook.connected = [&] {
        QEventLoop nested;
        // Set while the connected handler is still running; the data event has to be dispatched by
        // the nested loop to reach quit().
        r.hook.data = [&](std::string_view) { nested.quit(); };
        // With the nested loop as its context object, the timer is dropped when that loop is
        // destroyed and cannot call into it later.
        QTimer::singleShot(5000, &nested, [&] { nested.exit(1); });
        sawDataInside = nested.exec() == 0;
    };
    r.hook.closed = [](std::error_code) { QCoreApplication::quit(); };
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    ASSERT_TRUE(r.connection.Open(Local(server.Port())));
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(sawDataInside);
    EXPECT_EQ(r.events, (Events{"connected", "data", "closed 0"}));
}

}  // namespace
}  // namespace tavrel::test

int main(int argc, char** argv)
{
    // Qt's event loop needs the application object, so it is created before the tests run and
    // shared by them all.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
