// inet_addr reads text the user typed (the host field decides between an address and a name):
// any text must parse without overflow, and what it accepts must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/winsock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
    const std::uint32_t addr = win::inet_addr(text.c_str());
    if (addr == win::INADDR_NONE)
        return 0;
    const std::string dotted = win::inet_ntoa(win::in_addr{addr});
    if (win::inet_addr(dotted.c_str()) != addr)
        std::abort();
    return 0;
}
