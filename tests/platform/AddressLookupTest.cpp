// WSAAsyncGetAddrInfo: every address of a name, both families in the order the resolver gives,
// written into the caller's buffer on the owning thread with the same cancellation and buffer rules
// as WSAAsyncGetHostByName. Answers come from the resolver hook (never the real resolver) except
// for localhost and a numeric literal.
#include <poll.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ws2tcpip.h"
#include "tests/common/Loop.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

// A typical test starts a look-up that posts kDone to a recording window, pumps the loop until the
// message arrives, takes error and length out of its lParam and walks the address chain left in
// the buffer. The fixture shares one window, one buffer and the latest task handle between these
// steps. Run() waits for exactly one recorded message, so a test that looks up twice clears the
// window in between. The buffer starts out filled with 0x5A, which lets Untouched() show that a
// failed or cancelled request wrote nothing.
constexpr win::UINT kDone = win::WM_USER + 2;
constexpr std::uint16_t kPort = 8443;

// The alignment matters: the look-up refuses a misaligned buffer with WSAEFAULT, and Entries()
// reads ADDRINFOA structures in place.
struct alignas(8) Buffer {
    char bytes[win::MAXGETADDRINFOSTRUCT];
};

// Restores the system resolver whatever the test does.
struct AddressHook {
    explicit AddressHook(win::AddressResolverHook hook)
    {
        win::SetAddressResolverHook(std::move(hook));
    }
    ~AddressHook() { win::SetAddressResolverHook(nullptr); }
};

// Gives the same answer for whatever name is asked. The lambda holds its own copy of the list, and
// the result is built directly in the caller's variable, so the destructor that resets the hook
// runs once, when that variable goes out of scope.
AddressHook Answering(std::vector<std::string> addresses)
{
    return AddressHook([addresses](const std::string&, std::vector<std::string>& out) {
        out = addresses;
        return 0;
    });
}

// One address of the chain in comparable form, with the port in host byte order. Comparing vectors
// of these checks the order of the addresses as well.
struct Entry {
    int family;
    std::string text;
    unsigned port;
    bool operator==(const Entry&) const = default;
};

// Tests only where p starts, not where the object it points to ends; the address one past the last
// byte counts as outside.
bool Inside(const void* p, const Buffer& b)
{
    const auto* c = static_cast<const char*>(p);
    return c >= b.bytes && c < b.bytes + sizeof b.bytes;
}

// Walks the chain, checking that everything lies inside the buffer.
std::vector<Entry> Entries(const Buffer& b, std::string* canonical = nullptr)
{
    std::vector<Entry> entries;
    // The first structure sits at the very start of the buffer. Call this only after a reply
    // without error, because the 0x5A filling would otherwise be followed as pointers.
    for (auto* ai = reinterpret_cast<const win::ADDRINFOA*>(b.bytes); ai != nullptr;
         ai = ai->ai_next) {
        EXPECT_TRUE(Inside(ai, b) && Inside(ai->ai_addr, b));
        EXPECT_EQ(win::SOCK_STREAM, ai->ai_socktype);
        EXPECT_EQ(win::IPPROTO_TCP, ai->ai_protocol);
        // The list is empty only in the first round, so this demands a canonical name on the first
        // structure and none on the later ones.
        EXPECT_EQ(entries.empty(), ai->ai_canonname != nullptr);
        if (ai->ai_canonname != nullptr && canonical != nullptr) {
            EXPECT_TRUE(Inside(ai->ai_canonname, b));
            *canonical = ai->ai_canonname;
        }
        // The question mark stays if inet_ntop fails, so such an entry cannot equal an expected
        // address.
        char text[win::INET6_ADDRSTRLEN] = "?";
        unsigned port = 0;
        if (ai->ai_family == win::AF_INET6) {
            EXPECT_EQ(sizeof(win::sockaddr_in6), ai->ai_addrlen);
            const auto* a = reinterpret_cast<const win::sockaddr_in6*>(ai->ai_addr);
            EXPECT_EQ(win::AF_INET6, a->sin6_family);
            win::inet_ntop(win::AF_INET6, &a->sin6_addr, text, sizeof text);
            port = win::ntohs(a->sin6_port);
        } else {
            EXPECT_EQ(sizeof(win::sockaddr_in), ai->ai_addrlen);
            const auto* a = reinterpret_cast<const win::sockaddr_in*>(ai->ai_addr);
            EXPECT_EQ(win::AF_INET, a->sin_family);
            win::inet_ntop(win::AF_INET, &a->sin_addr, text, sizeof text);
            port = win::ntohs(a->sin_port);
        }
        entries.push_back(Entry{ai->ai_family, text, port});
        // Ends the walk even if the chain loops. It stops at one entry above the maximum, so a
        // chain that is too long still fails a comparison with the maximum.
        if (entries.size() > static_cast<std::size_t>(win::MAXGETADDRINFOADDRESSES))
            break;
    }
    return entries;
}

class AddressLookup : public ::testing::Test {
protected:
    // Starts a look-up and waits for its one completion; returns its lParam.
    win::LPARAM Run(const char* name, int family, int buflen = sizeof(Buffer))
    {
        task =
            win::WSAAsyncGetAddrInfo(wnd.Handle(), kDone, name, kPort, family, buf->bytes, buflen);
        EXPECT_NE(nullptr, task);
        EXPECT_TRUE(RunUntil([&] { return wnd.Messages().size() == 1; }));
        // Keeps pumping after the first message so that a wrongly posted second completion would
        // be counted below.
        RunUntilIdle(20);
        EXPECT_EQ(1u, wnd.Messages().size());
        // Avoids indexing an empty list. All bits of -1 are set, so the error taken from it is not
        // 0 and the caller's check for success fails too.
        if (wnd.Messages().empty())
            return -1;
        // The completion names its request: wParam carries the handle that the start call
        // returned.
        EXPECT_EQ(reinterpret_cast<win::WPARAM>(task), wnd.Messages()[0].wParam);
        return wnd.Messages()[0].lParam;
    }
    void Untouched()
    {
        // Only meaningful before a look-up has succeeded in the same test, since the filling is
        // not renewed. ASSERT leaves at the first changed byte instead of reporting thousands.
        for (char c : buf->bytes)
            ASSERT_EQ(0x5A, static_cast<unsigned char>(c)) << "written although it must not be";
    }

    RecordingWindow wnd;
    std::unique_ptr<Buffer> buf = [] {
        auto b = std::make_unique<Buffer>();
        std::memset(b->bytes, 0x5A, sizeof b->bytes);
        return b;
    }();
    win::HANDLE task = nullptr;
};

TEST_F(AddressLookup, BothFamiliesInTheResolversOrderWithThePort)
{
    // The families alternate so that an implementation that groups them by family would fail the
    // comparison.
    auto hook = Answering({"::1", "127.0.0.1", "2001:db8::7", "192.0.2.9"});
    const win::LPARAM reply = Run("dual.test", win::AF_UNSPEC);
    ASSERT_EQ(0, win::WSAGETASYNCERROR(reply));
    std::string canonical;
    const std::vector<Entry> expected = {{win::AF_INET6, "::1", kPort},
                                         {win::AF_INET, "127.0.0.1", kPort},
                                         {win::AF_INET6, "2001:db8::7", kPort},
                                         {win::AF_INET, "192.0.2.9", kPort}};
    EXPECT_EQ(expected, Entries(*buf, &canonical));
    EXPECT_EQ("dual.test", canonical);
    // The reported length must exceed the four structures alone, because their socket addresses
    // and the name lie in the same buffer.
    EXPECT_GT(win::WSAGETASYNCBUFLEN(reply), 4 * sizeof(win::ADDRINFOA));
    EXPECT_EQ(win::SOCKET_ERROR, win::WSACancelAsyncRequest(task));  // done: too late
    EXPECT_EQ(win::WSAEALREADY, win::WSAGetLastError());
}

TEST_F(AddressLookup, OneFamilyKeepsOnlyItsAddresses)
{
    auto hook = Answering({"::1", "127.0.0.1", "2001:db8::7"});
    ASSERT_EQ(0, win::WSAGETASYNCERROR(Run("dual.test", win::AF_INET6)));
    EXPECT_EQ(
        (std::vector<Entry>{{win::AF_INET6, "::1", kPort}, {win::AF_INET6, "2001:db8::7", kPort}}),
        Entries(*buf));
}

TEST_F(AddressLookup, NoAddressOfTheFamilyIsNoData)
{
    // The resolver itself succeeds here; the error arises because nothing is left after filtering
    // for AF_INET.
    auto hook = Answering({"::1"});
    EXPECT_EQ(win::WSANO_DATA, win::WSAGETASYNCERROR(Run("six.test", win::AF_INET)));
    Untouched();
}

TEST_F(AddressLookup, HostEntryCallsSeeOnlyTheIpv4Answers)
{
    auto hook = Answering({"::1", "127.0.0.1"});
    alignas(8) char he[win::MAXGETHOSTSTRUCT];
    ASSERT_NE(nullptr, win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "dual.test", he, sizeof he));
    ASSERT_TRUE(RunUntil([&] { return wnd.Messages().size() == 1; }));
    ASSERT_EQ(0, win::WSAGETASYNCERROR(wnd.Messages()[0].lParam));
    const auto* entry = reinterpret_cast<const win::hostent*>(he);
    ASSERT_NE(nullptr, entry->h_addr_list[0]);
    // The null right after the first pointer ends the list, which shows that ::1 was dropped and
    // not stored as a second entry.
    EXPECT_EQ(nullptr, entry->h_addr_list[1]);
    EXPECT_EQ(4, entry->h_length);
    // Replaces the first hook while its object is still alive. Both destructors set the hook to
    // null, so their order does not matter.
    auto sixOnly = Answering({"::1"});
    EXPECT_EQ(nullptr, win::gethostbyname("six.test"));
    EXPECT_EQ(win::WSANO_DATA, win::WSAGetLastError());
}

TEST_F(AddressLookup, TheIpv4HookAnswersTooWithEveryAddress)
{
    // This hook delivers numbers in network byte order, hence htonl: 0x7F000001 is 127.0.0.1.
    win::SetResolverHook([](const std::string&, std::vector<std::uint32_t>& addrs) {
        addrs = {win::htonl(0x7F000001u), win::htonl(0x7F000002u)};
        return 0;
    });
    const win::LPARAM reply = Run("four.test", win::AF_UNSPEC);
    // No guard object covers this hook, so it is reset before the first ASSERT, which could leave
    // the test early.
    win::SetResolverHook(nullptr);
    ASSERT_EQ(0, win::WSAGETASYNCERROR(reply));
    EXPECT_EQ((std::vector<Entry>{{win::AF_INET, "127.0.0.1", kPort},
                                  {win::AF_INET, "127.0.0.2", kPort}}),
              Entries(*buf));
}

// hookResult is what the resolver returns and expected is the error in the message; they differ
// where the resolver reports success with an unusable answer. The name becomes the suffix of the
// test's name.
struct FailureCase {
    const char* name;
    std::vector<std::string> answer;
    int hookResult;
    int expected;
};

class AddressLookupFailure : public AddressLookup,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AddressLookupFailure, ArrivesAsTheAsyncErrorAndWritesNothing)
{
    const FailureCase& c = GetParam();
    AddressHook hook([&c](const std::string&, std::vector<std::string>& out) {
        out = c.answer;
        return c.hookResult;
    });
    EXPECT_EQ(c.expected, win::WSAGETASYNCERROR(Run("bad.test", win::AF_UNSPEC)));
    Untouched();
}

// The first four rows pass the resolver's error through unchanged. The others return 0: an empty
// answer becomes WSANO_DATA, and one unparsable text spoils the whole answer, even after a valid
// ::1.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressLookupFailure,
    ::testing::Values(
        FailureCase{"HostNotFound", {}, win::WSAHOST_NOT_FOUND, win::WSAHOST_NOT_FOUND},
        FailureCase{"TryAgain", {}, win::WSATRY_AGAIN, win::WSATRY_AGAIN},
        FailureCase{"NoRecovery", {}, win::WSANO_RECOVERY, win::WSANO_RECOVERY},
        FailureCase{"NoData", {}, win::WSANO_DATA, win::WSANO_DATA},
        FailureCase{"EmptyAnswer", {}, 0, win::WSANO_DATA},
        FailureCase{"AnswerThatIsNoAddress", {"::1", "not-an-address"}, 0, win::WSANO_RECOVERY},
        FailureCase{"AnswerWithBrackets", {"[::1]"}, 0, win::WSANO_RECOVERY}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(AddressLookup, TooSmallBufferGetsTheSizeNeededAndNothingWritten)
{
    auto hook = Answering({"::1", "127.0.0.1"});
    const win::LPARAM reply = Run("dual.test", win::AF_UNSPEC, 64);
    ASSERT_EQ(win::WSAENOBUFS, win::WSAGETASYNCERROR(reply));
    // With WSAENOBUFS the length field holds the size required, and a second try with exactly that
    // size has to succeed.
    const int needed = win::WSAGETASYNCBUFLEN(reply);
    EXPECT_GT(needed, 64);
    Untouched();
    wnd.Clear();
    ASSERT_EQ(0, win::WSAGETASYNCERROR(Run("dual.test", win::AF_UNSPEC, needed)));
    EXPECT_EQ(2u, Entries(*buf).size());
}

TEST_F(AddressLookup, AHugeAnswerIsCutToTheDocumentedNumberOfAddresses)
{
    std::vector<std::string> many;
    // The decimal digits are read as a hexadecimal group, so all texts up to 2001:db8::1000 are
    // valid and distinct.
    for (int i = 0; i < 1000; ++i)
        many.push_back("2001:db8::" + std::to_string(i + 1));
    auto hook = Answering(many);
    ASSERT_EQ(0, win::WSAGETASYNCERROR(Run("many.test", win::AF_UNSPEC)));
    const std::vector<Entry> entries = Entries(*buf);
    ASSERT_EQ(static_cast<std::size_t>(win::MAXGETADDRINFOADDRESSES), entries.size());
    EXPECT_EQ("2001:db8::1", entries.front().text);
}

TEST_F(AddressLookup, CancelledWhileResolvingOrQueuedPostsAndWritesNothing)
{
    // Holds the resolver inside the hook until the test lets go, so the first request cannot have
    // finished when it is cancelled. The future is shared because the hook answers both requests.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    AddressHook hook([released](const std::string&, std::vector<std::string>& out) {
        released.wait();
        out = {"::1"};
        return 0;
    });
    win::HANDLE resolving = win::WSAAsyncGetAddrInfo(wnd.Handle(), kDone, "held.test", kPort,
                                                     win::AF_UNSPEC, buf->bytes, sizeof *buf);
    ASSERT_NE(nullptr, resolving);
    EXPECT_EQ(0, win::WSACancelAsyncRequest(resolving));
    release.set_value();
    win::HANDLE queued = win::WSAAsyncGetAddrInfo(wnd.Handle(), kDone, "held.test", kPort,
                                                  win::AF_UNSPEC, buf->bytes, sizeof *buf);
    ASSERT_NE(nullptr, queued);
    // Waits on the queue's descriptor without pumping messages, so the second completion is ready
    // but stays undelivered when the cancel comes.
    pollfd p{win::GetThreadQueueFd(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));  // its completion is queued, not yet delivered
    EXPECT_EQ(0, win::WSACancelAsyncRequest(queued));
    RunUntilIdle(50);
    EXPECT_TRUE(wnd.Messages().empty());
    Untouched();
}

TEST_F(AddressLookup, RequestsThatCannotStart)
{
    char* aligned = buf->bytes;
    EXPECT_EQ(nullptr, win::WSAAsyncGetAddrInfo(nullptr, kDone, "x.test", kPort, win::AF_UNSPEC,
                                                aligned, sizeof *buf));
    EXPECT_EQ(win::WSAEINVAL, win::WSAGetLastError());
    EXPECT_EQ(nullptr, win::WSAAsyncGetAddrInfo(wnd.Handle(), kDone, nullptr, kPort, win::AF_UNSPEC,
                                                aligned, sizeof *buf));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    // The length shrinks by one along with the shift, so the buffer still ends in the same place
    // and misalignment is the only thing wrong.
    EXPECT_EQ(nullptr, win::WSAAsyncGetAddrInfo(wnd.Handle(), kDone, "x.test", kPort,
                                                win::AF_UNSPEC, aligned + 1, sizeof *buf - 1));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    // A length of zero is refused at once, unlike a merely short buffer, which gets WSAENOBUFS
    // through the message.
    EXPECT_EQ(nullptr, win::WSAAsyncGetAddrInfo(wnd.Handle(), kDone, "x.test", kPort,
                                                win::AF_UNSPEC, aligned, 0));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    EXPECT_EQ(nullptr, win::WSAAsyncGetAddrInfo(wnd.Handle(), kDone, "x.test", kPort, 10, aligned,
                                                sizeof *buf));
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    RunUntilIdle(20);
    EXPECT_TRUE(wnd.Messages().empty());
}

TEST_F(AddressLookup, LocalhostAndALiteralThroughTheSystemResolver)
{
    ASSERT_EQ(0, win::WSAGETASYNCERROR(Run("localhost", win::AF_UNSPEC)));
    std::vector<Entry> entries = Entries(*buf);
    ASSERT_FALSE(entries.empty());
    // Whether ::1 is listed for localhost depends on the machine, so only the IPv4 loopback
    // address is required.
    bool sawV4Loopback = false;
    for (const Entry& e : entries) {
        EXPECT_TRUE(e.text == "127.0.0.1" || e.text == "::1") << e.text;
        EXPECT_EQ(kPort, e.port);
        sawV4Loopback = sawV4Loopback || e.text == "127.0.0.1";
    }
    EXPECT_TRUE(sawV4Loopback);
    wnd.Clear();
    ASSERT_EQ(0, win::WSAGETASYNCERROR(Run("::1", win::AF_UNSPEC)));
    EXPECT_EQ((std::vector<Entry>{{win::AF_INET6, "::1", kPort}}), Entries(*buf));
}

}  // namespace
}  // namespace tavrel::test
