// Keeps the thread's last socket error across code that makes socket calls of its own.
#pragma once

#include "platform/winsock.h"

namespace tavrel {

// Cleanup after a failure (closing, cancelling) and calls into the owner's handlers may set the
// last socket error; the caller is about to report the error it had before.
class LastErrorKeeper {
public:
    LastErrorKeeper() : m_error(win::WSAGetLastError()) {}
    ~LastErrorKeeper() { win::WSASetLastError(m_error); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    int m_error;
};

}  // namespace tavrel
