// tavrel-probe for the tests: its resolver knows localhost and the names listed in
// TAVREL_TEST_NAMES (comma-separated, each 127.0.0.1) and no other name, so a look-up failure
// is made without asking the real resolver, which is off the machine. With TAVREL_TEST_LOOKUP_LOG
// every name it is asked about is appended to that file, one a line.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/Probe.h"
#include "tavrel/platform/winsock.h"

int main(int argc, char** argv)
{
    std::vector<std::string> names{"localhost"};
    if (const char* list = std::getenv("TAVREL_TEST_NAMES")) {
        std::string rest = list;
        for (std::size_t comma; (comma = rest.find(',')) != std::string::npos;) {
            names.push_back(rest.substr(0, comma));
            rest.erase(0, comma + 1);
        }
        names.push_back(rest);
    }
    const char* logPath = std::getenv("TAVREL_TEST_LOOKUP_LOG");
    const std::string log = logPath ? logPath : "";
    win::SetResolverHook([names, log](const std::string& name, std::vector<std::uint32_t>& addrs) {
        if (!log.empty())
            std::ofstream(log, std::ios::app) << name << "\n";
        for (const std::string& known : names) {
            if (known == name) {
                addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
                return 0;
            }
        }
        return static_cast<int>(win::WSAHOST_NOT_FOUND);
    });
    return tavrel::probe::Main(argc, argv);
}
