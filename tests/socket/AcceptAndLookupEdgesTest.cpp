// Edges of accepting and of lookups that the core guards: an accept with no slot left, a
// connect override that closes the socket while a lookup completes, a lookup reply without an
// address.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/common/Loop.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {
namespace {

std::uint16_t LocalPort(const CLayeredSocket& s)
{
    win::SOCKADDR_IN a{};
    int len = sizeof(a);
    win::getsockname(s.GetHandle(), reinterpret_cast<win::SOCKADDR*>(&a), &len);
    return win::ntohs(a.sin_port);
}

// With every slot taken, an accepted connection cannot be given a slot: Accept fails with
// WSAEMFILE, closes the accepted handle (the client sees the end) and leaves the target empty.
TEST(AcceptEdges, AcceptWithoutAFreeSlotClosesTheConnection)
{
    for (const bool layered : {false, true}) {
        SCOPED_TRACE(layered);
        EventLog log;
        RecordingLayer layer("A", &log);
        RecordingSocket listener(&log), target;
        if (layered) {
            ASSERT_TRUE(listener.AttachLayer(&layer));
        }
        ASSERT_TRUE(listener.Create(0, win::SOCK_STREAM, win::FD_ACCEPT, "127.0.0.1"));
        ASSERT_TRUE(listener.Listen(2));
        std::vector<std::unique_ptr<RecordingSocket>> bare;
        while (listener.Window()->m_count < SOCKET_SLOTS_MAX) {
            bare.push_back(std::make_unique<RecordingSocket>());
            ASSERT_TRUE(bare.back()->RegisterBare());
        }
        BOOL accepted = TRUE;
        int acceptError = 0;
        listener.onAccept = [&](int) {
            accepted = listener.Accept(target);
            acceptError = CLayeredSocket::GetLastSocketError();
        };
        const int descriptors = BaselineDescriptorCount();
        const int client = PosixConnect(LocalPort(listener));
        ASSERT_GE(client, 0);
        ASSERT_TRUE(RunUntil([&] { return listener.accepts > 0; }));
        EXPECT_FALSE(accepted);
        EXPECT_EQ(acceptError, win::WSAEMFILE);
        EXPECT_EQ(target.GetHandle(), win::INVALID_SOCKET);
        EXPECT_EQ(target.Slot(), -1);
        EXPECT_EQ(PosixReceiveSome(client, 2000), "");  // closed by the refusal
        PosixClose(client);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        bare.clear();
        RunUntilIdle();
        EXPECT_EQ(listener.accepts, 1);
    }
}

// A socket whose Connect override closes it: the lookup is over before Connect runs, so
// nothing the override does to the socket is undone afterwards, and the failure reaches
// OnConnect.
class ClosingConnectSocket : public RecordingSocket {
public:
    BOOL Connect(const win::SOCKADDR* address, int addressLength) override
    {
        ++connectCalls;
        if (address == nullptr || addressLength != 16)
            return FALSE;
        Close();
        win::WSASetLastError(win::WSAECONNABORTED);
        return FALSE;
    }
    using CLayeredSocket::Connect;
    int connectCalls = 0;
};

TEST(LookupEdges, ConnectOverrideThatClosesDuringCompletion)
{
    ScopedResolverHook hook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    ClosingConnectSocket s;
    ASSERT_TRUE(s.Create());
    ASSERT_TRUE(s.Connect("closing.example", 9));
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connectCalls, 1);
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.lastError, win::WSAECONNABORTED);
    EXPECT_FALSE(s.HasLookupBuffer());
    EXPECT_EQ(s.GetHandle(), win::INVALID_SOCKET);
}

// A lookup that succeeds without giving an address ends in OnConnect with an error, never in a
// connect to whatever the buffer held.
TEST(LookupEdges, ReplyWithoutAnAddressFails)
{
    ScopedResolverHook hook([](const std::string&, std::vector<std::uint32_t>&) { return 0; });
    RecordingSocket s;
    ASSERT_TRUE(s.Create());
    ASSERT_TRUE(s.Connect("empty.example", 9));
    ASSERT_TRUE(RunUntil([&] { return s.connects > 0; }));
    RunUntilIdle();
    EXPECT_EQ(s.connects, 1);
    EXPECT_NE(s.lastError, 0);
    EXPECT_FALSE(s.LookupPending());
    EXPECT_FALSE(s.HasLookupBuffer());
}

}  // namespace
}  // namespace tavrel::test
