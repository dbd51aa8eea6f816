// The per-thread queue: order across posting threads, a re-entered pump, the pump's budget, the
// pollable descriptor, windows that are gone, WM_QUIT, and removal of queued messages.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel32.h"
#include "tests/common/Loop.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

// Posts messages to recording windows and checks what arrives, in which order and when the queue's
// descriptor is readable. A message leaves the queue through PumpThreadMessages, which dispatches
// a batch, or through GetMessageA and DispatchMessageA one at a time; dispatching records it and
// then runs onMessage, so a handler already finds its own message in the list. Helper threads
// post, own windows or try to destroy them, and are joined before their results are read. The last
// tests turn to window classes, the default procedure and ownership.
constexpr win::UINT kMsg = win::WM_USER + 100;

// A zero timeout samples the state without waiting, and polling takes nothing from the queue, so
// it can be repeated and used inside a handler.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(MessageQueue, ThreeThreadsEachArriveInOrderOnTheOwningThread)
{
    RecordingWindow wnd;
    constexpr int kPerThread = 2000;
    const win::DWORD owner = win::GetCurrentThreadId();
    // Changes only on a delivery to the wrong thread, so a single stray one among the 6000 is
    // still visible at the end.
    win::DWORD seenOn = owner;
    wnd.onMessage = [&](const Received&) {
        if (win::GetCurrentThreadId() != owner)
            seenOn = win::GetCurrentThreadId();
    };
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        // The message number carries the thread and wParam its running index, which lets the check
        // below separate the three streams.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ASSERT_TRUE(win::PostMessageA(wnd.Handle(), kMsg + static_cast<win::UINT>(t),
                                              static_cast<win::WPARAM>(i), 0));
            }
        });
    }
    // Joining before pumping leaves all 6000 messages queued at once, which fits the limit of
    // 10000 checked further down. A larger kPerThread could make posts fail.
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(RunUntil([&] { return wnd.Messages().size() == 3 * kPerThread; }));
    RunUntilIdle(20);
    EXPECT_EQ(3u * kPerThread, wnd.Messages().size());
    EXPECT_EQ(owner, seenOn);
    // Threads may interleave freely; what must hold is that each stream counts up without a gap.
    int next[3] = {0, 0, 0};
    for (const Received& r : wnd.Messages()) {
        const int t = static_cast<int>(r.message - kMsg);
        ASSERT_EQ(static_cast<win::WPARAM>(next[t]), r.wParam) << "thread " << t;
        ++next[t];
    }
}

TEST(MessageQueue, PumpReenteredFromAHandlerKeepsTheOrder)
{
    RecordingWindow wnd;
    int nested = 0;
    wnd.onMessage = [&](const Received& r) {
        if (r.wParam == 1) {  // a handler running a modal loop of its own
            // 100 goes in behind 2, 3 and 4, so the nested pump delivers 2, 3, 4 and 100, and the
            // outer one finds nothing left. The counter holds pump calls that dispatched
            // something, not messages.
            win::PostMessageA(wnd.Handle(), kMsg, 100, 0);
            while (win::PumpThreadMessages() > 0)
                ++nested;
        }
    };
    for (win::WPARAM i = 0; i < 5; ++i)
        win::PostMessageA(wnd.Handle(), kMsg, i, 0);
    RunUntilIdle();
    std::vector<win::WPARAM> order;
    for (const Received& r : wnd.Messages())
        order.push_back(r.wParam);
    EXPECT_EQ((std::vector<win::WPARAM>{0, 1, 2, 3, 4, 100}), order);
    EXPECT_GT(nested, 0);
}

TEST(MessageQueue, PumpDispatchesOnlyWhatWasQueuedWhenItStarted)
{
    RecordingWindow wnd;
    wnd.onMessage = [&](const Received& r) {  // re-posts itself forever
        win::PostMessageA(wnd.Handle(), kMsg, r.wParam + 1, 0);
    };
    win::PostMessageA(wnd.Handle(), kMsg, 0, 0);
    win::PostMessageA(wnd.Handle(), kMsg, 0, 0);
    // Two messages wait at the start and each handler posts one more. The call stops after the
    // first two, or it would not return; the second call takes the two new ones.
    EXPECT_EQ(2, win::PumpThreadMessages());
    EXPECT_EQ(2, win::PumpThreadMessages());
    EXPECT_EQ(4u, wnd.Messages().size());
    // Without the handler nothing is posted again, so the next pump takes the two left over and
    // the one after it finds an empty queue.
    wnd.onMessage = nullptr;
    EXPECT_EQ(2, win::PumpThreadMessages());
    EXPECT_EQ(0, win::PumpThreadMessages());
}

TEST(MessageQueue, DescriptorReadableExactlyWhileAMessageIsQueued)
{
    RecordingWindow wnd;
    const int fd = win::GetThreadQueueFd();
    // Settles the queue first, so that the unreadable state checked next does not depend on
    // earlier work.
    RunUntilIdle(10);
    EXPECT_FALSE(Readable(fd));
    // Starts at the wrong value, so the check also fails if the second message is not dispatched.
    bool readableInHandler = true;
    wnd.onMessage = [&](const Received& r) {
        if (r.wParam == 2)
            readableInHandler = Readable(fd);  // the last one: queue is empty
    };
    win::PostMessageA(wnd.Handle(), kMsg, 1, 0);
    win::PostMessageA(wnd.Handle(), kMsg, 2, 0);
    EXPECT_TRUE(Readable(fd));
    win::MSG m{};
    ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
    EXPECT_TRUE(Readable(fd));  // one is still queued
    win::DispatchMessageA(&m);
    // Taking the message is what empties the queue, so the descriptor is already quiet when the
    // handler runs.
    ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
    win::DispatchMessageA(&m);
    EXPECT_FALSE(readableInHandler);
    EXPECT_FALSE(Readable(fd));
}

TEST(MessageQueue, SocketEventsTranslatedTogetherKeepTheDescriptorReadableForANestedLoop)
{
    RecordingWindow wnd;
    win::SOCKET a[2];
    win::SOCKET b[2];
    for (int i = 0; i < 2; ++i) {
        ConnectedPair(a[i], b[i]);
        ASSERT_EQ(0, win::WSAAsyncSelect(a[i], wnd.Handle(), kMsg, win::FD_READ));
        ASSERT_EQ(1, win::send(b[i], "x", 1, 0));
    }
    const int fd = win::GetThreadQueueFd();
    pollfd p{fd, POLLIN, 0};
    // Waits for readiness without pumping, so neither socket event has been dispatched when the
    // pause below ends.
    ASSERT_EQ(1, ::poll(&p, 1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both bytes have arrived
    bool readableInFirst = false;
    int nestedDispatched = 0;
    wnd.onMessage = [&](const Received&) {
        // The nested pump runs this handler again for the second socket; acting on the first
        // message alone keeps it from nesting further.
        if (wnd.Messages().size() != 1)
            return;
        // One event is being handled and the other still waits. A nested loop that polls the
        // descriptor would sleep on it if the descriptor were quiet now.
        readableInFirst = Readable(fd);
        nestedDispatched = win::PumpThreadMessages();  // a modal loop inside the handler
    };
    // A pump counts its own dispatches: one here and one in the nested call, which took the second
    // event before the outer pump reached it.
    EXPECT_EQ(1, win::PumpThreadMessages());
    EXPECT_TRUE(readableInFirst);
    EXPECT_EQ(1, nestedDispatched);
    EXPECT_EQ(2u, wnd.Messages().size());
    for (int i = 0; i < 2; ++i) {
        win::closesocket(a[i]);
        win::closesocket(b[i]);
    }
}

TEST(MessageQueue, DestroyedWindowGetsNothingAndPostFails)
{
    auto wnd = std::make_unique<RecordingWindow>();
    const win::HWND h = wnd->Handle();
    ASSERT_TRUE(win::PostMessageA(h, kMsg, 1, 0));
    const int fd = win::GetThreadQueueFd();
    // Destroys the window but keeps the recording object, whose list must still be readable to
    // show that the queued message was dropped.
    ASSERT_TRUE(win::DestroyWindow(h));
    EXPECT_FALSE(win::IsWindow(h));
    EXPECT_FALSE(Readable(fd));  // its queued message went with it
    EXPECT_FALSE(win::PostMessageA(h, kMsg, 2, 0));
    EXPECT_EQ(win::ERROR_INVALID_WINDOW_HANDLE, win::GetLastError());
    RunUntilIdle(20);
    EXPECT_TRUE(wnd->Messages().empty());
    RecordingWindow other;
    EXPECT_NE(h, other.Handle());  // window handles are never handed out again
}

TEST(MessageQueue, WindowOfAFinishedThreadRefusesPosts)
{
    win::HWND h = nullptr;
    // The temporary lives until the end of the statement, so the window is gone before the thread
    // finishes.
    std::thread([&] { h = RecordingWindow().Handle(); }).join();  // made and destroyed there
    EXPECT_FALSE(win::PostMessageA(h, kMsg, 0, 0));
    win::HWND kept = nullptr;
    std::thread([&] {
        static win::LRESULT (*proc)(win::HWND, win::UINT, win::WPARAM, win::LPARAM) =
            [](win::HWND, win::UINT, win::WPARAM, win::LPARAM) -> win::LRESULT { return 0; };
        win::WNDCLASSEXA wc{};
        wc.lpfnWndProc = proc;
        wc.lpszClassName = "Tavrel Test Leftover";
        win::RegisterClassExA(&wc);
        kept = win::CreateWindowExA(0, "Tavrel Test Leftover", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr);
    }).join();  // the thread ends without destroying it
    // Shows that the window was created, so the refusals below come from the end of its thread and
    // not from a failed creation.
    ASSERT_NE(nullptr, kept);
    EXPECT_FALSE(win::IsWindow(kept));
    EXPECT_FALSE(win::PostMessageA(kept, kMsg, 0, 0));
}

TEST(MessageQueue, PostFailsWhenTheQueueIsFull)
{
    RecordingWindow wnd;
    int accepted = 0;
    // The bound of 20000 ends the loop if no limit applies. With the limit, post 10001 is refused
    // and its error is read straight after.
    while (accepted < 20000 && win::PostMessageA(wnd.Handle(), kMsg, 0, 0))
        ++accepted;
    EXPECT_EQ(10000, accepted);
    EXPECT_EQ(win::ERROR_NOT_ENOUGH_QUOTA, win::GetLastError());
    RunUntilIdle(10);
    EXPECT_EQ(10000u, wnd.Messages().size());
    // Draining the queue makes room again; a full queue is not a lasting state.
    EXPECT_TRUE(win::PostMessageA(wnd.Handle(), kMsg, 0, 0));
}

TEST(MessageQueue, QuitEndsGetMessageAfterQueuedMessages)
{
    RecordingWindow wnd;
    win::PostMessageA(wnd.Handle(), kMsg, 7, 0);
    win::PostQuitMessage(3);
    win::MSG m{};
    int got = 0;
    // GetMessageA returns zero for WM_QUIT but still fills in m, so the exit code 3 can be read
    // from wParam after the loop. The message posted earlier comes out first.
    while (win::GetMessageA(&m, nullptr, 0, 0)) {
        win::DispatchMessageA(&m);
        ++got;
    }
    EXPECT_EQ(1, got);
    EXPECT_EQ(win::WM_QUIT, m.message);
    EXPECT_EQ(3u, m.wParam);
}

TEST(MessageQueue, RemoveQueuedMessagesTakesOnlyWhatMatches)
{
    RecordingWindow wnd;
    for (win::WPARAM i = 0; i < 6; ++i)
        win::PostMessageA(wnd.Handle(), kMsg, i, 0);
    std::vector<win::WPARAM> removed;
    // The first callback selects and the second receives what was taken out, in queue order.
    // Removed messages are not dispatched, and the even ones keep their places.
    win::RemoveQueuedMessages([](const win::MSG& m) { return m.wParam % 2 == 1; },
                              [&](const win::MSG& m) { removed.push_back(m.wParam); });
    EXPECT_EQ((std::vector<win::WPARAM>{1, 3, 5}), removed);
    RunUntilIdle();
    std::vector<win::WPARAM> order;
    for (const Received& r : wnd.Messages())
        order.push_back(r.wParam);
    EXPECT_EQ((std::vector<win::WPARAM>{0, 2, 4}), order);
}

TEST(Windows, ClassRegisteredTwiceFailsQuietlyAndUserDataRoundTrips)
{
    // Has to come first: the registration below must find the name taken.
    RecordingWindow first;  // registers the class
    win::WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](win::HWND, win::UINT, win::WPARAM, win::LPARAM) -> win::LRESULT {
        return 99;
    };
    wc.lpszClassName = "Tavrel Platform Test Window";
    EXPECT_EQ(0, win::RegisterClassExA(&wc));
    EXPECT_EQ(win::ERROR_CLASS_ALREADY_EXISTS, win::GetLastError());
    // Created after the refused registration. Had the new procedure replaced the old one, this
    // window would record nothing.
    RecordingWindow second;  // still the first procedure
    win::PostMessageA(second.Handle(), kMsg, 1, 0);
    RunUntilIdle(10);
    EXPECT_EQ(1u, second.Messages().size());
    EXPECT_EQ(reinterpret_cast<win::LONG_PTR>(&second),
              win::GetWindowLongPtrA(second.Handle(), win::GWLP_USERDATA));
    EXPECT_EQ(nullptr, win::CreateWindowExA(0, "No Such Class", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                            nullptr, nullptr));
    EXPECT_EQ(win::ERROR_CANNOT_FIND_WND_CLASS, win::GetLastError());
}

// The queued WM_CLOSE reaches the default procedure, which destroys the window. Calling that
// procedure afterwards with the dead handle must still return 0.
TEST(Windows, DefaultProcedureDestroysOnClose)
{
    RecordingWindow wnd;  // hands WM_CLOSE (below WM_USER) to DefWindowProcA
    const win::HWND h = wnd.Handle();
    ASSERT_TRUE(win::PostMessageA(h, win::WM_CLOSE, 0, 0));
    RunUntilIdle(10);
    EXPECT_FALSE(win::IsWindow(h));
    EXPECT_EQ(0, win::DefWindowProcA(h, win::WM_USER, 1, 2));
}

TEST(Windows, DestroyOnlyOnTheOwningThread)
{
    RecordingWindow wnd;
    // Starts as TRUE so that the refusal has to be stored by the other thread.
    win::BOOL fromOther = win::TRUE;
    std::thread([&] { fromOther = win::DestroyWindow(wnd.Handle()); }).join();
    EXPECT_FALSE(fromOther);
    EXPECT_TRUE(win::IsWindow(wnd.Handle()));
}

}  // namespace
}  // namespace tavrel::test
