// Timers on the thread's queue: one shot and periodic, many at once, killed or replaced while
// their WM_TIMER waits, windows that go away, thread timers and timer procedures, order with
// posted messages, and an idle queue that stays quiet.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel32.h"
#include "tests/common/Loop.h"
#include "tests/platform/IdleMeter.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

using Clock = std::chrono::steady_clock;
// Lies in the range RecordingWindow records, so tests can post it as ordinary traffic and tell it
// from WM_TIMER by the message number alone.
constexpr win::UINT kMsg = win::WM_USER + 7;

// Keeps arrival order and duplicates: a timer that ticked twice appears twice, so the result can
// be compared both for names and for number of ticks.
std::vector<win::WPARAM> TimerIds(const RecordingWindow& wnd)
{
    std::vector<win::WPARAM> ids;
    for (const Received& r : wnd.Messages()) {
        if (r.message == win::WM_TIMER)
            ids.push_back(r.wParam);
    }
    return ids;
}

// Recounts the whole record on each call. RecordingWindow records a message before it runs
// onMessage, so a count taken inside a handler already includes the tick being handled.
int TimerCount(const RecordingWindow& wnd)
{
    return static_cast<int>(TimerIds(wnd).size());
}

// Waits without pumping until the given time has passed, so due timers pile up.
void WaitUntil(Clock::time_point when)
{
    // The clock is read again for the subtraction. If the deadline passes between the two reads,
    // the duration is negative and sleep_for returns at once.
    while (Clock::now() < when)
        std::this_thread::sleep_for(when - Clock::now());
}

// With the default waitMs of 0 this only looks and does not block. A timeout (0) and a failed poll
// (-1) both come back as false.
bool Readable(int fd, int waitMs = 0)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1;
}

TEST(Timer, OneShotKilledInItsHandlerFiresOnceAndNotEarly)
{
    RecordingWindow wnd;
    Clock::time_point firedAt{};
    wnd.onMessage = [&](const Received& r) {
        if (r.message != win::WM_TIMER)
            return;
        firedAt = Clock::now();
        EXPECT_TRUE(win::KillTimer(wnd.Handle(), r.wParam));
    };
    // Taken before SetTimer, so the measured delay can only be longer than the real one and the 30
    // ms lower bound stays valid.
    const auto start = Clock::now();
    ASSERT_EQ(7u, win::SetTimer(wnd.Handle(), 7, 30, nullptr));
    ASSERT_TRUE(RunUntil([&] { return TimerCount(wnd) == 1; }));
    // 80 is more than two further periods of 30, so a timer that survived its KillTimer would show
    // up as a second id in the comparison below.
    RunUntilIdle(80);
    EXPECT_EQ((std::vector<win::WPARAM>{7}), TimerIds(wnd));
    EXPECT_EQ(0, wnd.Messages().front().lParam);
    EXPECT_GE(firedAt - start, std::chrono::milliseconds(30));
    EXPECT_FALSE(win::KillTimer(wnd.Handle(), 7));  // gone already
}

TEST(Timer, PeriodicKeepsItsPeriodUntilKilled)
{
    RecordingWindow wnd;
    std::vector<Clock::time_point> ticks;
    wnd.onMessage = [&](const Received&) { ticks.push_back(Clock::now()); };
    const auto start = Clock::now();
    ASSERT_EQ(3u, win::SetTimer(wnd.Handle(), 3, 15, nullptr));
    ASSERT_TRUE(RunUntil([&] { return ticks.size() >= 5; }));
    ASSERT_TRUE(win::KillTimer(wnd.Handle(), 3));
    // RunUntil stops at five ticks or more, so the count at the kill is the baseline for the
    // check, not the number 5.
    const std::size_t atKill = ticks.size();
    RunUntilIdle(60);
    EXPECT_EQ(atKill, ticks.size()) << "a killed timer ticked again";
    // Checked against the common start, not the previous tick: tick 0 may not come before 15 ms
    // and tick 4 not before 75 ms. A late tick may therefore be followed by a shorter gap without
    // failing.
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        // Deadlines follow the period from the start, so the k-th tick is never before k periods.
        EXPECT_GE(ticks[i] - start, std::chrono::milliseconds(15 * (i + 1))) << "tick " << i;
    }
}

TEST(Timer, ElapseBelowTheMinimumIsClampedNotSpun)
{
    RecordingWindow wnd;
    const auto start = Clock::now();
    ASSERT_NE(0u, win::SetTimer(wnd.Handle(), 1, 0, nullptr));
    // The condition is never true, so the timer runs for the whole limit of 100.
    RunUntil([] { return false; }, 100);
    win::KillTimer(wnd.Handle(), 1);
    // Read after the kill, so it spans the timer's whole life and cannot make the upper bound
    // below too small.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(TimerCount(wnd), 1);
    // With a minimum of 10 and 100 ms elapsed, at most 100 / 10 + 1 = 11 ticks pass. The extra one
    // makes up for the fraction lost when the time and the quotient are cut to whole numbers.
    EXPECT_LE(TimerCount(wnd), elapsed / win::USER_TIMER_MINIMUM + 1);
}

TEST(Timer, ManyTimersOnTwoWindowsEachFireOnceUnderTheirOwnName)
{
    RecordingWindow a;
    RecordingWindow b;
    constexpr int kPerWindow = 150;
    for (RecordingWindow* w : {&a, &b}) {
        // Captures w by value because the handler runs after this loop variable is gone. The kill
        // names window and id together, so ending id 1 on one window must leave id 1 on the other
        // alone.
        w->onMessage = [w](const Received& r) { win::KillTimer(w->Handle(), r.wParam); };
        for (int i = 0; i < kPerWindow; ++i) {  // the same ids on both windows
            // Periods cycle through 10, 20, 30, 40 and 50 ms (i = 4 gives 50, i = 5 gives 10
            // again), so 30 timers on each window share every period and fall due together.
            ASSERT_EQ(static_cast<win::UINT_PTR>(i + 1),
                      win::SetTimer(w->Handle(), i + 1, 10 + (i % 5) * 10, nullptr));
        }
    }
    ASSERT_TRUE(RunUntil([&] { return TimerCount(a) + TimerCount(b) == 2 * kPerWindow; }));
    // Longer than the largest period of 50, so a timer that missed its kill would add a surplus
    // tick.
    RunUntilIdle(80);
    for (RecordingWindow* w : {&a, &b}) {
        std::vector<win::WPARAM> ids = TimerIds(*w);
        // Arrival follows the due times, not the ids, so the ids are sorted before being compared
        // with 1 to 150.
        std::sort(ids.begin(), ids.end());
        ASSERT_EQ(static_cast<std::size_t>(kPerWindow), ids.size());
        for (int i = 0; i < kPerWindow; ++i)
            EXPECT_EQ(static_cast<win::WPARAM>(i + 1), ids[i]);
    }
}

TEST(Timer, AtMostOneTickWaitsPerTimerAndMissedPeriodsAreNotMadeUp)
{
    RecordingWindow wnd;
    // No message count can be -1, so the check at the end also fails if the handler did not run.
    int nested = -1;
    wnd.onMessage = [&](const Received& r) {
        // The nested pump below enters this same callback for the tick. Without this return the
        // tick would wait, pump and kill as well.
        if (r.message == win::WM_TIMER)
            return;
        // A slow handler ahead of the waiting tick, then a modal loop of its own.
        WaitUntil(Clock::now() + std::chrono::milliseconds(35));
        // About 50 ms have passed since SetTimer, roughly five periods of 10, yet a single tick
        // may come out here.
        nested = win::PumpThreadMessages();
        // Ends the timer before the outer pump goes on, so the total below holds just the tick
        // taken by the nested pump.
        win::KillTimer(wnd.Handle(), 1);
    };
    ASSERT_NE(0u, win::SetTimer(wnd.Handle(), 1, 10, nullptr));
    ASSERT_TRUE(win::PostMessageA(wnd.Handle(), kMsg, 0, 0));
    WaitUntil(Clock::now() + std::chrono::milliseconds(15));
    win::PumpThreadMessages();
    RunUntilIdle(30);
    EXPECT_EQ(1, nested) << "the nested pump found more than the one waiting tick";
    EXPECT_EQ(1, TimerCount(wnd));
}

// A message ahead of a waiting WM_TIMER ends the timer in its handler; the WM_TIMER never comes.
struct EndCase {
    const char* name;
    // Called from the handler of the posted message, while timer 5 on the given window is already
    // due. It must leave no timer 5 behind, since the test finally expects KillTimer to fail.
    std::function<void(win::HWND)> end;
    int expectedTicks;  // within the quiet period afterwards
};

class TimerEndedWhileItsTickWaits : public ::testing::TestWithParam<EndCase> {};

TEST_P(TimerEndedWhileItsTickWaits, TheTickIsNeverDelivered)
{
    RecordingWindow wnd;
    const win::HWND h = wnd.Handle();
    int ticks = 0;
    wnd.onMessage = [&](const Received& r) {
        if (r.message == win::WM_TIMER) {
            ++ticks;
        } else {
            GetParam().end(h);
        }
    };
    ASSERT_NE(0u, win::SetTimer(h, 5, 10, nullptr));
    ASSERT_TRUE(win::PostMessageA(h, kMsg, 0, 0));
    // The 10 ms timer is well past due before the first pump, so its tick competes with the posted
    // message instead of arriving later.
    WaitUntil(Clock::now() + std::chrono::milliseconds(25));
    EXPECT_EQ(1, win::PumpThreadMessages());  // the posted message only
    RunUntilIdle(60);
    EXPECT_EQ(GetParam().expectedTicks, ticks);
    EXPECT_FALSE(win::KillTimer(h, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimerEndedWhileItsTickWaits,
    ::testing::Values(EndCase{"Killed", [](win::HWND h) { EXPECT_TRUE(win::KillTimer(h, 5)); }, 0},
                      EndCase{"WindowDestroyed",
                              [](win::HWND h) { EXPECT_TRUE(win::DestroyWindow(h)); }, 0},
                      EndCase{"ReplacedByALongerOne",
                              [](win::HWND h) {
                                  // A period of 60000 cannot run out during the test, so a tick
                                  // seen here could only come from the replaced timer.
                                  EXPECT_EQ(5u, win::SetTimer(h, 5, 60000, nullptr));
                                  EXPECT_TRUE(
                                      win::KillTimer(h, 5));  // only the replacement was left
                              },
                              0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Timer, ReplacingAnIdRestartsItWithTheNewPeriod)
{
    RecordingWindow wnd;
    wnd.onMessage = [&](const Received& r) { win::KillTimer(wnd.Handle(), r.wParam); };
    ASSERT_EQ(9u, win::SetTimer(wnd.Handle(), 9, 60000, nullptr));
    // Had the first period of 60000 stayed in force, id 9 would miss the limit of 2000 below.
    ASSERT_EQ(9u, win::SetTimer(wnd.Handle(), 9, 10, nullptr));
    // The return value is 1 rather than the id, because a returned 0 means failure. The tick
    // itself still carries id 0.
    ASSERT_EQ(1u, win::SetTimer(wnd.Handle(), 0, 10, nullptr));  // id 0 is a name like any other
    ASSERT_TRUE(RunUntil([&] { return TimerCount(wnd) == 2; }, 2000));
    RunUntilIdle(40);
    std::vector<win::WPARAM> ids = TimerIds(wnd);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<win::WPARAM>{0, 9}), ids);
}

TEST(Timer, WindowsThatCannotHaveTheTimer)
{
    win::HWND gone = nullptr;
    {
        RecordingWindow wnd;
        gone = wnd.Handle();
        ASSERT_NE(0u, win::SetTimer(gone, 1, 10, nullptr));
    }  // destroyed with its timer
    EXPECT_FALSE(win::KillTimer(gone, 1));
    EXPECT_EQ(0u, win::SetTimer(gone, 1, 10, nullptr));
    EXPECT_EQ(win::ERROR_INVALID_WINDOW_HANDLE, win::GetLastError());
    // Waits 40 ms for a timer of 10 ms, so one left over from the destroyed window would have made
    // the queue's descriptor readable by then.
    EXPECT_FALSE(Readable(win::GetThreadQueueFd(), 40)) << "a destroyed window's timer woke us";

    RecordingWindow mine;
    ASSERT_NE(0u, win::SetTimer(mine.Handle(), 2, 20, nullptr));
    // These three start at the opposite of what is expected, so the checks cannot pass on values
    // the other thread did not write.
    win::UINT_PTR fromOther = 1;
    win::DWORD otherError = 0;
    win::BOOL killedFromOther = win::TRUE;
    std::thread([&] {
        fromOther = win::SetTimer(mine.Handle(), 3, 10, nullptr);
        // The last error belongs to the calling thread, so it is read on this thread, and before
        // KillTimer can replace it.
        otherError = win::GetLastError();
        killedFromOther = win::KillTimer(mine.Handle(), 2);
    }).join();
    EXPECT_EQ(0u, fromOther);
    EXPECT_EQ(win::ERROR_ACCESS_DENIED, otherError);
    EXPECT_FALSE(killedFromOther);
    ASSERT_TRUE(RunUntil([&] { return TimerCount(mine) >= 1; }));  // still the owner's
    EXPECT_EQ(2u, TimerIds(mine).front());
    EXPECT_TRUE(win::KillTimer(mine.Handle(), 2));
}

struct ProcCall {
    win::HWND hwnd;
    win::UINT msg;
    win::UINT_PTR id;
};
// A timer procedure is a plain function pointer with no context argument, so its calls are
// gathered in a global. Tests that use it clear it first to drop calls from earlier tests.
std::vector<ProcCall> g_procCalls;

// Kills its own timer, so a periodic timer gives one entry. For a thread timer h is null and the
// id alone names it.
void RecordingTimerProc(win::HWND h, win::UINT m, win::UINT_PTR id, win::DWORD)
{
    g_procCalls.push_back(ProcCall{h, m, id});
    win::KillTimer(h, id);
}

TEST(Timer, TimerProcTakesTheTickInsteadOfTheWindow)
{
    g_procCalls.clear();
    RecordingWindow wnd;
    ASSERT_EQ(4u, win::SetTimer(wnd.Handle(), 4, 10, &RecordingTimerProc));
    ASSERT_TRUE(RunUntil([] { return g_procCalls.size() == 1; }));
    RunUntilIdle(40);
    ASSERT_EQ(1u, g_procCalls.size());
    EXPECT_EQ(wnd.Handle(), g_procCalls[0].hwnd);
    EXPECT_EQ(win::WM_TIMER, g_procCalls[0].msg);
    EXPECT_EQ(4u, g_procCalls[0].id);
    EXPECT_EQ(0, TimerCount(wnd));
}

TEST(Timer, ThreadTimerThroughGetMessageAndDispatch)
{
    g_procCalls.clear();
    const win::UINT_PTR id = win::SetTimer(nullptr, 0, 10, &RecordingTimerProc);
    ASSERT_NE(0u, id);
    EXPECT_EQ(id, win::SetTimer(nullptr, id, 10, &RecordingTimerProc));  // same timer, restarted
    // No timer has the name id + 1000, so this makes a second timer under a name chosen by the
    // system instead of restarting the first.
    const win::UINT_PTR second = win::SetTimer(nullptr, id + 1000, 10, &RecordingTimerProc);
    EXPECT_NE(0u, second);
    EXPECT_NE(id, second);
    EXPECT_NE(id + 1000, second) << "an unknown id on a thread timer is ignored";
    std::map<win::UINT_PTR, int> seen;
    // Ends once two different names have come. Each dispatch reaches RecordingTimerProc, which
    // kills that timer, so a name seen twice would show as a count of 2 below.
    while (seen.size() < 2) {
        win::MSG m{};
        ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));  // blocks until a timer is due
        ASSERT_EQ(win::WM_TIMER, m.message);
        EXPECT_EQ(nullptr, m.hwnd);
        EXPECT_EQ(reinterpret_cast<win::LPARAM>(&RecordingTimerProc), m.lParam);
        ++seen[m.wParam];
        win::DispatchMessageA(&m);
    }
    RunUntilIdle(40);
    EXPECT_EQ(2u, g_procCalls.size());
    EXPECT_EQ(1, seen[id]);
    EXPECT_EQ(1, seen[second]);
}

TEST(Timer, PostedTimerMessageCannotNameCodeToRun)
{
    g_procCalls.clear();
    RecordingWindow wnd;
    // The same pointer value that a genuine thread timer carries in lParam, so only the origin of
    // the message can tell the two apart. Timer 4 is not set in this test.
    const auto forged = reinterpret_cast<win::LPARAM>(&RecordingTimerProc);
    ASSERT_TRUE(win::PostMessageA(wnd.Handle(), win::WM_TIMER, 4, forged));
    ASSERT_TRUE(win::PostMessageA(nullptr, win::WM_TIMER, 4, forged));
    win::MSG m{};
    ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
    win::DispatchMessageA(&m);
    ASSERT_TRUE(win::GetMessageA(&m, nullptr, 0, 0));
    win::DispatchMessageA(&m);
    // The first two messages went through an explicit GetMessageA and DispatchMessageA; this one
    // takes the path through the pump in RunUntilIdle.
    ASSERT_TRUE(win::PostMessageA(wnd.Handle(), win::WM_TIMER, 4, forged));
    RunUntilIdle(20);
    EXPECT_TRUE(g_procCalls.empty());
}

TEST(Timer, TickJoinsTheQueueBehindWhatIsThereWhenThePumpSeesIt)
{
    RecordingWindow wnd;
    std::vector<win::UINT> order;
    wnd.onMessage = [&](const Received& r) {
        // Ticks are noted as 0 and posted messages by their wParam of 1 to 4, so one list shows
        // how both kinds interleave.
        order.push_back(r.message == win::WM_TIMER ? 0 : static_cast<win::UINT>(r.wParam));
        if (r.message == win::WM_TIMER) {
            win::KillTimer(wnd.Handle(), r.wParam);
            win::PostMessageA(wnd.Handle(), kMsg, 4, 0);  // after the tick, as posted
        }
    };
    win::PostMessageA(wnd.Handle(), kMsg, 1, 0);
    win::PostMessageA(wnd.Handle(), kMsg, 2, 0);
    ASSERT_NE(0u, win::SetTimer(wnd.Handle(), 1, 10, nullptr));
    WaitUntil(Clock::now() + std::chrono::milliseconds(20));  // due, not yet seen
    win::PostMessageA(wnd.Handle(), kMsg, 3, 0);
    // Counts messages 1, 2, 3 and the tick. Message 4 is posted by the tick's handler during this
    // pump and is left for the next one.
    EXPECT_EQ(4, win::PumpThreadMessages());
    RunUntilIdle(30);
    EXPECT_EQ((std::vector<win::UINT>{1, 2, 3, 0, 4}), order);
}

TEST(Timer, HandlerThatKeepsRepostingDoesNotStarveATimer)
{
    RecordingWindow wnd;
    int posted = 0;
    wnd.onMessage = [&](const Received& r) {
        if (r.message == win::WM_TIMER) {
            win::KillTimer(wnd.Handle(), r.wParam);
        } else if (TimerCount(wnd) == 0) {
            // Each message posts its successor, so the queue does not run empty before the tick.
            // After the tick TimerCount is 1 and the chain stops, which lets RunUntilIdle finish.
            ++posted;
            win::PostMessageA(wnd.Handle(), kMsg, 0, 0);
        }
    };
    win::PostMessageA(wnd.Handle(), kMsg, 0, 0);
    ASSERT_NE(0u, win::SetTimer(wnd.Handle(), 1, 20, nullptr));
    ASSERT_TRUE(RunUntil([&] { return TimerCount(wnd) == 1; }, 2000));
    RunUntilIdle(30);
    EXPECT_EQ(1, TimerCount(wnd));
    EXPECT_GT(posted, 0);
}

struct IdleTimerCase {
    const char* name;
    std::function<void(RecordingWindow&)> setUp;
};

class TimerIdle : public ::testing::TestWithParam<IdleTimerCase> {};

TEST_P(TimerIdle, NoWakeUpAndNoCpu)
{
    RecordingWindow wnd;
    GetParam().setUp(wnd);
    // Lets anything left by setUp drain first, so the measurement starts from a quiet queue.
    RunUntilIdle(30);
    const Idle idle = MeasureIdle(300);
    EXPECT_EQ(0, idle.wakeups);
    EXPECT_LT(idle.cpuMs, 30.0);
    EXPECT_EQ(0, TimerCount(wnd));
    // Needed for the row whose 60000 ms timer is still set. The result is not checked because the
    // other rows have no such timer.
    win::KillTimer(wnd.Handle(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimerIdle,
    ::testing::Values(IdleTimerCase{"NeverSet", [](RecordingWindow&) {}},
                      IdleTimerCase{"SetAndKilled",
                                    [](RecordingWindow& w) {
                                        // If it outlived the kill, this 10 ms timer would fall due
                                        // many times within the 300 ms measured.
                                        win::SetTimer(w.Handle(), 1, 10, nullptr);
                                        win::KillTimer(w.Handle(), 1);
                                    }},
                      IdleTimerCase{
                          "FarInTheFuture",
                          [](RecordingWindow& w) { win::SetTimer(w.Handle(), 1, 60000, nullptr); }},
                      IdleTimerCase{"WindowOfTheTimerDestroyed",
                                    [](RecordingWindow&) {
                                        // Goes out of scope when setUp returns, with its timer
                                        // still set, so the measurement runs after the window is
                                        // gone.
                                        RecordingWindow other;
                                        win::SetTimer(other.Handle(), 1, 10, nullptr);
                                    }}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrel::test
