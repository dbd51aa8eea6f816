// Session life outside the handshake: the info callback for an unknown SSL object, a Connect
// that fails at once, and what a layer with a discarded session still does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssl/TlsLibrary.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::SslTestClient;

struct Box {
    std::string text, caption;
    win::UINT type;
};

TEST(SslInfo, UnknownSessionShowsTheMessageBox)
{
    std::vector<Box> boxes;
    auto previous = win::SetMessageBoxHandler(
        [&](win::HWND, const char* text, const char* caption, win::UINT type) {
            boxes.push_back({text, caption, type});
            return win::IDOK;
        });
    int unknown = 0;
    CSslLayer::OnSslInfo(reinterpret_cast<const ssl_st*>(&unknown), SSL_CB_LOOP, 1);
    win::SetMessageBoxHandler(previous);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Can't lookup SSL session!");
    EXPECT_EQ(boxes[0].caption, "Critical error");
    EXPECT_EQ(boxes[0].type, 0x30u);
}

// A Connect that fails at once discards the session: nothing of it is used again.
TEST(SslSession, FailedConnectDiscardsTheSession)
{
    SslTestClient client;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.ssl.StartClientSession());
    ASSERT_NE(g_pSessionList, nullptr);
    // No name at all fails at once (a name is resolved later, without blocking).
    EXPECT_FALSE(client.Connect(static_cast<const char*>(nullptr), 443));
    const int error = CLayeredSocket::GetLastSocketError();
    EXPECT_EQ(error, win::WSAEINVAL);
    EXPECT_EQ(g_pSessionList, nullptr) << "the session left the list";
    EXPECT_EQ(g_nLibraryRefs, 1) << "the library reference stays until the layer goes";
    // One session per layer: no new one, and no plaintext ever passes instead.
    EXPECT_FALSE(client.ssl.StartClientSession());
    EXPECT_EQ(client.Send("x", 1), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNABORTED);
    char buffer[8];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAECONNABORTED);
    CertificateData record{};
    EXPECT_FALSE(client.ssl.FillCertificateData(record));
    client.ssl.ReplyToNotification(0, SSL_NOTIFY_VERIFY_CERT, TRUE);  // nothing to answer
    EXPECT_EQ(client.Failures(), 0);
}

// Send and Receive before the connection is up: the base's refusal, nothing sent.
TEST(SslSession, DataBeforeTheConnectionIsRefused)
{
    SslTestClient client;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.ssl.StartClientSession());
    EXPECT_EQ(client.Send(nullptr, 5), 0) << "a null buffer is taken as nothing";
    EXPECT_EQ(client.Send("x", 0), 0);
    EXPECT_EQ(client.Send("x", 1), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
    char buffer[8];
    EXPECT_EQ(client.Receive(buffer, 0), 0);
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(CLayeredSocket::GetLastSocketError(), win::WSAEWOULDBLOCK);
}

}  // namespace
}  // namespace tavrel
