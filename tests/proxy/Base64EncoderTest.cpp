// CBase64Encoder: RFC 4648 vectors, padding, the 72-character lines and the documented size.
#include <gtest/gtest.h>

#include <string>

#include "proxy/Base64Encoder.h"

namespace tavrel {
namespace {

// Encodes through CBase64Encoder into an oversized, pre-filled buffer, so that the place of the
// terminating zero and the byte behind it show how much was written. The table rows run through
// this helper and compare the returned text, which checks content and size together. The
// Base64Size tests call the class directly, for the size formula and for a negative length.
std::string Encode(const std::string& input)
{
    // The 8 spare bytes keep out[end + 1] inside the string. 0x7f is neither zero nor a Base64
    // character, so a zero found later was written by the encoder.
    std::string out(CBase64Encoder::EncodedSize(static_cast<int>(input.size())) + 8, '\x7f');
    CBase64Encoder encoder;
    EXPECT_TRUE(encoder.Encode(reinterpret_cast<const unsigned char*>(input.data()),
                               static_cast<int>(input.size()), out.data()));
    const std::size_t end = out.find('\0');
    EXPECT_NE(end, std::string::npos);
    // Exactly the documented number of bytes is written, zero included; nothing after it.
    EXPECT_EQ(end + 1, CBase64Encoder::EncodedSize(static_cast<int>(input.size())));
    EXPECT_EQ(out[end + 1], '\x7f');
    return out.substr(0, end);
}

struct Base64Case {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const Base64Case& row, std::ostream* os)
{
    *os << row.name;
}

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, EncodesAsExpected)
{
    EXPECT_EQ(Encode(GetParam().input), GetParam().expected);
}

const std::string k54(54, 'a');
const std::string k57(57, 'a');
// Three 'a' bytes encode to "YWFh", so 18 groups make the 72 characters that 54 bytes produce.
const std::string kLine72 = [] {
    std::string s;
    for (int i = 0; i < 18; ++i)
        s += "YWFh";
    return s;
}();

// Inputs holding zero bytes need an explicit length: std::string("\0\0") would stop at the first
// zero and be empty.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64Test,
    ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"OneByte", "f", "Zg=="},
                      Base64Case{"TwoBytes", "fo", "Zm8="}, Base64Case{"ThreeBytes", "foo", "Zm9v"},
                      Base64Case{"FourBytes", "foob", "Zm9vYg=="},
                      Base64Case{"FiveBytes", "fooba", "Zm9vYmE="},
                      Base64Case{"SixBytes", "foobar", "Zm9vYmFy"},
                      Base64Case{"HighBits", std::string("\xff\xfe\xfd", 3), "//79"},
                      Base64Case{"ZeroBytes", std::string("\0\0", 2), "AAA="},
                      Base64Case{"Credentials", "peeruser:peerpass", "cGNiuyYxKCT6hAMsqxTpc8H="},
                      Base64Case{"EmptyPassword", "user:", "dXNlcjo="},
                      // 54 bytes fill one 72-character line exactly, and the line break follows.
                      Base64Case{"FiftyFourBytes", k54, kLine72 + "\r\n"},
                      Base64Case{"FiftySevenBytes", k57, kLine72 + "\r\nYWFh"},
                      Base64Case{"TwoLines", std::string(108, 'a'),
                                 kLine72 + "\r\n" + kLine72 + "\r\n"},
                      Base64Case{"LineThenPadding", std::string(55, 'a'), kLine72 + "\r\nYQ=="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64Size, MatchesFormula)
{
    EXPECT_EQ(CBase64Encoder::EncodedSize(0), 1u);
    EXPECT_EQ(CBase64Encoder::EncodedSize(-5), 1u);
    EXPECT_EQ(CBase64Encoder::EncodedSize(1), 5u);
    // 18 groups of 4 are 72 characters, plus 2 for the line break and 1 for the zero: the break
    // counts even with no data behind it.
    EXPECT_EQ(CBase64Encoder::EncodedSize(54), 75u);
    EXPECT_EQ(CBase64Encoder::EncodedSize(57), 79u);
}

TEST(Base64Size, NegativeLengthEncodesNothing)
{
    // The 'x' fill shows that the terminator is the one byte written.
    char out[4] = {'x', 'x', 'x', 'x'};
    CBase64Encoder encoder;
    const unsigned char in[1] = {'a'};
    EXPECT_TRUE(encoder.Encode(in, -1, out));
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
}

}  // namespace
}  // namespace tavrel
