// Runs a test body on a thread of its own inside a new network namespace (only that thread moves),
// with the loopback interface up and the given ephemeral port range, so a test can use up ports
// without touching the machine's. Needs CAP_SYS_ADMIN and CAP_NET_ADMIN.
#pragma once

#include <functional>
#include <string>

namespace tavrel::test {

// Returns "" once body has run, or why it could not run (for GTEST_SKIP).
std::string RunInPrivateNetwork(const std::string& portRange, const std::function<void()>& body);

}  // namespace tavrel::test
