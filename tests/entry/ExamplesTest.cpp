// The example programs, run against the test peers: direct TLS, HTTPS through dante's SOCKS5,
// and the library's own classes directly and through dante.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/entry/ProgramRun.h"
#include "tests/peers/GreetingServer.h"
#include "tests/peers/ProxyPeers.h"

#if defined(EXAMPLE_TLS_CLIENT)

namespace tavrel::test {
namespace {

constexpr const char* kServerGreeting = "hello from s_server\n";

class Examples : public testing::Test {
protected:
    // Starts the server and works out the fingerprint of its certificate. The programs take that
    // text as their last argument and accept the self-signed certificate because of it.
    void StartTls()
    {
        TAVREL_SKIP_UNLESS_INSTALLED("openssl");
        ASSERT_TRUE(tls.Start({.greeting = kServerGreeting})) << tls.Error();
        sha1 = Sha1Text(CertificateSha1(tls.Files().cert));
        ASSERT_FALSE(sha1.empty());
    }
    TlsServer tls;
    std::string sha1;
};

TEST_F(Examples, TlsClientSendsItsLineAndPrintsTheGreeting)
{
    StartTls();
    ProgramRun run({EXAMPLE_TLS_CLIENT, "127.0.0.1", std::to_string(tls.Port()), "ping", sha1});
    // The line has to arrive before the server is stopped, as stopping it first could cut the
    // connection with "ping" still on its way.
    ASSERT_TRUE(WaitReceived(tls, "ping\n")) << tls.Log();
    tls.Stop();
    const ProgramResult& result = run.Wait();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(kServerGreeting), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("SSL connection established"), std::string::npos);
}

TEST_F(Examples, TlsClientRefusesACertificateItWasNotGiven)
{
    StartTls();
    // The same call as above without the fingerprint, so nothing vouches for the self-signed
    // certificate and the program ends with status 1.
    ProgramRun run({EXAMPLE_TLS_CLIENT, "127.0.0.1", std::to_string(tls.Port()), "ping"});
    const ProgramResult& result = run.Wait();
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("Could not verify SSL certificate"), std::string::npos);
    EXPECT_NE(result.output.find("not trusted (verify result 18)"), std::string::npos)
        << result.output;
    // A refused certificate must stop the program before it sends anything of its own.
    EXPECT_EQ(tls.Received().find("ping"), std::string::npos);
}

TEST_F(Examples, Socks5TlsThroughDante)
{
    StartTls();
    LabTargets targets;
    DantePeer dante;
    TAVREL_ASSERT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
    ProgramRun run({EXAMPLE_SOCKS5_TLS, "socks5://127.0.0.1:" + std::to_string(dante.Port()),
                    "127.0.0.1", std::to_string(tls.Port()), sha1});
    // The match covers the request up to its empty line, so the server is stopped only after the
    // whole of it has come through the proxy.
    ASSERT_TRUE(WaitReceived(tls, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) << dante.Logs();
    tls.Stop();
    const ProgramResult& result = run.Wait();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(kServerGreeting), std::string::npos) << result.output;
}

TEST_F(Examples, Socks5TlsWithABadUrlSaysWhy)
{
    // No server is started, because the URL is turned down while the arguments are read. Status 2
    // sets this apart from the status 1 of a refused certificate.
    ProgramRun run({EXAMPLE_SOCKS5_TLS, "socks9://x", "127.0.0.1", "443"});
    const ProgramResult& result = run.Wait();
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("unknown proxy scheme"), std::string::npos) << result.output;
}

TEST_F(Examples, LayeredSocketDirectAndThroughDante)
{
    LabTargets targets;
    // With two arguments the program connects directly; the proxy's host and port, added as a
    // third and fourth below, send it through dante.
    ProgramRun direct({EXAMPLE_LAYERED_SOCKET, "127.0.0.1", std::to_string(targets.GreetPort())});
    EXPECT_EQ(direct.Wait().status, 0) << direct.Wait().output;
    // The whole output is compared, so the program may print nothing besides what it received.
    // Wait can be called again for the same result.
    EXPECT_EQ(direct.Wait().output, kGreeting);

    DantePeer dante;
    TAVREL_ASSERT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
    ProgramRun proxied({EXAMPLE_LAYERED_SOCKET, "127.0.0.1", std::to_string(targets.GreetPort()),
                        "127.0.0.1", std::to_string(dante.Port())});
    EXPECT_EQ(proxied.Wait().status, 0) << proxied.Wait().output;
    EXPECT_EQ(proxied.Wait().output, kGreeting);
}

// A file that cannot be opened gives an empty string. For the README this then fails the ASSERT on
// the section heading.
std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExamplesReadme, ShowsTheSocks5TlsExampleAsItIs)
{
    const std::string readme = FileText(TAVREL_SOURCE_DIR "/README.md");
    const std::string source = FileText(TAVREL_SOURCE_DIR "/examples/socks5_tls.cpp");
    const std::size_t section = readme.find("## Using the library");
    ASSERT_NE(section, std::string::npos);
    const std::size_t begin = readme.find("```cpp\n", section);
    // 7 is the length of the opening fence with its newline, so the search starts at the first
    // line of code. If no fence was found, begin + 7 wraps round to 6, which does no harm because
    // the next ASSERT stops the test.
    const std::size_t end = readme.find("```\n", begin + 7);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    const std::string shown = readme.substr(begin + 7, end - begin - 7);
    // The comparison starts at the first #include, so a comment at the top of the source file need
    // not be repeated in the README.
    const std::size_t code = source.find("#include");
    EXPECT_EQ(shown, source.substr(code)) << "README.md and examples/socks5_tls.cpp differ";
}

}  // namespace
}  // namespace tavrel::test

#endif
