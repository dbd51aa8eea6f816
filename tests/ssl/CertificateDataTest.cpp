// The validity-time rule and the name-entry filling of CertificateData, on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ssl/CertificateData.h"

namespace tavrel {
namespace {

struct TimeCase {
    const char* name;
    const char* text;
    bool generalized;
    bool ok;
    CertificateTime want;
};

const TimeCase kTimeCases[] = {
    {"Year49Is2049", "490102030405Z", false, true, {2049, 1, 2, 3, 4, 5}},
    {"Year50Is1950", "500102030405Z", false, true, {1950, 1, 2, 3, 4, 5}},
    {"Year99Is1999", "991231235959Z", false, true, {1999, 12, 31, 23, 59, 59}},
    {"MissingSecondsGiveZero", "2101010000Z", false, true, {2021, 1, 1, 0, 0, 0}},
    {"TenCharactersSuffice", "2101010000", false, true, {2021, 1, 1, 0, 0, 0}},
    {"OneSecondDigitIsIgnored", "21010100005", false, true, {2021, 1, 1, 0, 0, 0}},
    {"NonDigitSecondsGiveZero", "2101010000xxZ", false, true, {2021, 1, 1, 0, 0, 0}},
    {"NoRangeTestOnDayHourMinute", "210199999900Z", false, true, {2021, 1, 99, 99, 99, 0}},
    {"NonDigitInYear", "2X0101000000Z", false, false, {}},
    {"NonDigitInMinute", "21010100 0Z", false, false, {}},
    {"Month00", "210001000000Z", false, false, {}},
    {"Month13", "211301000000Z", false, false, {}},
    {"TooShort", "210101000", false, false, {}},
    {"Empty", "", false, false, {}},
    {"GeneralizedTime2054", "20540509120000Z", true, true, {2054, 5, 9, 12, 0, 0}},
    {"GeneralizedTimeBefore1950", "19490101000000Z", true, true, {1949, 1, 1, 0, 0, 0}},
    {"GeneralizedTimeWithoutSeconds", "205405091200Z", true, true, {2054, 5, 9, 12, 0, 0}},
    {"GeneralizedTimeMonth13", "20541301000000Z", true, false, {}},
    {"GeneralizedTimeTooShort", "20540509120", true, false, {}},
    // The same text read as UTCTime: year 2020, month 54.
    {"GeneralizedTextReadAsUtcFails", "20540509120000Z", false, false, {}},
};

class TimeRule : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeRule, ReadsOrRefuses)
{
    const TimeCase& c = GetParam();
    CertificateTime t{-1, -1, -1, -1, -1, -1};
    const auto* text = reinterpret_cast<const unsigned char*>(c.text);
    ASSERT_EQ(ParseCertificateTime(text, static_cast<int>(std::strlen(c.text)), c.generalized, t),
              c.ok);
    if (!c.ok) {
        EXPECT_EQ(t.year, -1) << "a refused time leaves the record alone";
        return;
    }
    EXPECT_EQ(t.year, c.want.year);
    EXPECT_EQ(t.month, c.want.month);
    EXPECT_EQ(t.day, c.want.day);
    EXPECT_EQ(t.hour, c.want.hour);
    EXPECT_EQ(t.minute, c.want.minute);
    EXPECT_EQ(t.second, c.want.second);
}

INSTANTIATE_TEST_SUITE_P(Table, TimeRule, ::testing::ValuesIn(kTimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeRuleInput, MissingTextFails)
{
    CertificateTime t{};
    EXPECT_FALSE(ParseCertificateTime(nullptr, 13, false, t));
    EXPECT_FALSE(ParseCertificateTime(nullptr, 15, true, t));
}

// The length bounds the read: a buffer without the seconds is never read past its end.
TEST(TimeRuleInput, LengthBoundsTheRead)
{
    const unsigned char text[] = {'2', '1', '0', '1', '0', '1', '0', '0', '0', '0', '4', '5'};
    CertificateTime t{};
    ASSERT_TRUE(ParseCertificateTime(text, 11, false, t));
    EXPECT_EQ(t.second, 0);
    ASSERT_TRUE(ParseCertificateTime(text, 12, false, t));
    EXPECT_EQ(t.second, 45);
}

void Fill(CertificateNameFields& f, int nid, const char* sn, const std::string& value)
{
    FillNameEntry(f, nid, sn, reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
}

TEST(NameEntries, KnownFieldsRepeatedAndExtraAttributes)
{
    CertificateNameFields f{};
    Fill(f, 14, "C", "NO");
    Fill(f, 16, "ST", "Oslo");
    Fill(f, 15, "L", "Oslo");
    Fill(f, 17, "O", "Lab Peers AS");
    Fill(f, 18, "OU", "TLS Lab");
    Fill(f, 18, "OU", "Certificates");  // a later entry overwrites
    Fill(f, 13, "CN", "localhost");
    Fill(f, 48, "emailAddress", "tls-lab@example.invalid");
    Fill(f, 105, "serialNumber", "LAB-0001");
    Fill(f, 106, "title", "Test Server");
    Fill(f, 99999, nullptr, "x");  // no short name: the nid in decimal
    EXPECT_STREQ(f.countryName, "NO");
    EXPECT_STREQ(f.stateOrProvinceName, "Oslo");
    EXPECT_STREQ(f.localityName, "Oslo");
    EXPECT_STREQ(f.organizationName, "Lab Peers AS");
    EXPECT_STREQ(f.organizationalUnitName, "Certificates");
    EXPECT_STREQ(f.commonName, "localhost");
    EXPECT_STREQ(f.emailAddress, "tls-lab@example.invalid");
    EXPECT_STREQ(f.otherAttributes, "serialNumber=LAB-0001;title=Test Server;99999=x;");
}

TEST(NameEntries, ValuesStopAtZeroByteAndAt255Bytes)
{
    CertificateNameFields f{};
    Fill(f, 13, "CN", std::string("front\0back", 10));
    EXPECT_STREQ(f.commonName, "front");
    Fill(f, 17, "O", std::string(400, 'o'));
    EXPECT_EQ(std::strlen(f.organizationName), 255u);
    // The shorter value that follows leaves no tail of the longer one.
    Fill(f, 17, "O", "short");
    EXPECT_STREQ(f.organizationName, "short");
    Fill(f, 106, "title", std::string("ab\0cd", 5));
    EXPECT_STREQ(f.otherAttributes, "title=ab;");
}

// What follows a zero byte stays behind the text, so an owner can show the whole name; a later,
// shorter entry leaves nothing of it.
TEST(NameEntries, BytesAfterAZeroByteStayBehindIt)
{
    CertificateNameFields f{};
    Fill(f, 13, "CN", std::string("good.test\0.evil.test", 20));
    EXPECT_STREQ(f.commonName, "good.test");
    EXPECT_EQ(std::string(f.commonName, 20), std::string("good.test\0.evil.test", 20));
    EXPECT_EQ(f.commonName[20], 0);
    Fill(f, 13, "CN", "short");
    EXPECT_EQ(std::string(f.commonName, sizeof f.commonName),
              "short" + std::string(sizeof f.commonName - 5, '\0'));
}

TEST(NameEntries, LongListIsCutAt1023Characters)
{
    CertificateNameFields f{};
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        const std::string value = "value-" + std::to_string(i) + std::string(20, 'v');
        Fill(f, 106, "title", value);
        expected += "title=" + value + ";";
    }
    ASSERT_GT(expected.size(), 1023u);
    EXPECT_EQ(std::strlen(f.otherAttributes), 1023u);
    EXPECT_EQ(std::string(f.otherAttributes), expected.substr(0, 1023));
    // Further items change nothing and overrun nothing.
    Fill(f, 106, "title", "more");
    EXPECT_EQ(std::string(f.otherAttributes), expected.substr(0, 1023));
}

TEST(NameEntries, MissingValueGivesEmptyText)
{
    CertificateNameFields f{};
    FillNameEntry(f, 13, "CN", nullptr, 5);
    FillNameEntry(f, 106, "title", nullptr, 5);
    EXPECT_STREQ(f.commonName, "");
    EXPECT_STREQ(f.otherAttributes, "title=;");
}

}  // namespace
}  // namespace tavrel
