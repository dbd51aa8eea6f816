// Arbitrary proxy replies, in arbitrary pieces, to the SOCKS5 with RFC 1929 and BIND reply steps.
#include "fuzz/ProxyFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tavrel::fuzz::RunProxyFuzz(tavrel::PROXY_SOCKS5, data, size);
    return 0;
}
