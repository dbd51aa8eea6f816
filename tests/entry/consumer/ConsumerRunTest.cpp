// The README's example built against installed trees (static and shared, with CMake's
// find_package and with pkg-config), each run through dante's SOCKS5 to `openssl s_server`.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/entry/ProgramRun.h"
#include "tests/peers/ProxyPeers.h"

namespace tavrel::test {
namespace {

// The parameter is the end of a program's file name: "cmake_static" runs consumer_cmake_static in
// CONSUMER_DIR.
class InstalledConsumer : public testing::TestWithParam<const char*> {};

TEST_P(InstalledConsumer, FetchesThroughSocks5AndTls)
{
    const std::string program = std::string(CONSUMER_DIR) + "/consumer_" + GetParam();
    // Comes before the skip, so a program that was not built fails the test even where openssl is
    // missing.
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " was not built";
    TAVREL_SKIP_UNLESS_INSTALLED("openssl");
    TlsServer tls;
    ASSERT_TRUE(tls.Start({.greeting = "installed hello\n"})) << tls.Error();
    LabTargets targets;
    DantePeer dante;
    TAVREL_ASSERT_PEER_STARTED(dante.Start(DantePeer::Auth::None, targets));
    // Declared after both servers and so destroyed first: if an assertion below leaves the test
    // early, the destructor joins the program's thread while the servers still exist.
    ProgramRun run({program, "socks5://127.0.0.1:" + std::to_string(dante.Port()), "127.0.0.1",
                    std::to_string(tls.Port()), Sha1Text(CertificateSha1(tls.Files().cert))});
    ASSERT_TRUE(WaitReceived(tls, "GET / HTTP/1.0\r\n")) << dante.Logs();
    // Only after the request has arrived, since the program ends on the close it sees here.
    tls.Stop();
    const ProgramResult& result = run.Wait();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("installed hello\n"), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Entry, InstalledConsumer,
                         testing::Values("cmake_static", "cmake_shared", "pkgconfig_static",
                                         "pkgconfig_shared"));

}  // namespace
}  // namespace tavrel::test
