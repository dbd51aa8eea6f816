// The pumps against a layer below that misbehaves the way real sockets may: partial sends,
// refusals with WSAEWOULDBLOCK, reads cut into tiny pieces, and a 256-byte pair. Ciphertext must
// leave in order and none may be lost or stall: the handshake completes, the greeting arrives
// and an upload arrives whole at a real s_server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>

#include "tests/common/ScriptedPeer.h"
#include "tests/peers/TlsPeers.h"
#include "tests/ssl/SslTestClient.h"
#include "tests/ssl/UnreliableBelow.h"

namespace tavrel {
namespace {

using test::CertKind;
using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TlsServer;
using test::UnreliableBelow;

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
            const int chunk =
                static_cast<int>(std::min<std::size_t>(64 << 10, upload.size() - offset));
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
    const bool reliable = c.sendLimit == 0 && c.refuseEvery == 0 && c.recvLimit == 0;
    ASSERT_TRUE(client.Open(server.Port(), reliable ? nullptr : &below));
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

// A session that failed with only part of a record left in the pair still reports its error:
// the filter counts those undecrypted bytes as pending, and reading them cannot succeed.
TEST(TransportFailure, ReceiveAfterFailureAlwaysSetsTheError)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject})) << server.Error();
    UnreliableBelow below;
    SslTestClient client;
    ASSERT_TRUE(client.Open(server.Port(), &below));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 10000));
    RunUntilIdle();
    client.readOnReceive = false;
    below.recvLimit = 17000;  // whole records and the start of another ...
    below.failReceiveIn = 2;  // ... then the connection breaks
    const std::string data(20000, 'q');
    ASSERT_TRUE(server.Say(data));
    // Let all of it arrive before the pump runs, so that the first read takes 17000 bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    unsigned long queued = 0;
    while (client.IOCtl(win::FIONREAD, &queued) && queued < data.size() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(queued, data.size());
    ASSERT_TRUE(RunUntil([&] { return client.ssl.GetState() == LAYER_CLOSED; }, 5000));
    RunUntilIdle();
    std::string got;
    char buffer[4096];
    int n = 0;
    for (int i = 0; i < 100; ++i) {
        win::WSASetLastError(0);
        n = client.Receive(buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNRESET);
    EXPECT_GT(got.size(), 0u) << "decrypted data stays readable after the failure";
    EXPECT_LT(got.size(), data.size());
    EXPECT_EQ(got, data.substr(0, got.size()));
    EXPECT_EQ(client.Send("x", 1), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNRESET);
    EXPECT_EQ(client.Failures(), 0) << "a socket failure is not a TLS failure";
}

// An owner that reads only part of what was decrypted hears of the rest again, without any
// further network event, until it has read everything.
TEST(TransportPartialReads, RestIsAnnouncedAgain)
{
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    std::string data;
    for (int i = 0; data.size() < 40000; ++i)
        data += "line " + std::to_string(i) + "\n";
    TlsServer server;
    ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject})) << server.Error();
    SslTestClient client;
    client.readLimit = 1000;
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 10000));
    // Only once the handshake is done: s_server sends a greeting that waits in its stdin during
    // the handshake as one piece, and then blocks reading from its client.
    ASSERT_TRUE(server.Say(data));
    EXPECT_TRUE(RunUntil([&] { return client.received.size() >= data.size(); }, 10000))
        << client.received.size() << " of " << data.size();
    RunUntilIdle();
    EXPECT_TRUE(client.received == data);
    EXPECT_GE(client.receives, static_cast<int>(data.size() / 1000));
    EXPECT_EQ(client.Failures(), 0);
}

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
    EXPECT_TRUE(RunUntil([&] { return client.closes == 1; }, 5000))
        << "the server ends the session";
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

// Without a session the caller's flags reach the layer below: a peek leaves the data there.
TEST(TransportInactive, FlagsReachTheLayerBelow)
{
    using P = test::ScriptedPeer;
    P peer({P::Send("plain hello"), P::Stall()});
    SslTestClient client;
    client.readOnReceive = false;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    const BOOL ok = client.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(ok || CLayeredSocket::GetLastSocketError() == win::WSAEWOULDBLOCK);
    ASSERT_TRUE(RunUntil([&] { return client.receives >= 1; }, 5000));
    char buffer[32];
    constexpr int PEEK = 2;  // Winsock's MSG_PEEK
    ASSERT_EQ(client.Receive(buffer, sizeof buffer, PEEK), 11);
    EXPECT_EQ(std::string(buffer, 11), "plain hello");
    ASSERT_EQ(client.Receive(buffer, sizeof buffer), 11) << "the peek consumed the data";
    EXPECT_EQ(std::string(buffer, 11), "plain hello");
}

}  // namespace
}  // namespace tavrel
