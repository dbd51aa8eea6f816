// Plaintext still inside the layer when the server has already closed: the owner keeps hearing
// of it until it has read everything, after a partial read and after a deferred decision.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/ScriptedPeer.h"
#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::CertKind;
using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TlsServer;

struct PeerCloseCase {
    const char* name;
    const char* protocol;  // s_server option
    bool defer;            // the certificate decision is deferred until the server has closed
};

const PeerCloseCase kPeerCloseCases[] = {
    {"Tls13PartialRead", "-tls1_3", false},
    {"Tls12PartialRead", "-tls1_2", false},
    {"Tls13DeferredDecision", "-tls1_3", true},
    {"Tls12DeferredDecision", "-tls1_2", true},
};

class PeerClose : public ::testing::TestWithParam<PeerCloseCase> {
protected:
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
};

TEST_P(PeerClose, EveryByteIsAnnouncedAfterTheClose)
{
    const PeerCloseCase& c = GetParam();
    const std::string greeting = "0123456789abcdefghij\r\n";
    TlsServer server;
    ASSERT_TRUE(server.Start(
        {.cert = CertKind::RsaFullSubject, .greeting = greeting, .extraArgs = {c.protocol}}))
        << server.Error();
    SslTestClient client;
    client.readOnReceive = false;  // the test reads by hand
    CertificateData record{};
    if (c.defer) {
        client.onVerify = [&](SslTestClient& self, int) {
            self.ssl.FillCertificateData(record);
            return CERT_REPLY_DEFER;
        };
    }
    ASSERT_TRUE(client.Open(server.Port()));
    if (c.defer) {
        ASSERT_TRUE(RunUntil(
            [&] { return client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_VERIFY_CERT) == 1; }, 10000));
    } else {
        ASSERT_TRUE(RunUntil([&] { return client.receives >= 1; }, 10000));
    }
    RunUntilIdle(300);  // the greeting is in
    server.Stop();      // and the server is gone
    RunUntilIdle(300);
    if (c.defer) {
        // Whether the close has reached the layer depends on how the bytes were cut into reads;
        // either way the greeting must come through once the certificate is accepted.
        EXPECT_EQ(client.receives, 0);
        client.ssl.ReplyToNotification(record.notificationId, SSL_NOTIFY_VERIFY_CERT, TRUE);
        ASSERT_TRUE(RunUntil([&] { return client.receives >= 1; }, 5000))
            << "state " << client.ssl.GetState();
    } else {
        ASSERT_EQ(client.closes, 1);  // the close is known before anything has been read
    }

    // One small piece per announcement, as an application with a small buffer reads.
    for (int round = 0; round < 64 && client.received.size() < greeting.size(); ++round) {
        const int announced = client.receives;
        char piece[5];
        const int n = client.Receive(piece, sizeof piece);
        ASSERT_GT(n, 0) << "error " << CLayeredSocket::GetLastSocketError() << " after "
                        << client.received.size() << " bytes";
        client.received.append(piece, static_cast<std::size_t>(n));
        if (client.received.size() < greeting.size()) {
            ASSERT_TRUE(RunUntil([&] { return client.receives > announced; }, 2000))
                << "not announced again after " << client.received.size() << " bytes, state "
                << client.ssl.GetState();
        }
    }
    EXPECT_EQ(client.received, greeting);
    RunUntilIdle();
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(client.Failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerClose, ::testing::ValuesIn(kPeerCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
