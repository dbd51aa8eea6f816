// The sessions kept for resumption.
#include "ssl/TlsSessionCache.h"

#include <algorithm>
#include <vector>

namespace tavrel {

namespace {

struct KeptSession {
    std::string key;
    SSL_SESSION* session;  // the cache's own reference
};

// Oldest first. Reached through a pointer that is never destroyed at exit: OpenSSL may already
// have cleaned up by the time static destructors run.
std::vector<KeptSession>* g_pKeptSessions = nullptr;

std::vector<KeptSession>& Kept()
{
    if (g_pKeptSessions == nullptr)
        g_pKeptSessions = new std::vector<KeptSession>();
    return *g_pKeptSessions;
}

std::vector<KeptSession>::iterator Find(const std::string& key)
{
    std::vector<KeptSession>& kept = Kept();
    return std::find_if(kept.begin(), kept.end(),
                        [&](const KeptSession& entry) { return entry.key == key; });
}

}  // namespace

SSL_SESSION* TakeKeptSession(const std::string& key)
{
    SSL_SESSION* taken = nullptr;
    win::EnterCriticalSection(&g_sslLock);
    const auto it = Find(key);
    if (it != Kept().end()) {
        if (g_tls.SSL_SESSION_get_protocol_version(it->session) >= TLS1_3_VERSION) {
            taken = it->session;
            Kept().erase(it);
        } else {
            // A copy, so that a connection that ends without its close alert spoils only its own.
            taken = g_tls.SSL_SESSION_dup(it->session);
        }
    }
    win::LeaveCriticalSection(&g_sslLock);
    return taken;
}

void KeepSession(const std::string& key, SSL_SESSION* session)
{
    if (session == nullptr)
        return;
    win::EnterCriticalSection(&g_sslLock);
    std::vector<KeptSession>& kept = Kept();
    const auto it = Find(key);
    if (it != kept.end()) {
        g_tls.SSL_SESSION_free(it->session);
        kept.erase(it);
    }
    if (kept.size() >= MAX_KEPT_SESSIONS) {
        g_tls.SSL_SESSION_free(kept.front().session);
        kept.erase(kept.begin());
    }
    kept.push_back({key, session});
    win::LeaveCriticalSection(&g_sslLock);
}

void ForgetKeptSession(const std::string& key)
{
    win::EnterCriticalSection(&g_sslLock);
    const auto it = Find(key);
    if (it != Kept().end()) {
        g_tls.SSL_SESSION_free(it->session);
        Kept().erase(it);
    }
    win::LeaveCriticalSection(&g_sslLock);
}

void FreeKeptSessions()
{
    win::EnterCriticalSection(&g_sslLock);
    if (g_pKeptSessions != nullptr) {
        for (const KeptSession& entry : *g_pKeptSessions)
            g_tls.SSL_SESSION_free(entry.session);
        delete g_pKeptSessions;
        g_pKeptSessions = nullptr;
    }
    win::LeaveCriticalSection(&g_sslLock);
}

std::size_t KeptSessionCount()
{
    win::EnterCriticalSection(&g_sslLock);
    const std::size_t count = g_pKeptSessions != nullptr ? g_pKeptSessions->size() : 0;
    win::LeaveCriticalSection(&g_sslLock);
    return count;
}

}  // namespace tavrel
