// Arbitrary proxy replies, in arbitrary pieces, to the SOCKS4 and SOCKS4A reply steps (the top
// bit of the set-up byte chooses SOCKS4A, whose replies are SOCKS4's).
#include "fuzz/ProxyFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const bool socks4a = size > 0 && (data[0] & 128) != 0;
    tavrel::fuzz::RunProxyFuzz(socks4a ? tavrel::PROXY_SOCKS4A : tavrel::PROXY_SOCKS4, data, size);
    return 0;
}
