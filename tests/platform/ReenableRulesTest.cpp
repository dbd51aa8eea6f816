// The re-enabling rule of each level-triggered event as one table: a second occurrence posts
// nothing until the re-enabling call, and that call (even a failing one) posts again at once
// while the condition still holds.
#include <functional>

#include "tests/platform/StreamFixture.h"

namespace tavrel::test {
namespace {

struct Subject {
    StreamFixture f;
    win::SOCKET listener = win::INVALID_SOCKET;
    unsigned port = 0;
    std::vector<int> clients;
    win::SOCKET Watched() const { return listener != win::INVALID_SOCKET ? listener : f.s; }
    ~Subject()
    {
        for (int c : clients)
            raw::Close(c);
        if (listener != win::INVALID_SOCKET)
            win::closesocket(listener);
        f.Close();
    }
};

struct RuleCase {
    const char* name;
    long event;
    std::function<void(Subject&)> setUp;
    std::function<void(Subject&)> occur;     // makes the event's condition true (again)
    std::function<void(Subject&)> reenable;  // leaves the condition still true afterwards
};

class ReenableRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ReenableRules, OncePerReenablingCall)
{
    const RuleCase& c = GetParam();
    Subject sub;
    c.setUp(sub);
    const win::SOCKET s = sub.Watched();
    c.occur(sub);
    ASSERT_TRUE(RunUntil([&] { return sub.f.wnd.Count(s, c.event) == 1; }));
    c.occur(sub);
    RunUntilIdle();
    EXPECT_EQ(1, sub.f.wnd.Count(s, c.event)) << "posted again without re-enabling";
    c.reenable(sub);
    ASSERT_TRUE(RunUntil([&] { return sub.f.wnd.Count(s, c.event) == 2; }));
    RunUntilIdle();
    EXPECT_EQ(2, sub.f.wnd.Count(s, c.event));
    c.reenable(sub);
    ASSERT_TRUE(RunUntil([&] { return sub.f.wnd.Count(s, c.event) == 3; }));
    RunUntilIdle();
    EXPECT_EQ(3, sub.f.wnd.Count(s, c.event));
}

void Connected(Subject& sub)
{
    sub.f.Open();
}
void PeerSends(Subject& sub)
{
    raw::SendAll(sub.f.peer, Pattern(10));
}
void PeerSendsUrgent(Subject& sub)
{
    raw::SendUrgent(sub.f.peer, '!');
}
void RecvOneByte(Subject& sub)
{
    char b;
    win::recv(sub.f.s, &b, 1, 0);
}
void PeekAll(Subject& sub)  // reads nothing away: the data stays, so FD_READ comes again
{
    char b[64];
    win::recv(sub.f.s, b, sizeof b, 2 /* MSG_PEEK */);
}
// The same after FIONREAD has taken the bytes ahead of the recv: the kernel then holds none.
void CountThenRecvOneByte(Subject& sub)
{
    unsigned long n = 0;
    win::ioctlsocket(sub.f.s, win::FIONREAD, &n);
    RecvOneByte(sub);
}
void CountThenPeekAll(Subject& sub)
{
    unsigned long n = 0;
    win::ioctlsocket(sub.f.s, win::FIONREAD, &n);
    PeekAll(sub);
}
void CountThenFailingRecv(Subject& sub)
{
    unsigned long n = 0;
    win::ioctlsocket(sub.f.s, win::FIONREAD, &n);
    win::recv(sub.f.s, nullptr, 10, 0);
}
void FailingRecv(Subject& sub)
{
    win::recv(sub.f.s, nullptr, 10, 0);
}  // WSAEFAULT
void RecvNormalData(Subject& sub)  // not the urgent byte: FD_OOB re-enabled all the same
{
    char b;
    win::recv(sub.f.s, &b, 1, 0);
}
void Listening(Subject& sub)
{
    sub.listener = Listen(sub.port);
    ASSERT_EQ(0, win::WSAAsyncSelect(sub.listener, sub.f.wnd.Handle(), kSelectMsg, kAllEvents));
}
void PeerConnects(Subject& sub)
{
    sub.clients.push_back(raw::Connect(sub.port));
}
void AcceptOne(Subject& sub)  // more connections are waiting afterwards
{
    PeerConnects(sub);
    win::SOCKET a = win::accept(sub.listener, nullptr, nullptr);
    if (a != win::INVALID_SOCKET)
        win::closesocket(a);
}
void FailingAccept(Subject& sub)
{
    win::sockaddr_in from{};
    int tooShort = 4;
    win::accept(sub.listener, reinterpret_cast<win::sockaddr*>(&from), &tooShort);  // WSAEFAULT
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReenableRules,
    ::testing::Values(
        RuleCase{"ReadByRecv", win::FD_READ, Connected, PeerSends, RecvOneByte},
        RuleCase{"ReadByPeek", win::FD_READ, Connected, PeerSends, PeekAll},
        RuleCase{"ReadByFailingRecv", win::FD_READ, Connected, PeerSends, FailingRecv},
        RuleCase{"ReadByRecvFromReadAhead", win::FD_READ, Connected, PeerSends,
                 CountThenRecvOneByte},
        RuleCase{"ReadByPeekFromReadAhead", win::FD_READ, Connected, PeerSends, CountThenPeekAll},
        RuleCase{"ReadByFailingRecvWithReadAhead", win::FD_READ, Connected, PeerSends,
                 CountThenFailingRecv},
        RuleCase{"OobByRecv", win::FD_OOB, Connected,
                 [](Subject& sub) {
                     PeerSends(sub);
                     PeerSendsUrgent(sub);
                 },
                 RecvNormalData},
        RuleCase{"AcceptByAccept", win::FD_ACCEPT, Listening, PeerConnects, AcceptOne},
        RuleCase{"AcceptByFailingAccept", win::FD_ACCEPT, Listening, PeerConnects, FailingAccept}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrel::test
