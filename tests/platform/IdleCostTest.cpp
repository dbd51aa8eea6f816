// Idle means idle: a socket whose pending event has been posted and not re-enabled (or that has
// nothing to report) must leave the queue's descriptor quiet, so a loop polling it burns no CPU.
// This is a correctness property (a level-triggered condition left in the epoll set spins), so it
// is asserted on wake-ups and CPU time over a short idle period.
#include <functional>

#include "tests/platform/IdleMeter.h"
#include "tests/platform/StreamFixture.h"

namespace tavrel::test {
namespace {

struct IdleCase {
    const char* name;
    std::function<void(StreamFixture&)> setUp;  // leaves the socket with something unreported
};

class IdleCost : public ::testing::TestWithParam<IdleCase> {
protected:
    void TearDown() override { f.Close(); }
    StreamFixture f;
};

TEST_P(IdleCost, QuietDescriptorAndNoCpu)
{
    GetParam().setUp(f);
    RunUntilIdle(50);
    const std::size_t before = f.wnd.Messages().size();
    const Idle idle = MeasureIdle(300);
    EXPECT_LE(idle.wakeups, 1) << "the queue descriptor keeps waking the loop";
    EXPECT_LT(idle.cpuMs, 30.0);
    EXPECT_EQ(before, f.wnd.Messages().size());
}

void UnreadData(StreamFixture& f)
{
    f.Open();
    raw::SendAll(f.peer, Pattern(1000));
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_READ) == 1; }));
}

void PeerClosedWithUnreadData(StreamFixture& f)
{
    UnreadData(f);
    raw::Close(f.peer);
    f.peer = -1;
}

void AfterReset(StreamFixture& f)
{
    f.Open();
    raw::Reset(f.peer);
    f.peer = -1;
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
}

void AfterOrderlyClose(StreamFixture& f)
{
    f.Open();
    raw::Close(f.peer);
    f.peer = -1;
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_CLOSE) == 1; }));
}

void WritableAndIdle(StreamFixture& f)
{
    f.Open();
}

void LocalShutdownBoth(StreamFixture& f)
{
    f.Open();
    ASSERT_EQ(0, win::shutdown(f.s, win::SD_BOTH));
}

void FreshUnconnected(StreamFixture& f)
{
    f.s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    ASSERT_EQ(0, win::WSAAsyncSelect(f.s, f.wnd.Handle(), kSelectMsg, kAllEvents));
}

void PendingConnectionNotAccepted(StreamFixture& f)
{
    unsigned port = 0;
    f.s = Listen(port);
    ASSERT_EQ(0, win::WSAAsyncSelect(f.s, f.wnd.Handle(), kSelectMsg, kAllEvents));
    f.peer = raw::Connect(port);
    ASSERT_TRUE(RunUntil([&] { return f.wnd.Count(f.s, win::FD_ACCEPT) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdleCost,
    ::testing::Values(IdleCase{"UnreadDataReadNotReenabled", UnreadData},
                      IdleCase{"PeerClosedWithUnreadData", PeerClosedWithUnreadData},
                      IdleCase{"AfterReset", AfterReset},
                      IdleCase{"AfterOrderlyClose", AfterOrderlyClose},
                      IdleCase{"WritableAndIdle", WritableAndIdle},
                      IdleCase{"LocalShutdownBoth", LocalShutdownBoth},
                      IdleCase{"FreshUnconnected", FreshUnconnected},
                      IdleCase{"PendingConnectionNotAccepted", PendingConnectionNotAccepted}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrel::test
