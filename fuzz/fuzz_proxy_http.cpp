// Arbitrary proxy replies, in arbitrary pieces, to the HTTP CONNECT reply steps.
#include "fuzz/ProxyFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tavrel::fuzz::RunProxyFuzz(tavrel::PROXY_HTTP11, data, size);
    return 0;
}
