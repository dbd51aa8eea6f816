// Sessions kept for resumption: at most one per key (the destination, the server name and the
// trust settings, see CSslLayer), the least recently kept going first once MAX_KEPT_SESSIONS are
// kept. A TLS 1.3 session is handed out once (its ticket is meant for one use); an older
// protocol's session stays, and each taker gets a copy of it. Each call takes g_sslLock.
#pragma once

#include <cstddef>
#include <string>

#include "ssl/TlsLibrary.h"

namespace tavrel {

inline constexpr std::size_t MAX_KEPT_SESSIONS = 64;

// A session to offer for the key, owned by the caller (SSL_SESSION_free), or null.
SSL_SESSION* TakeKeptSession(const std::string& key);
// Keeps `session` (the cache takes the caller's reference) for the key, in place of any before.
void KeepSession(const std::string& key, SSL_SESSION* session);
// Drops what is kept for the key.
void ForgetKeptSession(const std::string& key);
// Frees everything; called by the binding as it unloads.
void FreeKeptSessions();
std::size_t KeptSessionCount();

}  // namespace tavrel
