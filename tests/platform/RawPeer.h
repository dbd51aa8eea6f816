// The far end of a connection made with plain POSIX calls, so the peer does not go through the
// code under test. Ports are host order; all on 127.0.0.1.
#pragma once

#include <string>

namespace tavrel::test::raw {

int Listen(unsigned& port);
int Accept(int listener);    // blocking
int Connect(unsigned port);  // blocking
bool SendAll(int fd, const std::string& data);
std::string ReadAvailable(int fd, int waitMs);  // what arrives within waitMs
// Reads until the other end has gone: 0 for an orderly end, -errno (-ECONNRESET for a reset,
// -ETIMEDOUT when nothing ends within waitMs of quiet).
int ReadToEnd(int fd, int waitMs);
void Close(int fd);
void Reset(int fd);  // SO_LINGER 0: the close sends RST
void SetReceiveBuffer(int fd, int bytes);

}  // namespace tavrel::test::raw

namespace tavrel::test::raw {
bool SendUrgent(int fd, char byte);  // one byte of TCP urgent (out-of-band) data
}  // namespace tavrel::test::raw

// The same peer on ::1. Listen6 returns -1 when this machine has no IPv6 loopback.
namespace tavrel::test::raw {
int Listen6(unsigned& port);
int Connect6(unsigned port);  // blocking; -1 on failure
}  // namespace tavrel::test::raw
