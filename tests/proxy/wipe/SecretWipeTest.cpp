// No heap block that held the proxy password, the credential text or the Basic token is given
// back with it still inside: this binary replaces the global allocation functions and looks into
// every block freed on the test thread while a handshake runs.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace {

constexpr char kPassword[] = "s3cr3t-Pa55";
constexpr char kToken[] = "cGVlcnVzZXI6czNjcjN0LVBhNTU=";  // Base64 of "peeruser:s3cr3t-Pa55"
// A block that grew by reallocation held only the start of what it was built to hold.
constexpr const char* kNeedles[] = {"s3cr", "cGVlcnVzZXI6"};

thread_local bool t_inspecting = false;
std::atomic<int> g_blocksWithSecrets{0};

void Inspect(void* p)
{
    if (!t_inspecting || !p)
        return;
    const std::size_t size = malloc_usable_size(p);
    for (const char* needle : kNeedles) {
        if (memmem(p, size, needle, std::strlen(needle)) != nullptr) {
            ++g_blocksWithSecrets;
            return;
        }
    }
}

// Every block freed on this thread between the constructor and the destructor is inspected.
class Inspection {
public:
    Inspection()
    {
        g_blocksWithSecrets = 0;
        t_inspecting = true;
    }
    ~Inspection() { t_inspecting = false; }
    Inspection(const Inspection&) = delete;
    Inspection& operator=(const Inspection&) = delete;
};

}  // namespace

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept
{
    Inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    operator delete(p);
}

namespace tavrel::test {
namespace {

// The inspection finds what it looks for: a plain string holding the token, freed.
TEST(SecretWipe, InspectionSeesAFreedToken)
{
    {
        Inspection inspection;
        auto* text = new std::string(kToken);
        text->append(" and more, to be sure it is not kept inside the object");
        delete text;
    }
    EXPECT_GE(g_blocksWithSecrets.load(), 1);
}

struct WipeRow {
    const char* name;
    int type;
    bool byName;
    std::vector<std::string> replies;
    std::string secretSent;  // what the request must have carried
};

void PrintTo(const WipeRow& row, std::ostream* os)
{
    *os << row.name;
}

class SecretWipeTest : public ::testing::TestWithParam<WipeRow> {};

TEST_P(SecretWipeTest, NoFreedBlockHoldsTheSecret)
{
    const WipeRow& row = GetParam();
    WireHarness h;
    h.wire.sent.reserve(64 * 1024);  // the fake wire's own record does not grow meanwhile
    {
        Inspection inspection;
        h.proxy.ConfigureProxy(row.type, "127.0.0.1", 1080, "peeruser", kPassword);
        h.Attach();
        if (row.byName) {
            h.proxy.Connect("unresolved.test", 443);
        } else {
            h.proxy.Connect("10.1.2.3", 443);
        }
        h.ProxyConnected();
        for (const auto& reply : row.replies)
            h.Arrive(reply);
        h.Idle();
        h.owner.Close();
        h.Idle();
    }
    EXPECT_EQ(h.owner.events.front(), (OwnerEvent{'C', 0}));
    EXPECT_NE(h.wire.sent.find(row.secretSent), std::string::npos) << "the secret was sent";
    EXPECT_EQ(g_blocksWithSecrets.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, SecretWipeTest,
    ::testing::Values(
        WipeRow{"HttpBasicByAddress",
                PROXY_HTTP11,
                false,
                {"HTTP/1.1 200 Connection established\r\n\r\n"},
                kToken},
        WipeRow{"HttpBasicByName", PROXY_HTTP11, true, {"HTTP/1.1 200 OK\r\n\r\n"}, kToken},
        WipeRow{"Socks5UserPassword",
                PROXY_SOCKS5,
                false,
                {Bytes({5, 2}), Bytes({1, 0}), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80})},
                kPassword}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
