// The TLS engine without sockets: a client CSslEngine against a server SSL object of the test's
// own OpenSSL link, wired together in memory. Every ending a connection can have is fed to the
// client engine (close alert, end of input with and without it, input cut during the handshake
// at every point of the server's first flight, a damaged record, an alert), and the engine's
// answer is the one the layer acts on. Input split at every byte still makes a session.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>

#include "ssl/SslDefs.h"
#include "ssl/SslEngine.h"
#include "ssl/TlsLibrary.h"
#include "tests/ssl/TestServerContext.h"

namespace tavrel {
namespace {

using test::PatternBytes;
using test::TestServerContext;

// The run-time binding held for one test, as a layer would hold it.
class BindingReference {
public:
    BindingReference() : m_loaded(AcquireTlsLibrary() == TlsLoadResult::Loaded) {}
    ~BindingReference()
    {
        if (m_loaded)
            ReleaseTlsLibraryReference();
    }
    bool Loaded() const { return m_loaded; }

private:
    bool m_loaded;
};

// A client engine and a server SSL object with memory BIOs, and the wire between them.
class EnginePair {
public:
    explicit EnginePair(int pairSize, SSL_CTX* serverContext = TestServerContext())
    {
        opened = client.Open(g_pSslContext, pairSize, nullptr);
        server = SSL_new(serverContext);
        toServer = BIO_new(BIO_s_mem());
        fromServer = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(toServer, -1);  // an empty input asks to retry
        SSL_set_bio(server, toServer, fromServer);
        SSL_set_accept_state(server);
    }
    ~EnginePair() { SSL_free(server); }

    // The client engine advances; whatever it writes goes to the server, also a flight larger
    // than its pair (written in rounds, as the layer's outgoing pump drives it).
    SslStep ClientAdvance()
    {
        SslStep step = client.Perform(SslOperation::Advance);
        for (int round = 0; step == SslStep::WantWrite && round < 1000; ++round) {
            ClientToServer();
            step = client.Perform(SslOperation::Advance);
        }
        ClientToServer();
        return step;
    }
    // Everything the client engine wrote goes to the server.
    void ClientToServer()
    {
        for (;;) {
            char* data = nullptr;
            const int n = client.OutputChunk(&data);
            if (n <= 0)
                return;
            BIO_write(toServer, data, n);
            client.TakeOutput(n);
        }
    }
    // The server's output goes to the client in pieces of at most `piece` bytes, the engine
    // advancing after each, up to `limit` bytes in all. The last step's answer.
    SslStep ServerToClient(std::size_t piece, std::size_t limit = std::string::npos)
    {
        SslStep step = SslStep::WantRead;
        std::size_t moved = 0;
        while (BIO_pending(fromServer) > 0 && moved < limit) {
            char* space = nullptr;
            const int room = client.InputSpace(&space);
            if (room <= 0)
                break;
            const std::size_t want =
                std::min({piece, static_cast<std::size_t>(room), limit - moved});
            const int n = BIO_read(fromServer, space, static_cast<int>(want));
            if (n <= 0)
                break;
            client.PutInput(n);
            moved += static_cast<std::size_t>(n);
            step = ClientAdvance();
            if (step == SslStep::Failed || step == SslStep::Closed)
                return step;
        }
        return step;
    }
    // Handshakes both sides; false when it did not finish in a few rounds.
    bool Handshake(std::size_t piece = 1 << 20)
    {
        if (ClientAdvance() != SslStep::WantRead)
            return false;
        for (int round = 0; round < 10; ++round) {
            SSL_do_handshake(server);
            if (ServerToClient(piece) == SslStep::Failed)
                return false;
            if (SSL_is_init_finished(server) && ClientFinished())
                return true;
        }
        return false;
    }
    bool ClientFinished() const
    {
        return client.IsOpen() && SSL_is_init_finished(const_cast<SSL*>(client.Session())) == 1;
    }
    // What the server has read, until it wants more input.
    std::string ServerReads(int* lastError = nullptr)
    {
        std::string got;
        char buffer[4096];
        for (;;) {
            const int n = SSL_read(server, buffer, sizeof buffer);
            if (n <= 0) {
                if (lastError != nullptr)
                    *lastError = SSL_get_error(server, n);
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The client's plaintext until the engine answers anything but Done; that answer in *last.
    std::string ClientReads(SslStep* last)
    {
        std::string got;
        char buffer[4096];
        for (;;) {
            int n = 0;
            const SslStep step =
                client.Perform(SslOperation::Read, buffer, static_cast<int>(sizeof buffer), &n);
            if (step != SslStep::Done) {
                *last = step;
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

    CSslEngine client;
    bool opened = false;
    SSL* server = nullptr;
    BIO* toServer = nullptr;
    BIO* fromServer = nullptr;
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_binding.Loaded()); }
    BindingReference m_binding;
};

struct SplitCase {
    const char* name;
    int pairSize;
    std::size_t piece;  // bytes per delivery from the server
};

const SplitCase kSplits[] = {
    {"EveryByteSmallPair", 256, 1},
    {"EveryByteFullPair", SSL_BIO_PAIR_SIZE, 1},
    {"SevenBytes", 256, 7},
    {"WholeFlightsSmallPair", 256, 1 << 20},
    {"WholeFlights", SSL_BIO_PAIR_SIZE, 1 << 20},
};

class EngineSplit : public Engine, public ::testing::WithParamInterface<SplitCase> {};

// A session and 64 KiB each way, whatever the pieces the ciphertext comes in.
TEST_P(EngineSplit, SessionAndDataBothWays)
{
    const SplitCase& c = GetParam();
    EnginePair pair(c.pairSize);
    ASSERT_TRUE(pair.opened);
    ASSERT_TRUE(pair.Handshake(c.piece));

    const std::string up = PatternBytes(64 << 10, 1);
    std::size_t taken = 0;
    for (int round = 0; taken < up.size() && round < 10000; ++round) {
        int n = 0;
        const int chunk = static_cast<int>(std::min<std::size_t>(16384, up.size() - taken));
        const SslStep step = pair.client.Perform(SslOperation::Write,
                                                 const_cast<char*>(up.data() + taken), chunk, &n);
        ASSERT_TRUE(step == SslStep::Done || step == SslStep::WantWrite);
        if (step == SslStep::Done) {
            ASSERT_EQ(n, chunk);
            taken += static_cast<std::size_t>(n);
        }
        pair.ClientToServer();  // a full pair is emptied, and the same write goes on
    }
    EXPECT_EQ(pair.ServerReads(), up);

    const std::string down = PatternBytes(64 << 10, 2);
    ASSERT_EQ(SSL_write(pair.server, down.data(), static_cast<int>(down.size())),
              static_cast<int>(down.size()));
    std::string got;
    SslStep last = SslStep::Done;
    for (int round = 0; got.size() < down.size() && round < 100000; ++round) {
        pair.ServerToClient(c.piece);
        got += pair.ClientReads(&last);
        ASSERT_EQ(last, SslStep::WantRead);
    }
    EXPECT_TRUE(got == down);
    EXPECT_EQ(pair.client.ReaderPending(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pieces, EngineSplit, ::testing::ValuesIn(kSplits),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer's close alert ends the plaintext: what came before it is read, then Closed, and it
// stays closed also once the input has ended. Advancing stops at plaintext (the alert behind it
// is read by the reader); alone, the alert is Closed at once.
TEST_F(Engine, CloseAlertEndsTheStream)
{
    EnginePair pair(SSL_BIO_PAIR_SIZE);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_EQ(SSL_write(pair.server, "goodbye", 7), 7);
    ASSERT_GE(SSL_shutdown(pair.server), 0);
    EXPECT_EQ(pair.ServerToClient(1 << 20), SslStep::Done);
    SslStep last = SslStep::Done;
    EXPECT_EQ(pair.ClientReads(&last), "goodbye");
    EXPECT_EQ(last, SslStep::Closed);
    pair.client.PutEndOfInput();
    EXPECT_EQ(pair.ClientReads(&last), "");
    EXPECT_EQ(last, SslStep::Closed);

    EnginePair alone(SSL_BIO_PAIR_SIZE);
    ASSERT_TRUE(alone.Handshake());
    ASSERT_GE(SSL_shutdown(alone.server), 0);
    EXPECT_EQ(alone.ServerToClient(1 << 20), SslStep::Closed);
}

// Input that ends without the close alert may be cut short: the plaintext before it is read,
// then the engine fails instead of pretending an orderly end.
TEST_F(Engine, EndOfInputWithoutCloseAlertFails)
{
    EnginePair pair(SSL_BIO_PAIR_SIZE);
    ASSERT_TRUE(pair.Handshake());
    ASSERT_EQ(SSL_write(pair.server, "partial", 7), 7);
    pair.ServerToClient(1 << 20);
    pair.client.PutEndOfInput();
    SslStep last = SslStep::Done;
    EXPECT_EQ(pair.ClientReads(&last), "partial");
    EXPECT_EQ(last, SslStep::Failed);
}

// Every point at which the server's first flight can be cut, then the input ends: the
// handshake fails there, never completes and never asks for more.
class EngineCutHandshake : public Engine, public ::testing::WithParamInterface<int> {};

TEST_P(EngineCutHandshake, FailsWhereverTheFlightStops)
{
    const int percent = GetParam();
    EnginePair pair(SSL_BIO_PAIR_SIZE);
    ASSERT_EQ(pair.client.Perform(SslOperation::Advance), SslStep::WantRead);
    pair.ClientToServer();
    SSL_do_handshake(pair.server);
    const std::size_t flight = static_cast<std::size_t>(BIO_pending(pair.fromServer));
    ASSERT_GT(flight, 100u);
    const std::size_t cut =
        percent < 100 ? flight * static_cast<std::size_t>(percent) / 100 : flight - 1;
    EXPECT_EQ(pair.ServerToClient(1 << 20, cut), SslStep::WantRead);
    pair.client.PutEndOfInput();
    EXPECT_EQ(pair.client.Perform(SslOperation::Advance), SslStep::Failed);
    EXPECT_FALSE(pair.ClientFinished());
}

INSTANTIATE_TEST_SUITE_P(Percent, EngineCutHandshake, ::testing::Values(0, 1, 10, 50, 90, 100),
                         [](const auto& info) {
                             return info.param < 100 ? "At" + std::to_string(info.param) + "Percent"
                                                     : std::string("AllButTheLastByte");
                         });

// Every byte of the flight delivered one at a time with the end after it: fails at each cut.
TEST_F(Engine, CutAfterEveryByteOfTheFirstRecordFails)
{
    EnginePair probe(SSL_BIO_PAIR_SIZE);
    ASSERT_EQ(probe.client.Perform(SslOperation::Advance), SslStep::WantRead);
    probe.ClientToServer();
    SSL_do_handshake(probe.server);
    const std::size_t flight = static_cast<std::size_t>(BIO_pending(probe.fromServer));
    // The first record (the ServerHello) cut at each of its bytes; the rest at every 97th.
    for (std::size_t cut = 0; cut < flight; cut += cut < 128 ? 1 : 97) {
        EnginePair pair(SSL_BIO_PAIR_SIZE);
        ASSERT_EQ(pair.client.Perform(SslOperation::Advance), SslStep::WantRead);
        pair.ClientToServer();
        SSL_do_handshake(pair.server);
        const SslStep before = pair.ServerToClient(1 << 20, cut);
        ASSERT_EQ(before, SslStep::WantRead) << "cut at " << cut;
        pair.client.PutEndOfInput();
        ASSERT_EQ(pair.client.Perform(SslOperation::Advance), SslStep::Failed) << "cut at " << cut;
    }
}

// A record damaged on the way fails the session; nothing of it is handed out.
TEST_F(Engine, DamagedRecordFails)
{
    EnginePair pair(SSL_BIO_PAIR_SIZE);
    ASSERT_TRUE(pair.Handshake());
    const std::string data(100, 'x');
    ASSERT_EQ(SSL_write(pair.server, data.data(), 100), 100);
    std::string record(static_cast<std::size_t>(BIO_pending(pair.fromServer)), '\0');
    BIO_read(pair.fromServer, record.data(), static_cast<int>(record.size()));
    record[record.size() - 1] = static_cast<char>(record.back() ^ 0x01);
    BIO_write(pair.fromServer, record.data(), static_cast<int>(record.size()));
    pair.ServerToClient(1 << 20);
    SslStep last = SslStep::Done;
    EXPECT_EQ(pair.ClientReads(&last), "");
    EXPECT_EQ(last, SslStep::Failed);
}

// A server that refuses the handshake with an alert: the engine fails on it.
TEST_F(Engine, AlertFromTheServerFails)
{
    SSL_CTX* strict = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(strict, SSL_CTX_get0_certificate(TestServerContext()));
    SSL_CTX_use_PrivateKey(strict, SSL_CTX_get0_privatekey(TestServerContext()));
    SSL_CTX_set_min_proto_version(strict, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(strict, "TLS_AES_128_CCM_8_SHA256");  // not offered by the client
    {
        EnginePair pair(SSL_BIO_PAIR_SIZE, strict);
        ASSERT_EQ(pair.client.Perform(SslOperation::Advance), SslStep::WantRead);
        pair.ClientToServer();
        EXPECT_LE(SSL_do_handshake(pair.server), 0);
        ERR_clear_error();
        EXPECT_EQ(pair.ServerToClient(1 << 20), SslStep::Failed);
    }
    SSL_CTX_free(strict);
}

// The client's own close alert reaches the server as an orderly end.
TEST_F(Engine, ShutdownSendsTheCloseAlert)
{
    EnginePair pair(SSL_BIO_PAIR_SIZE);
    ASSERT_TRUE(pair.Handshake());
    EXPECT_EQ(pair.client.Perform(SslOperation::Shutdown), SslStep::Done);
    EXPECT_GT(pair.client.OutputPending(), 0);
    pair.ClientToServer();
    int error = 0;
    EXPECT_EQ(pair.ServerReads(&error), "");
    EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN);
}

// Nothing to read is a wait for input, not a failure; and the engine says so for a write that
// the full pair holds up until its output is taken.
TEST_F(Engine, WaitsAreToldApart)
{
    EnginePair pair(256);
    ASSERT_TRUE(pair.Handshake());
    char buffer[16];
    int n = -1;
    EXPECT_EQ(pair.client.Perform(SslOperation::Read, buffer, sizeof buffer, &n),
              SslStep::WantRead);
    EXPECT_EQ(n, 0);
    const std::string data(4096, 'w');
    EXPECT_EQ(pair.client.Perform(SslOperation::Write, const_cast<char*>(data.data()), 4096, &n),
              SslStep::WantWrite);
    EXPECT_TRUE(pair.client.WantsToWrite());
    EXPECT_GT(pair.client.OutputPending(), 0);
}

// Released, the engine answers every step with SessionGone and holds nothing.
TEST_F(Engine, ReleasedEngineIsGone)
{
    EnginePair pair(SSL_BIO_PAIR_SIZE);
    ASSERT_TRUE(pair.Handshake());
    pair.client.Release();
    EXPECT_FALSE(pair.client.IsOpen());
    EXPECT_EQ(pair.client.Perform(SslOperation::Advance), SslStep::SessionGone);
    char* space = nullptr;
    EXPECT_EQ(pair.client.InputSpace(&space), 0);
    EXPECT_EQ(pair.client.OutputPending(), 0);
    EXPECT_EQ(pair.client.ReaderPending(), 0);
}

}  // namespace
}  // namespace tavrel
