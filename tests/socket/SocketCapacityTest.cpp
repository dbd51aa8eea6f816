// A full registry of 48,126 sockets on one thread, created and destroyed twice: nothing may be
// left over, neither descriptors nor memory nor the thread's dispatch window.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/Loop.h"
#include "tests/peers/PeerProcess.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

constexpr int kDescriptorMargin = 256;  // the test runner, gtest, the stand-in's own descriptors

// Raises the descriptor limit as far as the hard limit allows; returns the soft limit in force.
long RaiseDescriptorLimit(long wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
    if (limit.rlim_cur < target) {
        limit.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

// 48,126 sockets bound to port 0 would use up the ephemeral range that parallel tests connect
// from; instead every socket binds one reserved port on its own 127/8 address.
std::string LoopbackAddress(int i)
{
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

// One round: `real` sockets made with Create, the rest registered without a system socket.
void FillAndEmptyTheRegistry(int real, std::uint16_t port)
{
    std::vector<std::unique_ptr<RecordingSocket>> sockets;
    sockets.reserve(SOCKET_SLOTS_MAX);
    for (int i = 0; i < SOCKET_SLOTS_MAX; ++i) {
        sockets.push_back(std::make_unique<RecordingSocket>());
        RecordingSocket& s = *sockets.back();
        if (i < real) {
            ASSERT_TRUE(s.Create(port, win::SOCK_STREAM, FD_ALL_EVENTS, LoopbackAddress(i).c_str()))
                << i << " " << CLayeredSocket::GetLastSocketError();
        } else {
            ASSERT_TRUE(s.RegisterBare()) << i;
        }
        ASSERT_EQ(s.Slot(), i) << "the test needs a fresh window";
    }
    CSocketDispatchWindow* window = sockets.front()->Window();
    EXPECT_EQ(window->m_capacity, SOCKET_SLOTS_MAX);
    EXPECT_EQ(window->m_count, SOCKET_SLOTS_MAX);
    EXPECT_EQ(WM_SOCKET_EVENT_BASE + static_cast<win::UINT>(sockets.back()->Slot()), 0xBFFFu);
    RecordingSocket extra;
    EXPECT_FALSE(extra.Create(port, win::SOCK_STREAM, FD_ALL_EVENTS, "127.2.0.1"));
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEMFILE);
    RunUntilIdle(50);
    sockets.clear();
}

void RunFullTable(int real)
{
    const std::uint16_t port = ReserveFreePort();
    ASSERT_NE(port, 0);
    const int entries = DispatchEntryCount();
    const int descriptors = BaselineDescriptorCount();
    // The first round lets the allocator and the stand-in's tables reach their size; the
    // second must then end where it started.
    FillAndEmptyTheRegistry(real, port);
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(DispatchEntryCount(), entries);
    const std::size_t heap = HeapInUse();
    FillAndEmptyTheRegistry(real, port);
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(DispatchEntryCount(), entries);
    const std::size_t after = HeapInUse();
    EXPECT_LE(after, heap + 64 * 1024) << "heap grew from " << heap << " to " << after;
}

TEST(SocketCapacity, FullRegistryOfRealSocketsLeavesNothingBehind)
{
    const long limit = RaiseDescriptorLimit(SOCKET_SLOTS_MAX + kDescriptorMargin);
    if (limit < SOCKET_SLOTS_MAX + kDescriptorMargin) {
        GTEST_SKIP() << "RLIMIT_NOFILE hard limit is " << limit << ", below the "
                     << SOCKET_SLOTS_MAX + kDescriptorMargin
                     << " descriptors this test needs (raise it with ulimit -Hn)";
    }
    RunFullTable(SOCKET_SLOTS_MAX);
}

// The same with as many real sockets as the descriptor limit allows, the rest of the table
// filled without system sockets, so it runs wherever the hard limit is low.
TEST(SocketCapacity, FullRegistryWithinTheDescriptorLimitLeavesNothingBehind)
{
    const long limit = RaiseDescriptorLimit(SOCKET_SLOTS_MAX + kDescriptorMargin);
    const int real = static_cast<int>(std::min<long>(SOCKET_SLOTS_MAX, limit - kDescriptorMargin));
    ASSERT_GT(real, 0);
    RecordProperty("real_sockets", real);
    RunFullTable(real);
}

}  // namespace
}  // namespace tavrel::test
