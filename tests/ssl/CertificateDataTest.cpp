// The validity-time rule, the name-entry filling and the subjectAltName entries of
// CertificateData, on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ssl/CertificateData.h"

namespace tavrel {
namespace {

// Two tables drive the parameterised suites: a row holds the input and the expected outcome, and
// its name becomes the test's suffix. The plain tests cover what a row can't express, such as null
// input, exact read bounds and several calls on one record. Each test builds its own record and
// passes it by reference to the function under test, so the tests share no state and can run in
// any order.
struct TimeCase {
    const char* name;
    const char* text;
    bool generalized;
    bool ok;
    CertificateTime want;
};

// Two-digit years below 50 belong to 20yy, the rest to 19yy. The short form needs ten digits,
// YYMMDDHHMM, and the generalized form twelve because its year has four. Seconds count only when
// both digits are there, otherwise they are 0 and the time is still accepted. Of the date and
// clock fields only the month is range-checked: "210199999900Z" passes with day, hour and minute
// all 99.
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
    // No row expects -1, so a field that was never written can't pass for a parsed value; zeros
    // would hide a missed second or hour.
    CertificateTime t{-1, -1, -1, -1, -1, -1};
    const auto* text = reinterpret_cast<const unsigned char*>(c.text);
    ASSERT_EQ(ParseCertificateTime(text, static_cast<int>(std::strlen(c.text)), c.generalized, t),
              c.ok);
    if (!c.ok) {
        // In a row such as Month13 the year digits are good and the failure comes later, so a year
        // stored before the whole text is checked would show here.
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

// The row name ends the test name, so it must be unique within the table and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TimeRule, ::testing::ValuesIn(kTimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeRuleInput, MissingTextFails)
{
    CertificateTime t{};
    // Both lengths would be enough for their form, so only the null pointer can cause the refusal.
    EXPECT_FALSE(ParseCertificateTime(nullptr, 13, false, t));
    EXPECT_FALSE(ParseCertificateTime(nullptr, 15, true, t));
}

// The length bounds the read: a buffer without the seconds is never read past its end.
TEST(TimeRuleInput, LengthBoundsTheRead)
{
    // Twelve digits with no terminator. Length 11 leaves a single second digit, which is dropped;
    // length 12 takes in both and gives 45.
    const unsigned char text[] = {'2', '1', '0', '1', '0', '1', '0', '0', '0', '0', '4', '5'};
    CertificateTime t{};
    ASSERT_TRUE(ParseCertificateTime(text, 11, false, t));
    EXPECT_EQ(t.second, 0);
    ASSERT_TRUE(ParseCertificateTime(text, 12, false, t));
    EXPECT_EQ(t.second, 45);
}

// Passes the string's own size, so zero bytes inside a value reach FillNameEntry instead of ending
// it early.
void Fill(CertificateNameFields& f, int nid, const char* sn, const std::string& value)
{
    FillNameEntry(f, nid, sn, reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
}

// Seven of the numbers have a field of their own. The others are appended to otherAttributes as
// name=value; in the order of the calls.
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
    // The explicit length 10 keeps the zero byte and "back"; built from the literal alone, the
    // string would end at "front".
    Fill(f, 13, "CN", std::string("front\0back", 10));
    EXPECT_STREQ(f.commonName, "front");
    Fill(f, 17, "O", std::string(400, 'o'));
    EXPECT_EQ(std::strlen(f.organizationName), 255u);
    // The shorter value that follows leaves no tail of the longer one.
    Fill(f, 17, "O", "short");
    EXPECT_STREQ(f.organizationName, "short");
    // The list also takes the value only up to its zero byte, so the closing semicolon follows
    // "ab" directly and the text stays readable for later items.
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
    // Compares by length, since a C string comparison would stop at byte 9 and never see the rest.
    EXPECT_EQ(std::string(f.commonName, 20), std::string("good.test\0.evil.test", 20));
    EXPECT_EQ(f.commonName[20], 0);
    Fill(f, 13, "CN", "short");
    // The whole array is compared: ending "short" with one zero at index 5 would still leave
    // ".evil.test" from byte 10 on.
    EXPECT_EQ(std::string(f.commonName, sizeof f.commonName),
              "short" + std::string(sizeof f.commonName - 5, '\0'));
}

TEST(NameEntries, LongListIsCutAt1023Characters)
{
    CertificateNameFields f{};
    std::string expected;
    // Items 0 to 9 take 34 characters and the others 35, 1390 in all. The limit falls inside item
    // 29: the 29 items before it fill 1005 characters, and 18 of its own still fit.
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
    // The length claims five bytes that don't exist, so the pointer has to be tested before the
    // length is used.
    FillNameEntry(f, 13, "CN", nullptr, 5);
    FillNameEntry(f, 106, "title", nullptr, 5);
    EXPECT_STREQ(f.commonName, "");
    EXPECT_STREQ(f.otherAttributes, "title=;");
}

struct AltNameCase {
    const char* name;
    int type;
    std::string value;  // the bytes the certificate holds
    bool listed;
    std::string text;  // what the entry's value reads
    int length;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const AltNameCase& c, std::ostream* os)
{
    *os << c.name;
}

// Addresses of 4 and 16 bytes get their usual notation; any other length becomes hex pairs joined
// by colons, so 6 bytes give 17 characters. A name of 300 bytes is cut to 255 but keeps 300 as its
// length, which lets an owner notice the cut. Kinds outside the four constants are not stored.
const AltNameCase kAltNames[] = {
    {"Dns", CERT_ALT_NAME_DNS, "example.test", true, "example.test", 12},
    {"Email", CERT_ALT_NAME_EMAIL, "a@example.test", true, "a@example.test", 14},
    {"Uri", CERT_ALT_NAME_URI, "https://example.test/", true, "https://example.test/", 21},
    {"Ipv4", CERT_ALT_NAME_IP, std::string("\x7f\x00\x00\x01", 4), true, "127.0.0.1", 9},
    {"Ipv6", CERT_ALT_NAME_IP, "\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x01", true,
     "2001:db8::1", 11},
    {"AddressOfAnotherLength", CERT_ALT_NAME_IP, std::string("\x0a\x00\x00\x00\xff\x00", 6), true,
     "0A:00:00:00:FF:00", 17},
    {"EmptyAddress", CERT_ALT_NAME_IP, "", true, "", 0},
    {"ZeroByteEndsTheText", CERT_ALT_NAME_DNS, std::string("good.test\0.evil.test", 20), true,
     "good.test", 20},
    {"LongNameIsCut", CERT_ALT_NAME_DNS, std::string(300, 'a'), true, std::string(255, 'a'), 300},
    {"OtherName", 0, "x", false, "", 0},
    {"DirectoryName", 4, "x", false, "", 0},
    {"RegisteredId", 8, "x", false, "", 0},
    {"UnknownKind", 99, "x", false, "", 0},
};

class AltNames : public ::testing::TestWithParam<AltNameCase> {};

TEST_P(AltNames, AreListedOrCounted)
{
    const AltNameCase& c = GetParam();
    CertificateData data{};
    // An exact-size copy, so that a read past the value is caught under the sanitizers.
    std::vector<unsigned char> bytes(c.value.begin(), c.value.end());
    // An empty vector may return any pointer from data(), so null is passed explicitly to make the
    // empty case the same everywhere.
    AddSubjectAltName(data, c.type, bytes.empty() ? nullptr : bytes.data(),
                      static_cast<int>(bytes.size()));
    // One call raises exactly one of the two counters, so their sum is the number of names
    // offered.
    EXPECT_EQ(data.subjectAltNameCount, c.listed ? 1 : 0);
    EXPECT_EQ(data.subjectAltNamesOmitted, c.listed ? 0 : 1);
    if (!c.listed)
        return;
    const CertificateAltName& entry = data.subjectAltNames[0];
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(std::string(entry.value), c.text);
    EXPECT_EQ(entry.length, c.length);
    // The last byte stays zero even after the 300-byte name, so the value can always be read as a
    // C string.
    EXPECT_EQ(entry.value[255], 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AltNames, ::testing::ValuesIn(kAltNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AltNameList, BytesAfterAZeroByteStayBehindIt)
{
    CertificateData data{};
    const std::string value("good.test\0.evil.test", 20);
    AddSubjectAltName(data, CERT_ALT_NAME_DNS, reinterpret_cast<const unsigned char*>(value.data()),
                      20);
    EXPECT_EQ(std::string(data.subjectAltNames[0].value, 20), value);
}

TEST(AltNameList, HoldsSixteenAndCountsTheRest)
{
    CertificateData data{};
    // Three names more than the array holds: the first sixteen, n0 to n15, are stored and n16 to
    // n18 only counted.
    for (int i = 0; i < CERT_MAX_ALT_NAMES + 3; ++i) {
        const std::string name = "n" + std::to_string(i) + ".test";
        AddSubjectAltName(data, CERT_ALT_NAME_DNS,
                          reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size()));
    }
    AddSubjectAltName(data, CERT_ALT_NAME_DNS, nullptr, 5);  // no bytes: an empty entry, counted
    EXPECT_EQ(data.subjectAltNameCount, CERT_MAX_ALT_NAMES);
    // Three from the loop and the one without bytes: a full list counts even an empty entry as
    // omitted.
    EXPECT_EQ(data.subjectAltNamesOmitted, 4);
    // The last slot still holds the sixteenth name, so the late ones did not overwrite it.
    EXPECT_STREQ(data.subjectAltNames[15].value, "n15.test");
}

TEST(AltNameList, MissingBytesGiveAnEmptyEntry)
{
    CertificateData data{};
    // The stored length becomes 0, not the claimed 12, so it never promises bytes that were not
    // given.
    AddSubjectAltName(data, CERT_ALT_NAME_URI, nullptr, 12);
    // Here the pointer is good and the length negative; it is taken as no bytes, and the entry
    // still uses up a slot.
    AddSubjectAltName(data, CERT_ALT_NAME_DNS, reinterpret_cast<const unsigned char*>("x"), -4);
    ASSERT_EQ(data.subjectAltNameCount, 2);
    EXPECT_STREQ(data.subjectAltNames[0].value, "");
    EXPECT_EQ(data.subjectAltNames[0].length, 0);
    EXPECT_EQ(data.subjectAltNames[1].length, 0);
}

}  // namespace
}  // namespace tavrel
