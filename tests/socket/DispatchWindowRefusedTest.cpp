// The socket's start-up when its thread's dispatch window cannot be made (refused through the
// window seam): Create fails with WSANOTINITIALISED and keeps nothing, every attempt asks again,
// and once a window can be made the same objects work.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "tests/common/Loop.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

// Every dispatch window refused while it lives; CreateWindowExA again afterwards.
class RefusedWindows {
public:
    RefusedWindows()
    {
        SetDispatchWindowMaker([this]() -> win::HWND {
            ++m_asked;
            return nullptr;
        });
    }
    ~RefusedWindows() { SetDispatchWindowMaker({}); }
    RefusedWindows(const RefusedWindows&) = delete;
    RefusedWindows& operator=(const RefusedWindows&) = delete;
    int Asked() const { return m_asked; }

private:
    int m_asked = 0;
};

struct RefusedCase {
    const char* name;
    bool layered;
};

void PrintTo(const RefusedCase& row, std::ostream* os)
{
    *os << row.name;
}

class DispatchWindowRefused : public ::testing::TestWithParam<RefusedCase> {};

// On a thread of its own, so that no other socket holds a window for it.
TEST_P(DispatchWindowRefused, CreateFailsAndKeepsNothing)
{
    const bool layered = GetParam().layered;
    ScriptedPeer peer({ScriptedPeer::Send("hello"), ScriptedPeer::Stall()});
    std::thread([&] {
        const int entries = DispatchEntryCount();
        const int descriptors = BaselineDescriptorCount();
        EventLog log;
        RecordingLayer layer("A", &log);
        RecordingSocket s(&log);
        if (layered) {
            ASSERT_TRUE(s.AttachLayer(&layer));
        }
        {
            RefusedWindows refused;
            for (int attempt = 1; attempt <= 2; ++attempt) {
                SCOPED_TRACE(attempt);
                win::WSASetLastError(0);
                EXPECT_FALSE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
                EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSANOTINITIALISED);
                EXPECT_EQ(refused.Asked(), attempt);
                EXPECT_EQ(s.Entry(), nullptr);
                EXPECT_EQ(s.GetHandle(), win::INVALID_SOCKET);
                EXPECT_EQ(s.Slot(), -1);
                EXPECT_EQ(s.GetDispatchWindowHandle(), nullptr);
                EXPECT_EQ(DispatchEntryCount(), entries);
                EXPECT_EQ(OpenDescriptorCount(), descriptors);  // no system socket was made
            }
            // The layers stay attached for the next attempt, and heard of nothing.
            EXPECT_EQ(s.Top(), layered ? &layer : nullptr);
            EXPECT_TRUE(log.lines.empty()) << log.Joined();
        }
        ASSERT_TRUE(s.Create(0, win::SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
        EXPECT_NE(s.GetDispatchWindowHandle(), nullptr);
        EXPECT_EQ(DispatchEntryCount(), entries + 1);
        s.Connect("127.0.0.1", peer.Port());
        ASSERT_TRUE(RunUntil([&] { return s.receives > 0; }));
        RunUntilIdle();
        EXPECT_EQ(s.connects, 1);
        EXPECT_EQ(s.receives, 1);
        EXPECT_EQ(s.lastError, 0);
        if (layered) {
            EXPECT_EQ(layer.GetState(), LAYER_CONNECTED);
        }
    }).join();
}

INSTANTIATE_TEST_SUITE_P(Rows, DispatchWindowRefused,
                         ::testing::Values(RefusedCase{"Plain", false},
                                           RefusedCase{"Layered", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
