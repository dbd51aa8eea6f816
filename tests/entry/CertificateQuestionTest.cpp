// The certificate question against a real `openssl s_server` with a self-signed certificate:
// answered now, later (from another thread), dropped, settled by the settings, and its effect
// on the connect timeout.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/entry/EntryRecorder.h"
#include "tests/peers/TlsPeers.h"

namespace tavrel::test {
namespace {

using Answer = EntryRecorder::Answer;

// CertificateSha1 gives the 20 raw bytes.
Sha1Digest DigestOf(const std::string& raw)
{
    Sha1Digest digest{};
    std::copy_n(raw.begin(), std::min(raw.size(), digest.size()), digest.begin());
    return digest;
}

enum class Setting { None, TrustedDigest, AcceptAny, NoHandler };

struct QuestionCase {
    const char* name;
    Answer answer;
    Setting setting;
    Events events;
};

class CertificateQuestion : public testing::TestWithParam<QuestionCase> {
protected:
    void SetUp() override
    {
        TAVREL_SKIP_UNLESS_INSTALLED("openssl");
        ASSERT_TRUE(server.Start({.greeting = "hi\n"})) << server.Error();
    }
    TlsServer server;
};

TEST_P(CertificateQuestion, DecidesTheConnection)
{
    const QuestionCase& c = GetParam();
    EntryRecorder r;
    r.answer = c.answer;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    chain.tls.enabled = true;
    if (c.setting == Setting::TrustedDigest)
        chain.tls.trustedSha1.push_back(DigestOf(CertificateSha1(server.Files().cert)));
    if (c.setting == Setting::AcceptAny)
        chain.tls.acceptAnyCertificate = true;
    if (c.setting == Setting::NoHandler)
        r.connection.onCertificate = nullptr;
    r.hook.data = [&](std::string_view) { r.connection.Close(); };
    r.hook.error = [&](const Error&) {};
    ASSERT_TRUE(r.connection.Open(chain));
    RunUntil([&] { return !r.connection.IsOpen(); });
    RunUntilIdle(50);
    EXPECT_EQ(r.events, c.events) << Joined(r.lines);
    const bool refused = c.events.back().rfind("error", 0) == 0;
    EXPECT_EQ(InOrder(r.lines, {"Could not verify SSL certificate"}), refused) << Joined(r.lines);
    EXPECT_EQ(InOrder(r.lines, {"SSL connection established"}), !refused);
    if (refused) {
        EXPECT_EQ(r.error.message, "certificate of 127.0.0.1 port " +
                                       std::to_string(server.Port()) +
                                       " not trusted (verify result 18)");
    }
}

const Events kAskedAndAccepted{"certificate", "connected", "data"};
const Events kAskedAndRefused{"certificate", "error CertificateRejected 10053"};

INSTANTIATE_TEST_SUITE_P(
    Entry, CertificateQuestion,
    testing::Values(
        QuestionCase{"AcceptNow", Answer::AcceptNow, Setting::None, kAskedAndAccepted},
        QuestionCase{"AcceptLater", Answer::AcceptLater, Setting::None, kAskedAndAccepted},
        QuestionCase{"RejectNow", Answer::RejectNow, Setting::None, kAskedAndRefused},
        QuestionCase{"RejectLater", Answer::RejectLater, Setting::None, kAskedAndRefused},
        QuestionCase{"DroppedUnansweredIsRefused", Answer::Drop, Setting::None, kAskedAndRefused},
        QuestionCase{"TrustedDigestIsNotAsked",
                     Answer::RejectNow,
                     Setting::TrustedDigest,
                     {"connected", "data"}},
        QuestionCase{
            "AcceptAnyIsNotAsked", Answer::RejectNow, Setting::AcceptAny, {"connected", "data"}},
        QuestionCase{"NoHandlerRefuses",
                     Answer::AcceptNow,
                     Setting::NoHandler,
                     {"error CertificateRejected 10053"}}),
    [](const testing::TestParamInfo<QuestionCase>& info) { return info.param.name; });

TEST_F(CertificateQuestion, OpenQuestionStopsTheConnectClock)
{
    EntryRecorder r;
    r.answer = Answer::AcceptLater;
    r.laterMs = 500;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    chain.tls.enabled = true;
    chain.connectTimeout = std::chrono::milliseconds(300);
    r.hook.data = [&](std::string_view) { r.connection.Close(); };
    ASSERT_TRUE(r.connection.Open(chain));
    RunUntil([&] { return !r.connection.IsOpen(); });
    RunUntilIdle(350);  // past the timeout once more: nothing fires after the connect
    EXPECT_EQ(r.events, kAskedAndAccepted) << Joined(r.lines);
}

TEST_F(CertificateQuestion, AnswerAfterTheOwnerClosedChangesNothing)
{
    EntryRecorder r;
    r.answer = Answer::Keep;
    Chain chain;
    chain.host = "127.0.0.1";
    chain.port = server.Port();
    chain.tls.enabled = true;
    ASSERT_TRUE(r.connection.Open(chain));
    ASSERT_TRUE(RunUntil([&] { return !r.kept.empty(); }));
    r.connection.Close();
    r.kept.front().Accept();
    EXPECT_TRUE(r.kept.front().Answered());
    r.kept.front().Reject();  // a second answer is ignored
    RunUntilIdle(50);
    EXPECT_EQ(r.events, (Events{"certificate"}));
    EXPECT_FALSE(r.connection.IsOpen());
}

}  // namespace
}  // namespace tavrel::test
