// -i carries standard input to the connection and the connection to standard output, byte for
// byte, with bounded memory: the probe reads neither side faster than the other takes it.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "tests/cli/ProbeRun.h"
#include "tests/cli/SocatTls.h"
#include "tests/peers/GreetingServer.h"
#include "tests/peers/ProxyPeers.h"

namespace tavrel::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Pattern(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::string Sha256Of(const std::string& path)
{
    std::string output;
    RunProgram({FindProgram("sha256sum"), path}, "", &output, 10000);
    return output.substr(0, output.find(' '));
}

std::string Sha256OfBytes(const TempDir& dir, const std::string& bytes)
{
    return Sha256Of(dir.Write("bytes-" + std::to_string(bytes.size()), bytes));
}

// A mebibyte each way at once: the server sends its own while it takes the client's, then ends
// the session; both digests are compared.
TEST(ProbeInteractive, OneMebibyteEachWayThroughSocks5AndTls)
{
    constexpr std::size_t kSize = 1 << 20;
    SocatTls server;
    TempDir dir("probe-1mib");
    const std::string toClient = Pattern(kSize, 1);
    const std::string fromClient = Pattern(kSize, 2);
    const std::string sendFile = dir.Write("to-client", toClient, 0644);
    const std::string received = dir.File("from-client");
    ASSERT_TRUE(server.Start("cat '" + sendFile + "' &\nhead -c " + std::to_string(kSize) + " > '" +
                             received + "'\nwait"))
        << server.Error();
    MicrosocksPeer socks;
    TAVREL_ASSERT_PEER_STARTED(socks.Start(MicrosocksPeer::Auth::None));

    ProbeRequest request;
    request.args = {"-i",
                    "-x",
                    "socks5://127.0.0.1:" + std::to_string(socks.Port()),
                    "--tls",
                    "-k",
                    "127.0.0.1",
                    std::to_string(server.Port())};
    request.input = fromClient;
    request.timeoutMs = 20000;
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe() << server.Log();
    EXPECT_EQ(result.out.size(), kSize);
    EXPECT_EQ(Sha256OfBytes(dir, result.out), Sha256OfBytes(dir, toClient));
    EXPECT_EQ(Sha256Of(received), Sha256OfBytes(dir, fromClient));
    EXPECT_EQ(result.err, "");
}

// Both readers slow at first: the echo server stops reading while the probe's standard output is
// not read, the probe stops reading standard input meanwhile, and its memory stays small
// although twice that passes through.
TEST(ProbeInteractive, BackPressureBothWaysKeepsMemoryBounded)
{
    constexpr std::size_t kSize = 32 << 20;
    GreetingServer echo(kGreeting, GreetingServer::Mode::Echo);
    ProbeRequest request;
    request.args = {"-i", "127.0.0.1", std::to_string(echo.Port())};
    request.input = Pattern(kSize, 3);
    request.stdoutDelayMs = 300;
    request.timeoutMs = 30000;
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe();
    ASSERT_EQ(result.out.size(), kSize + std::string(kGreeting).size());
    EXPECT_TRUE(result.out == kGreeting + request.input) << "byte for byte, in order";
    // AddressSanitizer keeps freed blocks in quarantine: its probe's memory grows with the
    // bytes that pass, whatever the probe holds.
    if (!kSanitized) {
        EXPECT_GT(result.maxRssKb, 0);
        EXPECT_LT(result.maxRssKb, 16 * 1024) << "the probe held on to what it carried";
    }
}

// The TLS layer receives nothing after its close alert, so the end of standard input sends none:
// the server's reply after it still arrives, and the server's close ends the run.
TEST(ProbeInteractive, WithTlsTheEndOfInputLeavesTheSessionToTheServer)
{
    SocatTls server;
    TempDir dir("probe-tls-line");
    const std::string received = dir.File("line");
    ASSERT_TRUE(server.Start("head -c 5 > '" + received + "'\nsleep 0.2\nprintf 'got it\\r\\n'"))
        << server.Error();
    ProbeRequest request;
    request.args = {"-i", "--json", "--tls", "-k", "127.0.0.1", std::to_string(server.Port())};
    request.input = "ping\n";
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe() << server.Log();
    EXPECT_EQ(result.out, "got it\r\n");
    std::ifstream in(received);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "ping\n");
    const std::size_t ended = result.err.find("\"event\":\"input-closed\"");
    const std::size_t data = result.err.find("\"event\":\"data\"");
    EXPECT_NE(ended, std::string::npos) << result.err;
    EXPECT_LT(ended, data) << "the reply came after the end of input";
    EXPECT_NE(result.err.find("\"text\":\"standard input ended\""), std::string::npos);
}

TEST(ProbeInteractive, EmptyInputStillReadsTheServerToItsEnd)
{
    GreetingServer echo(kGreeting, GreetingServer::Mode::Echo);
    ProbeRequest request;
    request.args = {"--interactive", "127.0.0.1", std::to_string(echo.Port())};
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, kGreeting);
}

TEST(ProbeInteractive, WithoutMinusIStandardInputIsNotRead)
{
    GreetingServer echo(kGreeting, GreetingServer::Mode::Echo);
    ProbeRequest request;
    request.args = {"-m", "0.3", "127.0.0.1", std::to_string(echo.Port())};
    request.input = "not for the server\n";
    const ProbeResult result = RunProbe(request);
    EXPECT_EQ(result.status, 28) << result.Describe();
    EXPECT_EQ(result.out, kGreeting);
    EXPECT_EQ(echo.Received(), "");
}

}  // namespace
}  // namespace tavrel::test
