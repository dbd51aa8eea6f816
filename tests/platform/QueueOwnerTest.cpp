// The owning thread's side of its queue: its own posts and another thread's interleaved keep the
// order of posting, whether or not the queue's descriptor was handed out (and while it was, the
// descriptor is readable exactly while a message waits); a descriptor asked for late is readable
// for what already waits; a thread that never asked for it is still woken by another thread's
// post; its windows are found by their own thread as by any other, and not once destroyed; and a
// GetMessageA loop sees socket readiness while its queue keeps refilling itself.
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel32.h"
#include "tests/common/Loop.h"
#include "tests/platform/RawPeer.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

constexpr win::UINT kMsg = win::WM_USER + 200;

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Runs body on a thread of its own, so that its queue starts fresh (never polled).
void OnFreshThread(const std::function<void()>& body)
{
    std::thread(body).join();
}

// A second thread that posts to a window when told to, one post per request.
class Poster {
public:
    explicit Poster(win::HWND target)
        : m_thread([this, target] {
              std::unique_lock<std::mutex> lock(m_mutex);
              for (;;) {
                  m_cv.wait(lock, [&] { return m_pending != 0 || m_stop; });
                  if (m_pending == 0)
                      return;
                  ok = ok && win::PostMessageA(target, kMsg, m_pending, 0) != win::FALSE;
                  m_pending = 0;
                  m_cv.notify_all();
              }
          })
    {
    }
    ~Poster()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    // Returns once the post has been made.
    void Post(win::WPARAM value)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending = value;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_pending == 0; });
    }
    bool ok = true;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    win::WPARAM m_pending = 0;
    bool m_stop = false;
    std::thread m_thread;
};

struct OrderCase {
    const char* name;
    bool polled;
    unsigned seed;
};

class PostingOrder : public ::testing::TestWithParam<OrderCase> {};

// A random script of posts by the owner (O) and by another thread (T), and of single takes (P),
// checked against the order of posting after every step.
TEST_P(PostingOrder, OwnerAndOtherThreadKeepTheOrderOfPosting)
{
    const OrderCase c = GetParam();
    OnFreshThread([&] {
        RecordingWindow wnd;
        Poster other(wnd.Handle());
        const int fd = c.polled ? win::GetThreadQueueFd() : -1;
        std::mt19937 random(c.seed);
        std::vector<win::WPARAM> posted;
        std::size_t taken = 0;
        std::string script;
        for (int step = 0; step < 400; ++step) {
            const unsigned pick = random() % 3;
            const auto value = static_cast<win::WPARAM>(posted.size() + 1);
            if (pick == 0) {
                script += 'O';
                ASSERT_TRUE(win::PostMessageA(wnd.Handle(), kMsg, value, 0));
                posted.push_back(value);
            } else if (pick == 1) {
                script += 'T';
                other.Post(value);
                posted.push_back(value);
            } else if (taken < posted.size()) {
                script += 'P';
                win::MSG m{};
                ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
                win::DispatchMessageA(&m);
                ++taken;
            }
            if (c.polled) {
                ASSERT_EQ(taken < posted.size(), Readable(fd)) << script;
            }
        }
        while (taken < posted.size()) {
            win::MSG m{};
            ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
            win::DispatchMessageA(&m);
            ++taken;
        }
        if (c.polled) {
            EXPECT_FALSE(Readable(fd));
        }
        EXPECT_TRUE(other.ok);
        ASSERT_EQ(posted.size(), wnd.Messages().size());
        for (std::size_t i = 0; i < posted.size(); ++i)
            ASSERT_EQ(posted[i], wnd.Messages()[i].wParam) << "at " << i << " of " << script;
    });
}

INSTANTIATE_TEST_SUITE_P(Table, PostingOrder,
                         ::testing::Values(OrderCase{"NeverPolled", false, 1},
                                           OrderCase{"NeverPolledOtherScript", false, 7},
                                           OrderCase{"Polled", true, 1},
                                           OrderCase{"PolledOtherScript", true, 7}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(QueueOwner, DescriptorAskedForLateIsReadableForWhatWaits)
{
    OnFreshThread([] {
        RecordingWindow wnd;
        ASSERT_TRUE(win::PostMessageA(wnd.Handle(), kMsg, 1, 0));
        ASSERT_TRUE(win::PostMessageA(nullptr, kMsg, 2, 0));  // a thread message as well
        const int fd = win::GetThreadQueueFd();
        EXPECT_TRUE(Readable(fd));
        win::MSG m{};
        ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
        EXPECT_EQ(1u, m.wParam);
        EXPECT_TRUE(Readable(fd));
        ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
        EXPECT_EQ(2u, m.wParam);
        EXPECT_FALSE(Readable(fd));
    });
}

// FD_CONNECT and FD_WRITE come from one readiness report, after which the socket is quiet: only
// the queue's own signal can keep the descriptor readable for a loop nested in the first handler.
TEST(QueueOwner, EventsTranslatedTogetherKeepTheDescriptorReadableUntilTheLastIsTaken)
{
    RecordingWindow wnd;
    const int fd = win::GetThreadQueueFd();
    unsigned port = 0;
    const int listener = raw::Listen(port);
    const win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    ASSERT_EQ(0, win::WSAAsyncSelect(s, wnd.Handle(), kMsg, win::FD_CONNECT | win::FD_WRITE));
    const win::sockaddr_in a = Loopback(port);
    win::connect(s, reinterpret_cast<const win::sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 2000));
    std::vector<bool> readableIn;
    wnd.onMessage = [&](const Received&) { readableIn.push_back(Readable(fd)); };
    EXPECT_EQ(2, win::PumpThreadMessages());
    EXPECT_EQ((std::vector<int>{win::FD_CONNECT, win::FD_WRITE}), wnd.EventsOf(s));
    EXPECT_EQ((std::vector<bool>{true, false}), readableIn);
    win::closesocket(s);
    raw::Close(listener);
}

TEST(QueueOwner, NeverPolledThreadIsWokenByAnotherThreadsPost)
{
    OnFreshThread([] {
        RecordingWindow wnd;
        // Should the post not wake the wait, this timer ends it and the check below fails.
        ASSERT_NE(0u, win::SetTimer(wnd.Handle(), 1, 2000, nullptr));
        // Posted from inside the loop's first wait: the owner has nothing else queued.
        std::thread poster([h = wnd.Handle()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            win::PostMessageA(h, kMsg, 5, 0);
        });
        win::MSG m{};
        ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
        poster.join();
        EXPECT_EQ(kMsg, m.message);
        EXPECT_EQ(5u, m.wParam);
        win::KillTimer(wnd.Handle(), 1);
    });
}

TEST(QueueOwner, HandlerPostsReachANeverPolledGetMessageLoop)
{
    OnFreshThread([] {
        RecordingWindow wnd;
        // Should a post be lost, this timer ends the loop and the count below fails.
        ASSERT_NE(0u, win::SetTimer(wnd.Handle(), 1, 2000, nullptr));
        wnd.onMessage = [&](const Received& r) {
            if (r.message == kMsg && r.wParam < 5)
                win::PostMessageA(wnd.Handle(), kMsg, r.wParam + 1, 0);
            else
                win::PostQuitMessage(0);
        };
        win::PostMessageA(wnd.Handle(), kMsg, 1, 0);
        win::MSG m{};
        while (win::GetMessageA(&m, nullptr, 0, 0))
            win::DispatchMessageA(&m);
        win::KillTimer(wnd.Handle(), 1);
        ASSERT_EQ(5u, wnd.Messages().size());
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(i + 1, wnd.Messages()[i].wParam);
    });
}

TEST(QueueOwner, OwnWindowFoundLikeAnyOtherAndNotOnceDestroyed)
{
    auto wnd = std::make_unique<RecordingWindow>();
    const win::HWND h = wnd->Handle();
    const win::LONG_PTR mine = win::GetWindowLongPtrA(h, win::GWLP_USERDATA);
    ASSERT_NE(0, mine);
    win::LONG_PTR seenThere = 0;
    bool postedThere = false;
    std::thread([&] {
        seenThere = win::GetWindowLongPtrA(h, win::GWLP_USERDATA);
        postedThere = win::PostMessageA(h, kMsg, 9, 0) != win::FALSE;
    }).join();
    EXPECT_EQ(mine, seenThere);
    EXPECT_TRUE(postedThere);
    EXPECT_TRUE(win::PostMessageA(h, kMsg, 10, 0));
    RunUntilIdle(10);
    ASSERT_EQ(2u, wnd->Messages().size());
    EXPECT_EQ(9u, wnd->Messages()[0].wParam);
    wnd.reset();  // destroys the window just looked up
    win::SetLastError(0);
    EXPECT_EQ(0, win::GetWindowLongPtrA(h, win::GWLP_USERDATA));
    EXPECT_EQ(win::ERROR_INVALID_WINDOW_HANDLE, win::GetLastError());
    EXPECT_FALSE(win::PostMessageA(h, kMsg, 11, 0));
    EXPECT_FALSE(win::IsWindow(h));
}

TEST(QueueOwner, GetMessageLoopSeesReadinessWhileTheQueueRefillsItself)
{
    OnFreshThread([] {
        RecordingWindow wnd;
        win::SOCKET client = win::INVALID_SOCKET;
        win::SOCKET server = win::INVALID_SOCKET;
        ConnectedPair(client, server);
        ASSERT_EQ(0, win::WSAAsyncSelect(client, wnd.Handle(), kMsg + 1, win::FD_READ));
        ASSERT_EQ(1, win::send(server, "x", 1, 0));
        unsigned long waiting = 0;
        for (int i = 0; i < 200 && waiting == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            win::ioctlsocket(client, win::FIONREAD, &waiting);
        }
        ASSERT_EQ(1u, waiting);
        int dispatched = 0;
        bool readSeen = false;
        wnd.onMessage = [&](const Received& r) {
            if (r.message == kMsg + 1)
                readSeen = true;
            else
                win::PostMessageA(wnd.Handle(), kMsg, r.wParam + 1, 0);  // again, forever
        };
        win::PostMessageA(wnd.Handle(), kMsg, 0, 0);
        win::MSG m{};
        while (!readSeen && dispatched < 100 && win::GetMessageA(&m, nullptr, 0, 0)) {
            win::DispatchMessageA(&m);
            ++dispatched;
        }
        EXPECT_TRUE(readSeen);
        EXPECT_LE(dispatched, 3);  // looked at once per batch of messages
        win::closesocket(client);
        win::closesocket(server);
    });
}

}  // namespace
}  // namespace tavrel::test
