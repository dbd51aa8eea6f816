// inet_pton and inet_ntop for both families: strict text in, the usual text out, and clear errors
// for other families, null arguments and short buffers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/ws2tcpip.h"

namespace tavrel::test {
namespace {

// One text and what it should look like after being parsed and written back. The canonical form
// may differ from the input, as when capital hex digits come back small.
struct TextCase {
    const char* name;
    int family;
    const char* text;
    const char* canonical;  // null: the text is refused (0)
};

class InetText : public ::testing::TestWithParam<TextCase> {};

TEST_P(InetText, ParsesStrictlyAndWritesTheUsualText)
{
    const TextCase& c = GetParam();
    unsigned char bytes[16];
    // The pattern makes bytes that inet_pton left unwritten show up as wrong text in the round
    // trip.
    std::memset(bytes, 0xAB, sizeof bytes);
    const int rc = win::inet_pton(c.family, c.text, bytes);
    // Refused text gives 0, which is distinct from the -1 for a bad family or a null argument. The
    // output bytes are not checked in that case.
    if (c.canonical == nullptr) {
        EXPECT_EQ(0, rc);
        return;
    }
    ASSERT_EQ(1, rc);
    // Long enough for either family, so one buffer serves both kinds of row.
    char out[win::INET6_ADDRSTRLEN];
    // On success inet_ntop returns the caller's own buffer, so the pointer itself is compared, and
    // the text on the next line.
    ASSERT_EQ(out, win::inet_ntop(c.family, bytes, out, sizeof out));
    EXPECT_STREQ(c.canonical, out);
}

// 2001:DB8:0:0:1:0:0:1 has two zero runs of equal length, and only the first becomes "::", since
// two gaps would be ambiguous. A single zero group stays written out. The short form 127.1 is
// refused here, though inet_addr takes addresses with fewer than four parts.
INSTANTIATE_TEST_SUITE_P(
    Table, InetText,
    ::testing::Values(TextCase{"V4Loopback", win::AF_INET, "127.0.0.1", "127.0.0.1"},
                      TextCase{"V4Highest", win::AF_INET, "255.255.255.255", "255.255.255.255"},
                      TextCase{"V4ShortFormIsNotStrict", win::AF_INET, "127.1", nullptr},
                      TextCase{"V4PartTooBig", win::AF_INET, "1.2.3.256", nullptr},
                      TextCase{"V4TrailingText", win::AF_INET, "1.2.3.4 x", nullptr},
                      TextCase{"V4GivenV6", win::AF_INET, "::1", nullptr},
                      TextCase{"V6Loopback", win::AF_INET6, "::1", "::1"},
                      TextCase{"V6LongestZeroRunShortened", win::AF_INET6, "2001:DB8:0:0:1:0:0:1",
                               "2001:db8::1:0:0:1"},
                      TextCase{"V6SingleZeroKept", win::AF_INET6, "2001:db8:0:1:1:1:1:1",
                               "2001:db8:0:1:1:1:1:1"},
                      TextCase{"V6MappedV4", win::AF_INET6, "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                      TextCase{"V6Brackets", win::AF_INET6, "[::1]", nullptr},
                      TextCase{"V6TwoGaps", win::AF_INET6, "1::2::3", nullptr},
                      TextCase{"V6TooLongGroup", win::AF_INET6, "12345::1", nullptr},
                      TextCase{"V6GivenV4", win::AF_INET6, "127.0.0.1", nullptr},
                      TextCase{"Empty", win::AF_INET6, "", nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(InetText, OtherFamiliesNullArgumentsAndShortBuffersFail)
{
    unsigned char bytes[16] = {};
    EXPECT_EQ(-1, win::inet_pton(10, "::1", bytes));  // Linux's AF_INET6 is not Winsock's
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    // A null argument to inet_pton gives WSAEFAULT, whereas inet_ntop below answers null with
    // WSA_INVALID_PARAMETER. The two are not interchangeable.
    EXPECT_EQ(-1, win::inet_pton(win::AF_INET6, nullptr, bytes));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());
    EXPECT_EQ(-1, win::inet_pton(win::AF_INET, "1.2.3.4", nullptr));
    EXPECT_EQ(win::WSAEFAULT, win::WSAGetLastError());

    char out[win::INET6_ADDRSTRLEN];
    EXPECT_EQ(nullptr, win::inet_ntop(win::AF_UNSPEC, bytes, out, sizeof out));
    EXPECT_EQ(win::WSAEAFNOSUPPORT, win::WSAGetLastError());
    ASSERT_EQ(1, win::inet_pton(win::AF_INET, "192.168.100.200", bytes));
    EXPECT_EQ(nullptr, win::inet_ntop(win::AF_INET, bytes, out, 15));  // one short of the NUL
    EXPECT_EQ(win::WSA_INVALID_PARAMETER, win::WSAGetLastError());
    EXPECT_EQ(out, win::inet_ntop(win::AF_INET, bytes, out, 16));
    EXPECT_STREQ("192.168.100.200", out);
    EXPECT_EQ(nullptr, win::inet_ntop(win::AF_INET, bytes, nullptr, 16));
    EXPECT_EQ(win::WSA_INVALID_PARAMETER, win::WSAGetLastError());
    EXPECT_EQ(nullptr, win::inet_ntop(win::AF_INET, nullptr, out, sizeof out));
    EXPECT_EQ(win::WSA_INVALID_PARAMETER, win::WSAGetLastError());
}

TEST(InetText, NtoaWritesWhatNtopWrites)
{
    win::in_addr in{};
    // in_addr is filled as raw bytes in network order, the form inet_ntoa reads.
    ASSERT_EQ(1, win::inet_pton(win::AF_INET, "10.0.255.1", &in));
    char out[win::INET_ADDRSTRLEN];
    // inet_ntop writes into out, while inet_ntoa takes no buffer and returns storage of its own,
    // so both texts exist at once for the comparison.
    EXPECT_STREQ(win::inet_ntop(win::AF_INET, &in, out, sizeof out), win::inet_ntoa(in));
}

}  // namespace
}  // namespace tavrel::test
