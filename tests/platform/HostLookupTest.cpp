// Host lookups: localhost through the system resolver, every failure through the resolver hook
// (never the real resolver), cancellation, and the blocking gethostbyname.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/common/Loop.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

// The message number each lookup is asked to post on completion.
constexpr win::UINT kDone = win::WM_USER + 1;

// Restores the system resolver whatever the test does.
struct HookGuard {
    // Tests declare what the hook captures by reference before the guard. Locals are destroyed in
    // reverse order, so the system resolver is back before those variables go.
    explicit HookGuard(win::ResolverHook hook) { win::SetResolverHook(std::move(hook)); }
    ~HookGuard() { win::SetResolverHook(nullptr); }
};

// A hostent holds pointers and is written at the very start of the buffer, so the buffer needs
// pointer alignment. A misaligned one is refused, as BadArgumentsRefusedAtOnce shows by passing
// bytes + 1.
struct alignas(8) LookupBuffer {
    char bytes[win::MAXGETHOSTSTRUCT];
};

TEST(HostLookup, LocalhostCompletesWithItsAddressInTheBuffer)
{
    RecordingWindow wnd;
    auto buf = std::make_unique<LookupBuffer>();
    // The call returns a task handle at once and the answer comes later as a window message, so
    // buf must stay alive until then.
    win::HANDLE task = win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "localhost", buf->bytes,
                                                  win::MAXGETHOSTSTRUCT);
    ASSERT_NE(nullptr, task);
    ASSERT_TRUE(RunUntil([&] { return wnd.Messages().size() == 1; }));
    // Pumps a little longer, so that a second completion for the same task would show up in the
    // count.
    RunUntilIdle(20);
    ASSERT_EQ(1u, wnd.Messages().size());
    const Received& r = wnd.Messages()[0];
    EXPECT_EQ(kDone, r.message);
    // wParam tells the caller which lookup finished. lParam packs two values, the error code and
    // the buffer length, which the two macros take apart.
    EXPECT_EQ(reinterpret_cast<win::WPARAM>(task), r.wParam);
    ASSERT_EQ(0, win::WSAGETASYNCERROR(r.lParam));
    // More than the bare struct, since the name, the pointer lists and the address are stored in
    // the same buffer.
    EXPECT_GT(win::WSAGETASYNCBUFLEN(r.lParam), sizeof(win::hostent));
    const auto* he = reinterpret_cast<const win::hostent*>(buf->bytes);
    EXPECT_EQ(win::AF_INET, he->h_addrtype);
    EXPECT_EQ(4, he->h_length);
    ASSERT_NE(nullptr, he->h_addr_list[0]);
    std::uint32_t addr;
    std::memcpy(&addr, he->h_addr_list[0], 4);
    EXPECT_EQ(win::htonl(win::INADDR_LOOPBACK), addr);
    EXPECT_GE(he->h_name, buf->bytes);  // everything lies inside the caller's buffer
    EXPECT_LT(he->h_name, buf->bytes + win::MAXGETHOSTSTRUCT);
    // Once the completion has been delivered, the task is over: the handle gets WSAEALREADY, not a
    // second success.
    EXPECT_EQ(win::SOCKET_ERROR, win::WSACancelAsyncRequest(task));  // done: too late
    EXPECT_EQ(win::WSAEALREADY, win::WSAGetLastError());
}

// The hook returns the WSA code itself, and the same number must reach the caller unchanged by
// both routes.
struct FailureCase {
    const char* name;
    int hookResult;
};

class LookupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LookupFailure, ArrivesAsTheAsyncErrorAndBlockingError)
{
    const int code = GetParam().hookResult;
    // The code is captured by value and the address list left untouched, so the result alone
    // decides the failure.
    HookGuard hook([code](const std::string&, std::vector<std::uint32_t>&) { return code; });
    RecordingWindow wnd;
    auto buf = std::make_unique<LookupBuffer>();
    // Fills the buffer with a known pattern so that a write by the lookup can be seen.
    std::memset(buf->bytes, 0x5A, sizeof buf->bytes);
    ASSERT_NE(nullptr, win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "no-such-host.invalid",
                                                  buf->bytes, win::MAXGETHOSTSTRUCT));
    ASSERT_TRUE(RunUntil([&] { return wnd.Messages().size() == 1; }));
    RunUntilIdle(20);
    ASSERT_EQ(1u, wnd.Messages().size());
    EXPECT_EQ(code, win::WSAGETASYNCERROR(wnd.Messages()[0].lParam));
    EXPECT_EQ(0x5A, static_cast<unsigned char>(buf->bytes[0]));  // nothing written on failure

    // The blocking call runs the same hook, but reports failure as a null result with the code in
    // the thread's last error instead of in a message.
    EXPECT_EQ(nullptr, win::gethostbyname("no-such-host.invalid"));
    EXPECT_EQ(code, win::WSAGetLastError());
}

INSTANTIATE_TEST_SUITE_P(Hook, LookupFailure,
                         ::testing::Values(FailureCase{"HostNotFound", win::WSAHOST_NOT_FOUND},
                                           FailureCase{"TryAgain", win::WSATRY_AGAIN},
                                           FailureCase{"NoRecovery", win::WSANO_RECOVERY},
                                           FailureCase{"NoData", win::WSANO_DATA}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HostLookup, CancelledLookupNeverWritesAndPostsNothing)
{
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> calls{0};
    HookGuard hook([&](const std::string&, std::vector<std::uint32_t>& addrs) {
        // Counted before the wait, so the test can tell that the worker is inside the hook and
        // cancel at exactly that moment.
        ++calls;
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a release set before the wait begins. The limit of 5 seconds frees
        // the worker if a failed assertion ends the test before release is set.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
        // The hook goes on to succeed with a good address, so only the cancellation can keep the
        // result from being written and posted.
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    RecordingWindow wnd;
    auto buf = std::make_unique<LookupBuffer>();
    std::memset(buf->bytes, 0x5A, sizeof buf->bytes);
    win::HANDLE task = win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "slow.example", buf->bytes,
                                                  win::MAXGETHOSTSTRUCT);
    ASSERT_NE(nullptr, task);
    ASSERT_TRUE(RunUntil([&] { return calls.load() == 1; }));  // the worker is resolving it
    EXPECT_EQ(0, win::WSACancelAsyncRequest(task));
    {
        // Set under the mutex the hook waits with, so the change cannot slip in between its check
        // of release and its going to sleep.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // Leaves time for the released worker to finish, so a stray message or write would have
    // happened before the checks.
    RunUntilIdle(150);
    EXPECT_TRUE(wnd.Messages().empty());
    for (unsigned char c : buf->bytes)
        ASSERT_EQ(0x5A, c);
    // A task can be cancelled once; the second try gets the same answer as a finished task. A null
    // handle was never a task and gets WSAEINVAL instead.
    EXPECT_EQ(win::SOCKET_ERROR, win::WSACancelAsyncRequest(task));
    EXPECT_EQ(win::WSAEALREADY, win::WSAGetLastError());
    EXPECT_EQ(win::SOCKET_ERROR, win::WSACancelAsyncRequest(nullptr));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
}

TEST(HostLookup, CancelWhileTheCompletionIsQueuedStillWritesNothing)
{
    HookGuard hook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    RecordingWindow wnd;
    auto buf = std::make_unique<LookupBuffer>();
    std::memset(buf->bytes, 0x5A, sizeof buf->bytes);
    win::HANDLE task = win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "queued.example", buf->bytes,
                                                  win::MAXGETHOSTSTRUCT);
    // Polls the descriptor directly instead of using RunUntil, which would pump the queue and
    // deliver the completion this test needs to leave waiting.
    const int fd = win::GetThreadQueueFd();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));  // the completion waits in the queue, undelivered
    // Still succeeds although the resolver has finished: what counts is that the completion has
    // not been delivered. The buffer check below shows that the result is not copied in before
    // delivery.
    EXPECT_EQ(0, win::WSACancelAsyncRequest(task));
    RunUntilIdle(50);
    EXPECT_TRUE(wnd.Messages().empty());
    for (unsigned char c : buf->bytes)
        ASSERT_EQ(0x5A, c);
}

TEST(HostLookup, SmallBufferGetsNoBufsWithTheSizeNeeded)
{
    HookGuard hook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        for (std::uint32_t i = 1; i <= 8; ++i)
            addrs.push_back(win::htonl(0x7F000000u + i));
        return 0;
    });
    RecordingWindow wnd;
    auto buf = std::make_unique<LookupBuffer>();
    std::memset(buf->bytes, 0x5A, sizeof buf->bytes);
    // Claims 64 bytes of a buffer that is really MAXGETHOSTSTRUCT long, so an overrun lands in the
    // pattern, where the loop below finds it.
    ASSERT_NE(nullptr,
              win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "many.example", buf->bytes, 64));
    ASSERT_TRUE(RunUntil([&] { return wnd.Messages().size() == 1; }));
    const win::LPARAM l = wnd.Messages()[0].lParam;
    EXPECT_EQ(win::WSAENOBUFS, win::WSAGETASYNCERROR(l));
    // With WSAENOBUFS the length field carries the size needed, so a caller can allocate that much
    // and ask again.
    EXPECT_GT(win::WSAGETASYNCBUFLEN(l), 64);
    for (int i = 64; i < win::MAXGETHOSTSTRUCT; ++i) {
        ASSERT_EQ(0x5A, static_cast<unsigned char>(buf->bytes[i]));  // no overflow
    }
}

TEST(HostLookup, BadArgumentsRefusedAtOnce)
{
    RecordingWindow wnd;
    auto buf = std::make_unique<LookupBuffer>();
    // Bad arguments fail in the call itself, with a null handle and the last error set, so there
    // is no task and no message to wait for.
    EXPECT_EQ(nullptr, win::WSAAsyncGetHostByName(wnd.Handle(), kDone, nullptr, buf->bytes, 1024));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    EXPECT_EQ(nullptr, win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "localhost", buf->bytes + 1,
                                                  1000));  // a hostent cannot start there
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    // The name and buffer are good here; the handle belongs to no window, so there would be
    // nowhere to post the answer.
    EXPECT_EQ(nullptr, win::WSAAsyncGetHostByName(reinterpret_cast<win::HWND>(0x1234), kDone,
                                                  "localhost", buf->bytes, 1024));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
}

TEST(HostLookup, BlockingLookupIsThreadSafe)
{
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // The result is read after the call has returned, while other threads may be in
                // the same call, so a lookup elsewhere must not disturb it.
                win::hostent* he = win::gethostbyname("localhost");
                if (he == nullptr || he->h_addr_list[0] == nullptr)
                    return;
                std::uint32_t addr;
                std::memcpy(&addr, he->h_addr_list[0], 4);
                if (addr != win::htonl(win::INADDR_LOOPBACK))
                    return;
            }
            // Reached only after 20 correct lookups, since a bad one leaves the thread early. A
            // count of 4 therefore stands for 80 good results.
            ++good;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(4, good.load());
}

}  // namespace
}  // namespace tavrel::test
