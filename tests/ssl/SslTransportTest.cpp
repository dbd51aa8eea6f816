// The pumps against a layer below that misbehaves the way real sockets may: partial sends,
// refusals with WSAEWOULDBLOCK, reads cut into tiny pieces, and a 256-byte pair. Ciphertext must
// leave in order and none may be lost or stall: the handshake completes, the greeting arrives
// and an upload arrives whole at a real s_server.
#include <gtest/gtest.h>

#include <algorithm>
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

// Sits under the SSL layer and passes everything on, but takes at most sendLimit bytes per
// send, refuses every refuseEvery-th send (promising an FD_WRITE as a socket does), and hands
// out at most recvLimit bytes per receive.
class UnreliableBelow : public CSocketLayer {
public:
    int sendLimit = 0;
    int refuseEvery = 0;
    int recvLimit = 0;
    int sendCalls = 0;
    int refusals = 0;
    int partials = 0;

    int Send(const void* buffer, int length, int flags) override
    {
        ++sendCalls;
        if (GetState() == LAYER_CONNECTED && refuseEvery > 0 && sendCalls % refuseEvery == 0) {
            ++refusals;
            PostLayerEvent(win::FD_WRITE, 0, FALSE);  // comes back here, then goes up
            win::WSASetLastError(win::WSAEWOULDBLOCK);
            return win::SOCKET_ERROR;
        }
        const int take = sendLimit > 0 ? std::min(length, sendLimit) : length;
        if (take < length && GetState() == LAYER_CONNECTED) ++partials;
        return ForwardSend(buffer, take, flags);
    }
    // Events go up through the upper layer's state machine, as every intercepting layer does.
    void OnConnect(int error) override { PostLayerEvent(win::FD_CONNECT, error, TRUE); }
    void OnReceive(int error) override { PostLayerEvent(win::FD_READ, error, TRUE); }
    void OnSend(int error) override { PostLayerEvent(win::FD_WRITE, error, TRUE); }
    void OnClose(int error) override { PostLayerEvent(win::FD_CLOSE, error, TRUE); }

    int Receive(void* buffer, int length, int flags) override
    {
        return ForwardReceive(buffer, recvLimit > 0 ? std::min(length, recvLimit) : length, flags);
    }
};

struct FaultCase {
    const char* name;
    int sendLimit;
    int refuseEvery;
    int recvLimit;
    int pairSize;
    int uploadBytes;
};

const FaultCase kFaults[] = {
    {"Reliable1MiB", 0, 0, 0, SSL_BIO_PAIR_SIZE, 1 << 20},
    {"PartialSends", 700, 0, 0, SSL_BIO_PAIR_SIZE, 256 << 10},
    {"RefuseEveryOtherSend", 0, 2, 0, SSL_BIO_PAIR_SIZE, 256 << 10},
    {"PartialAndRefused", 1000, 3, 0, SSL_BIO_PAIR_SIZE, 256 << 10},
    {"ReadsOfThreeBytes", 0, 0, 3, SSL_BIO_PAIR_SIZE, 16 << 10},
    {"SmallPairAndEveryFault", 100, 3, 7, 256, 32 << 10},
};

class Transport : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { TAVREL_SKIP_UNLESS_INSTALLED("openssl"); }
};

TEST_P(Transport, HandshakeGreetingAndUploadSurvive)
{
    const FaultCase& c = GetParam();
    const std::string greeting = "greeting from the server\n";
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject, .greeting = greeting}))
        << server.Error();

    UnreliableBelow below;
    below.sendLimit = c.sendLimit;
    below.refuseEvery = c.refuseEvery;
    below.recvLimit = c.recvLimit;
    SslTestClient client;
    client.ssl.SetBioPairSize(c.pairSize);

    std::string upload(static_cast<std::size_t>(c.uploadBytes), '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) {
        upload[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    std::size_t offset = 0;
    int refusedSends = 0;
    auto pushMore = [&](SslTestClient& self) {
        while (offset < upload.size()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(64 << 10, upload.size() - offset));
            const int n = self.Send(upload.data() + offset, chunk);
            if (n < 0) {
                ASSERT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
                ++refusedSends;
                return;  // the layer owes one FD_WRITE
            }
            ASSERT_EQ(n, chunk);
            offset += static_cast<std::size_t>(n);
        }
    };
    client.onSend = pushMore;
    ASSERT_TRUE(client.Open(server.Port(), &below));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 20000)) << server.Log();
    EXPECT_TRUE(RunUntil([&] { return client.received == greeting; }, 10000)) << client.received;

    pushMore(client);
    const std::size_t want = upload.size();
    EXPECT_TRUE(RunUntil([&] { return server.Received().size() >= want; }, 60000))
        << server.Received().size() << " of " << want << " bytes; sent " << offset;
    RunUntilIdle();
    EXPECT_EQ(offset, upload.size());
    EXPECT_TRUE(server.Received() == upload) << "bytes lost, doubled or out of order";
    EXPECT_EQ(client.Failures(), 0);
    EXPECT_EQ(client.sends, refusedSends) << "one FD_WRITE for each refused Send";
    EXPECT_EQ(client.closes, 0);
    if (c.refuseEvery > 0) {
        EXPECT_GT(below.refusals, 0);
    }
    if (c.sendLimit > 0) {
        EXPECT_GT(below.partials, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Transport, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ShutDown sends the close alert, reports the flush once and refuses further data; the server
// then ends the connection.
TEST(TransportShutDown, SendsCloseAlertAndRefusesData)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject})) << server.Error();
    SslTestClient client;
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 10000));
    ASSERT_EQ(client.Send("bye\n", 4), 4);
    EXPECT_TRUE(client.ShutDown(win::SD_BOTH));
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_INFO, SSLINFO_SHUTDOWN_FLUSHED), 1);
    EXPECT_EQ(client.Send("more", 4), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAESHUTDOWN);
    char buffer[16];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAESHUTDOWN);
    EXPECT_TRUE(RunUntil([&] { return client.closes == 1; }, 5000)) << "the server ends the session";
    RunUntilIdle();
    EXPECT_EQ(server.Received(), "bye\n");
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_INFO, SSLINFO_SHUTDOWN_FLUSHED), 1);
    EXPECT_EQ(client.Failures(), 0);
    EXPECT_EQ(client.closes, 1);
}

// Without a session the layer is transparent: plain bytes both ways, events passed up.
TEST(TransportInactive, PassesEverythingThrough)
{
    using P = test::ScriptedPeer;
    P peer({P::Send("plain hello"), P::Expect("plain reply"), P::Stall()});
    SslTestClient client;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    const BOOL ok = client.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(ok || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return client.received == "plain hello"; }, 5000));
    EXPECT_EQ(client.Send("plain reply", 11), 11);
    EXPECT_TRUE(RunUntil([&] { return peer.ScriptDone(); }, 5000));
    RunUntilIdle();
    EXPECT_FALSE(peer.Failed());
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.sends, 1);  // the FD_WRITE after connecting, passed up
    EXPECT_GE(client.receives, 1);
    EXPECT_EQ(client.Count(NOTIFY_LAYER_STATUS, SSL_NOTIFY_FAILURE), 0);
}

}  // namespace
}  // namespace tavrel
