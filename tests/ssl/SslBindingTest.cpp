// The run-time binding: missing or incomplete libraries, failed initialisation, one failure
// report per session, one shared load with a reference count that outlives its last session,
// unloading and loading again.
#include <gtest/gtest.h>

#include <memory>

#include "ssl/TlsLibrary.h"
#include "tests/ssl/SslTestClient.h"

namespace tavrel {
namespace {

using test::SslTestClient;

class Binding : public ::testing::Test {
protected:
    void TearDown() override { SetTlsLibraryNames(nullptr, nullptr); }

    static void ExpectUnloaded()
    {
        EXPECT_EQ(g_nLibraryRefs, 0);
        EXPECT_EQ(g_hSslModule, nullptr);
        EXPECT_EQ(g_hCryptoModule, nullptr);
        EXPECT_EQ(g_pSslContext, nullptr);
    }
};

struct FailureCase {
    const char* name;
    const char* sslLibrary;
    const char* cryptoLibrary;
    int detail;
};

const FailureCase kFailures[] = {
    {"SslLibraryMissing", "libtavrel-no-such-ssl.so.3", DEFAULT_CRYPTO_LIBRARY,
     SSLFAIL_LIBRARY_MISSING},
    {"CryptoLibraryMissing", DEFAULT_SSL_LIBRARY, "libtavrel-no-such-crypto.so.3",
     SSLFAIL_LIBRARY_MISSING},
    // The one entry point it lacks is never called, and still required.
    {"EntryPointMissing", FAKE_SSL_LACKING, DEFAULT_CRYPTO_LIBRARY, SSLFAIL_LIBRARY_MISSING},
    {"InitialisationFails", FAKE_SSL_INITFAIL, DEFAULT_CRYPTO_LIBRARY, SSLFAIL_LIBRARY_INIT},
};

class BindingFailure : public Binding, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BindingFailure, FailsOnlyTheSessionAndReportsOnce)
{
    const FailureCase& c = GetParam();
    SetTlsLibraryNames(c.sslLibrary, c.cryptoLibrary);
    SslTestClient client;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    EXPECT_FALSE(client.ssl.StartClientSession());
    ExpectUnloaded();  // nothing stays loaded, also not the library that was found
    ASSERT_EQ(client.Failures(), 1);
    EXPECT_EQ(client.CountStatus(SSL_NOTIFY_FAILURE, c.detail), 1);
    // The session was not discarded: a second failed start on the same layer is silent.
    EXPECT_FALSE(client.ssl.StartClientSession());
    EXPECT_EQ(client.Failures(), 1);
    ExpectUnloaded();
    EXPECT_EQ(client.notes.size(), 1u) << "no other notification";
}

INSTANTIATE_TEST_SUITE_P(Table, BindingFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A new layer after a failed one tries the whole load again, and with the real library it works.
TEST_F(Binding, NextLayerRetriesTheLoad)
{
    SetTlsLibraryNames("libtavrel-no-such-ssl.so.3", nullptr);
    {
        SslTestClient failed;
        ASSERT_TRUE(failed.AttachLayer(&failed.ssl));
        EXPECT_FALSE(failed.ssl.StartClientSession());
    }
    SetTlsLibraryNames(nullptr, nullptr);
    SslTestClient client;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    EXPECT_TRUE(client.ssl.StartClientSession());
    EXPECT_EQ(g_nLibraryRefs, 1);
    EXPECT_EQ(client.Failures(), 0);
}

TEST_F(Binding, TwoLayersShareOneLoadThatOutlivesThem)
{
    auto first = std::make_unique<SslTestClient>();
    auto second = std::make_unique<SslTestClient>();
    SslTestClient idle;  // never starts a session: never touches the count
    ASSERT_TRUE(first->AttachLayer(&first->ssl));
    ASSERT_TRUE(second->AttachLayer(&second->ssl));
    ASSERT_TRUE(idle.AttachLayer(&idle.ssl));

    ASSERT_TRUE(first->ssl.StartClientSession());
    const win::HMODULE sslModule = g_hSslModule;
    SSL_CTX* const context = g_pSslContext;
    ASSERT_NE(sslModule, nullptr);
    ASSERT_NE(g_hCryptoModule, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(g_nLibraryRefs, 1);

    ASSERT_TRUE(second->ssl.StartClientSession());
    EXPECT_EQ(g_nLibraryRefs, 2);
    EXPECT_EQ(g_hSslModule, sslModule);
    EXPECT_EQ(g_pSslContext, context) << "one context for all layers";
    EXPECT_TRUE(second->ssl.StartClientSession()) << "a second start creates nothing";
    EXPECT_EQ(g_nLibraryRefs, 2);

    first.reset();  // frees its session, then drops its reference
    EXPECT_EQ(g_nLibraryRefs, 1);
    EXPECT_EQ(g_pSslContext, context);
    EXPECT_EQ(g_pSessionList != nullptr, true);

    // The last reference leaves the binding loaded, context and all, for the next session.
    second.reset();
    EXPECT_EQ(g_nLibraryRefs, 0);
    EXPECT_EQ(g_pSessionList, nullptr);
    EXPECT_EQ(g_hSslModule, sslModule);
    EXPECT_EQ(g_pSslContext, context);
    {
        SslTestClient next;
        ASSERT_TRUE(next.AttachLayer(&next.ssl));
        ASSERT_TRUE(next.ssl.StartClientSession());
        EXPECT_EQ(g_nLibraryRefs, 1);
        EXPECT_EQ(g_pSslContext, context) << "nothing made anew";
        EXPECT_FALSE(UnloadIdleTlsLibrary()) << "a reference is held";
        EXPECT_EQ(g_pSslContext, context);
    }

    // Unloaded on request, a fresh start loads everything again, with a new context.
    EXPECT_TRUE(UnloadIdleTlsLibrary());
    ExpectUnloaded();
    SslTestClient again;
    ASSERT_TRUE(again.AttachLayer(&again.ssl));
    ASSERT_TRUE(again.ssl.StartClientSession());
    EXPECT_EQ(g_nLibraryRefs, 1);
    EXPECT_NE(g_hSslModule, nullptr);
    EXPECT_NE(g_pSslContext, nullptr);
    EXPECT_EQ(again.Failures(), 0);
}

TEST_F(Binding, ClosedLayerKeepsItsReferenceUntilDeleted)
{
    auto client = std::make_unique<SslTestClient>();
    ASSERT_TRUE(client->AttachLayer(&client->ssl));
    ASSERT_TRUE(client->ssl.StartClientSession());
    client->Close();
    EXPECT_EQ(g_nLibraryRefs, 1);
    EXPECT_EQ(g_pSessionList, nullptr) << "the discarded session left the list";
    client.reset();
    EXPECT_EQ(g_nLibraryRefs, 0);
    EXPECT_NE(g_pSslContext, nullptr) << "kept for the next session";
}

// New library names take effect at the next load: an idle binding goes at once, a busy one with
// its last reference.
TEST_F(Binding, NewNamesUnloadTheKeptBinding)
{
    {
        SslTestClient client;
        ASSERT_TRUE(client.AttachLayer(&client.ssl));
        ASSERT_TRUE(client.ssl.StartClientSession());
        SetTlsLibraryNames("libtavrel-no-such-ssl.so.3", nullptr);
        EXPECT_NE(g_pSslContext, nullptr) << "still in use";
    }
    ExpectUnloaded();
    SslTestClient failed;
    ASSERT_TRUE(failed.AttachLayer(&failed.ssl));
    EXPECT_FALSE(failed.ssl.StartClientSession());
    EXPECT_EQ(failed.CountStatus(SSL_NOTIFY_FAILURE, SSLFAIL_LIBRARY_MISSING), 1);

    SetTlsLibraryNames(nullptr, nullptr);
    {
        SslTestClient client;
        ASSERT_TRUE(client.AttachLayer(&client.ssl));
        ASSERT_TRUE(client.ssl.StartClientSession());
    }
    ASSERT_NE(g_pSslContext, nullptr);
    SetTlsLibraryNames(FAKE_SSL_INITFAIL, nullptr);
    ExpectUnloaded();
}

// The session start already runs the handshake into the pair, with progress texts.
TEST_F(Binding, StartWritesTheFirstFlightAndTraces)
{
    SslTestClient client;
    ASSERT_TRUE(client.AttachLayer(&client.ssl));
    ASSERT_TRUE(client.ssl.StartClientSession());
    ASSERT_FALSE(client.notes.empty());
    for (const auto& note : client.notes) {
        EXPECT_EQ(note.code, SSL_NOTIFY_TRACE_TEXT);
        EXPECT_EQ(note.text.rfind("SSL_connect:", 0), 0u) << note.text;
    }
}

}  // namespace
}  // namespace tavrel
