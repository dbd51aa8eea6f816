// Nothing of a session whose certificate the owner refused is ever read: also not the data a
// TLS 1.3 server sends right behind its Finished, which arrives with the end of the handshake
// and so is in the layer already when the owner answers.
#include <gtest/gtest.h>

#include <string>

#include "tests/ssl/SslTestClient.h"
#include "tests/ssl/TlsEndingServer.h"

namespace tavrel {
namespace {

using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TlsEndingServer;

struct RefusalCase {
    const char* name;
    bool defer;  // refused later through ReplyToNotification
};

const RefusalCase kRefusals[] = {{"RefusedAtOnce", false}, {"RefusedLater", true}};

class RefusedCertificate : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedCertificate, ItsDataIsNeverRead)
{
    const RefusalCase& c = GetParam();
    TlsEndingServer server({.point = TlsEndingServer::Point::AfterHandshake,
                            .ending = TlsEndingServer::Ending::CloseNotifyThenWait,
                            .send = "data of an unverified server\r\n",
                            .beforeClientFinished = true});
    ASSERT_EQ(server.Error(), "");
    SslTestClient client;
    CertificateData record{};
    client.onVerify = [&](SslTestClient& self, int) {
        self.ssl.FillCertificateData(record);
        return c.defer ? CERT_REPLY_DEFER : CERT_REPLY_REJECT;
    };
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil(
        [&] { return client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT) == 1; }, 10000));
    RunUntilIdle(50);  // everything the server sent has come
    if (c.defer)
        client.ssl.ReplyToNotification(record.notificationId, SSL_NOTIFY_VERIFY_CERT, FALSE);
    RunUntilIdle(50);
    char buffer[64];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNABORTED);
    EXPECT_EQ(client.received, "");
    EXPECT_EQ(client.receives, 0);
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.Failures(), 1);
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_FAILURE, SSLFAIL_CERT_REFUSED), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCertificate, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
