// The loopback address of either family for the tests' plain POSIX ends. It brings the system's
// socket headers, so only files that make raw sockets include it (PosixLoopback.h stays free of
// them).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "tests/common/PosixLoopback.h"

namespace tavrel::test {

struct LoopbackSockaddr {
    sockaddr_storage storage{};  // room for both families
    socklen_t length = 0;
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// 127.0.0.1 or ::1 at `port` (host order).
LoopbackSockaddr LoopbackAddress(std::uint16_t port, Loopback where);

}  // namespace tavrel::test
