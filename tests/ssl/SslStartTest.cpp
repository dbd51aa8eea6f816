// Starting a session whose owner closes the socket from a notification of the first flight.
#include <gtest/gtest.h>

#include "ssl/TlsLibrary.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::SslTestClient;

class ClosingOnFirstText : public SslTestClient {
public:
    int OnLayerNotification(CSocketLayer* layer, int kind, int code, std::intptr_t detail) override
    {
        // The base class records the note first, so it is in the list before Close runs.
        const int answer = SslTestClient::OnLayerNotification(layer, kind, code, detail);
        if (kind == NOTIFY_LAYER_STATUS && code == SSL_NOTIFY_TRACE_TEXT && !closedInside) {
            // Set before Close, so that a trace text arriving from inside Close does not call it
            // again.
            closedInside = true;
            Close();
        }
        return answer;
    }
    bool closedInside = false;
};

TEST(SslStart, OwnerClosingDuringTheFirstFlightIsNotReportedAsStarted)
{
    ClosingOnFirstText client;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.Create());
    // No Connect is needed: the first flight's trace text arrives during this call, so the owner
    // has closed the socket before it returns, and the result has to say so.
    EXPECT_FALSE(client.ssl.StartClientSession());
    ASSERT_TRUE(client.closedInside) << "the first flight reported no trace text";
    EXPECT_EQ(g_pSessionList, nullptr) << "the session left the list";
    EXPECT_FALSE(client.ssl.StartClientSession()) << "a layer carries one session";
    test::RunUntilIdle(50, 2000);
}

}  // namespace
}  // namespace tavrel
