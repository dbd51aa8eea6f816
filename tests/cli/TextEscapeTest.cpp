// Peer text on its way to a terminal and into the JSON log: a table of hostile texts, and every
// string of one and two bytes checked for what may reach the screen or the parser.
#include <gtest/gtest.h>

#include "cli/TextEscape.h"
#include "tests/cli/JsonLine.h"

namespace tavrel::test {
namespace {

using probe::JsonString;
using probe::TerminalText;
using namespace std::string_literals;

struct EscapeCase {
    const char* name;
    std::string input;
    std::string terminal;
    std::string json;
};

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, ForTheTerminalAndForJson)
{
    const EscapeCase& c = GetParam();
    EXPECT_EQ(TerminalText(c.input), c.terminal);
    EXPECT_EQ(JsonString(c.input), c.json);
    std::string why;
    const std::optional<Json> parsed = ParseJson(JsonString(c.input), &why);
    // Checked before the result is read, because a failed parse leaves the optional empty.
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->kind, Json::Kind::String);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Escape,
    testing::Values(EscapeCase{"Plain", "220 hello", "220 hello", "\"220 hello\""},
                    EscapeCase{"LineEnds", "a\r\nb", "a\\x0d\\x0ab", "\"a\\r\\nb\""},
                    EscapeCase{"TerminalSequence", "\x1b[2J\x1b]0;owned\x07",
                               "\\x1b[2J\\x1b]0;owned\\x07",
                               "\"\\u001b[2J\\u001b]0;owned\\u0007\""},
                    EscapeCase{"QuotesAndBackslash", "say \"hi\" \\x41", "say \"hi\" \\\\x41",
                               "\"say \\\"hi\\\" \\\\x41\""},
                    EscapeCase{"NulAndDel", "a\0b\x7f"s, "a\\x00b\\x7f", "\"a\\u0000b\\u007f\""},
                    EscapeCase{"ByteThatIsNotUtf8", "caf\xe9", "caf\\xe9", "\"caf\\ufffd\""},
                    EscapeCase{"RawC1Byte",
                               "\x9b"
                               "31m",
                               "\\x9b31m", "\"\\ufffd31m\""},
                    EscapeCase{"C1AsUtf8",
                               "\xc2\x9b"
                               "31m",
                               "\\x9b31m",
                               "\"\xc2\x9b"
                               "31m\""},
                    EscapeCase{"RightToLeftOverride",
                               "abc\xe2\x80\xae"
                               "fed",
                               "abc\\u202efed",
                               "\"abc\xe2\x80\xae"
                               "fed\""},
                    EscapeCase{"LineSeparator",
                               "a\xe2\x80\xa8"
                               "b",
                               "a\\u2028b", "\"a\\u2028b\""},
                    EscapeCase{"ValidUtf8", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
                               "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
                               "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
                    EscapeCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf", "\"\\ufffd\\ufffd\""},
                    EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80",
                               "\"\\ufffd\\ufffd\\ufffd\""},
                    EscapeCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
                               "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
                    EscapeCase{"CutShort", "ok\xe2\x82", "ok\\xe2\\x82", "\"ok\\ufffd\\ufffd\""}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// What a terminal must never get from a peer: a control, an invalid sequence, a C1 or a bidi
// control; and every JSON string must parse back.
void CheckSafe(const std::string& input)
{
    // The assertions return from this function only, so after a failure the callers' loops go on
    // with the next text.
    const std::string shown = TerminalText(input);
    for (std::size_t i = 0; i < shown.size();) {
        char32_t c = 0;
        const std::size_t length = probe::DecodeUtf8(shown, i, c);
        // A length of 0 means that no valid sequence starts here. Stopping on it also keeps the
        // loop from standing still, as i advances by that length.
        ASSERT_NE(length, 0u) << "invalid UTF-8 shown for " << testing::PrintToString(input);
        // The escapes themselves are printable ASCII and pass; what is refused is a control left
        // as it was, whether from the range below 0x20 or from 0x7F to 0x9F.
        ASSERT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x202E)
            << testing::PrintToString(input);
        i += length;
    }
    std::string why;
    const std::optional<Json> parsed = ParseJson(JsonString(input), &why);
    ASSERT_TRUE(parsed) << why << " for " << testing::PrintToString(input);
    // Valid UTF-8 comes back exactly; anything else only loses the bytes that are not UTF-8.
    bool valid = true;
    for (std::size_t i = 0; i < input.size() && valid;) {
        char32_t c = 0;
        const std::size_t length = probe::DecodeUtf8(input, i, c);
        // An invalid byte ends the loop through its condition, so adding the length of 0 below
        // does no harm.
        valid = length != 0;
        i += length;
    }
    if (valid) {
        ASSERT_EQ(parsed->string, input);
    }
}

TEST(EscapeEveryShortText, OneAndTwoBytes)
{
    // The counters are int because an 8-bit one would wrap from 255 to 0 and never reach 256. This
    // makes 256 texts of one byte and 65536 of two, NUL bytes included, since the strings are
    // built by length or from a list.
    for (int a = 0; a < 256; ++a) {
        CheckSafe(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b)
            CheckSafe(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
}

TEST(EscapeEveryShortText, ThreeByteLeadsWithEveryContinuation)
{
    // Leads 0xE0 to 0xEF start three-byte sequences, among them the surrogates (0xED with 0xA0 and
    // up) and the line separator E2 80 A8. Leads 0xF0 to 0xF4 need four bytes, so here they are
    // always cut short.
    for (int lead = 0xE0; lead <= 0xF4; ++lead) {
        for (int b = 0x80; b < 0xC0; ++b) {
            // The third byte runs from 0x7E to 0xC1, two values past each end of the continuation
            // range 0x80 to 0xBF, so both edges are crossed.
            for (int c = 0x7E; c < 0xC2; ++c)
                CheckSafe(std::string{static_cast<char>(lead), static_cast<char>(b),
                                      static_cast<char>(c)});
        }
    }
}

}  // namespace
}  // namespace tavrel::test
