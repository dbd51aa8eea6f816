// The process-wide TLS library binding and the session list.
#include "ssl/TlsLibrary.h"

#include <atomic>
#include <string>

#include "ssl/SslLayer.h"
#include "ssl/TlsSessionCache.h"
#include "ssl/TlsTrust.h"

namespace tavrel {

namespace {

// Created during static initialisation, before any layer exists; deleted once at exit.
struct SslLockHolder {
    SslLockHolder() { win::InitializeCriticalSection(&g_sslLock); }
    ~SslLockHolder()
    {
        if (!deleted) {
            deleted = true;
            win::DeleteCriticalSection(&g_sslLock);
        }
    }
    bool deleted = false;
};

std::string g_sslLibraryName = DEFAULT_SSL_LIBRARY;
std::string g_cryptoLibraryName = DEFAULT_CRYPTO_LIBRARY;
std::atomic<int> g_nextNotificationId{1};
// The names changed while the binding was loaded: the last reference unloads it, so that the
// next load uses them.
bool g_bNamesChanged = false;

struct EntrySlot {
    const char* name;
    void (*assign)(win::FARPROC address);
};

#define TAVREL_ENTRY_SLOT(name)                                                 \
    EntrySlot{#name, [](win::FARPROC address) {                                 \
                  g_tls.name = reinterpret_cast<decltype(g_tls.name)>(address); \
              }},
const EntrySlot g_sslSlots[] = {TAVREL_SSL_ENTRY_POINTS(TAVREL_ENTRY_SLOT)};
const EntrySlot g_cryptoSlots[] = {TAVREL_CRYPTO_ENTRY_POINTS(TAVREL_ENTRY_SLOT)};
#undef TAVREL_ENTRY_SLOT

// Resolves every entry point of one module, storing null ones too, and only then reports whether
// all were there: an entry point the layer never calls is just as required.
template <std::size_t N>
bool ResolveAll(win::HMODULE module, const EntrySlot (&table)[N])
{
    bool complete = true;
    for (const EntrySlot& entry : table) {
        win::FARPROC address = win::GetProcAddress(module, entry.name);
        entry.assign(address);
        if (address == nullptr)
            complete = false;
    }
    return complete;
}

void FreeModules()
{
    if (g_hSslModule != nullptr)
        win::FreeLibrary(g_hSslModule);
    if (g_hCryptoModule != nullptr)
        win::FreeLibrary(g_hCryptoModule);
    g_hSslModule = nullptr;
    g_hCryptoModule = nullptr;
}

// Called under g_sslLock with no reference held by anyone.
TlsLoadResult LoadBinding()
{
    g_hSslModule = win::LoadLibraryA(g_sslLibraryName.c_str());
    if (g_hSslModule == nullptr)
        return TlsLoadResult::Missing;
    if (!ResolveAll(g_hSslModule, g_sslSlots)) {
        FreeModules();
        return TlsLoadResult::Missing;
    }
    g_hCryptoModule = win::LoadLibraryA(g_cryptoLibraryName.c_str());
    if (g_hCryptoModule == nullptr || !ResolveAll(g_hCryptoModule, g_cryptoSlots)) {
        FreeModules();
        return TlsLoadResult::Missing;
    }
    if (g_tls.OPENSSL_init_ssl(0, nullptr) == 0) {
        FreeModules();
        return TlsLoadResult::InitFailed;
    }
    g_tls.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                           nullptr);
    g_pSslContext = g_tls.SSL_CTX_new(g_tls.TLS_method());
    if (g_pSslContext == nullptr) {
        FreeModules();
        return TlsLoadResult::InitFailed;
    }
    // Every new session reaches the layer, which keeps those it may resume; OpenSSL's own cache
    // would only grow (a client never looks sessions up in it).
    g_tls.SSL_CTX_ctrl(g_pSslContext, SSL_CTRL_SET_SESS_CACHE_MODE,
                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE, nullptr);
    g_tls.SSL_CTX_sess_set_new_cb(g_pSslContext, [](SSL* ssl, SSL_SESSION* session) {
        return CSslLayer::OnSslNewSession(ssl, session);
    });
    g_bNamesChanged = false;
    return TlsLoadResult::Loaded;
}

// Under g_sslLock with no reference held: the kept sessions and stores, the context, the modules.
void UnloadBinding()
{
    if (g_hSslModule == nullptr)
        return;
    FreeKeptSessions();
    FreeTrustStores();
    if (g_pSslContext != nullptr)
        g_tls.SSL_CTX_free(g_pSslContext);
    g_pSslContext = nullptr;
    FreeModules();
    g_bNamesChanged = false;
}

}  // namespace

win::CRITICAL_SECTION g_sslLock;
static SslLockHolder g_sslLockHolder;
int g_nLibraryRefs = 0;
win::HMODULE g_hSslModule = nullptr;
win::HMODULE g_hCryptoModule = nullptr;
SSL_CTX* g_pSslContext = nullptr;
TlsEntryPoints g_tls{};
SessionListNode* g_pSessionList = nullptr;

void SetTlsLibraryNames(const char* sslLibrary, const char* cryptoLibrary)
{
    win::EnterCriticalSection(&g_sslLock);
    const std::string ssl = sslLibrary != nullptr ? sslLibrary : DEFAULT_SSL_LIBRARY;
    const std::string crypto = cryptoLibrary != nullptr ? cryptoLibrary : DEFAULT_CRYPTO_LIBRARY;
    if (ssl != g_sslLibraryName || crypto != g_cryptoLibraryName) {
        g_sslLibraryName = ssl;
        g_cryptoLibraryName = crypto;
        if (g_nLibraryRefs == 0)
            UnloadBinding();
        else
            g_bNamesChanged = true;
    }
    win::LeaveCriticalSection(&g_sslLock);
}

int NextNotificationId()
{
    return g_nextNotificationId.fetch_add(1, std::memory_order_relaxed);
}

TlsLoadResult AcquireTlsLibrary()
{
    win::EnterCriticalSection(&g_sslLock);
    TlsLoadResult result = TlsLoadResult::Loaded;
    if (g_nLibraryRefs == 0 && g_hSslModule == nullptr)
        result = LoadBinding();
    if (result == TlsLoadResult::Loaded)
        ++g_nLibraryRefs;
    win::LeaveCriticalSection(&g_sslLock);
    return result;
}

void ReleaseTlsLibraryReference()
{
    win::EnterCriticalSection(&g_sslLock);
    if (g_nLibraryRefs > 0 && --g_nLibraryRefs == 0 && g_bNamesChanged)
        UnloadBinding();
    win::LeaveCriticalSection(&g_sslLock);
}

bool UnloadIdleTlsLibrary()
{
    win::EnterCriticalSection(&g_sslLock);
    const bool idle = g_nLibraryRefs == 0;
    if (idle)
        UnloadBinding();
    win::LeaveCriticalSection(&g_sslLock);
    return idle;
}

void RegisterSslSession(CSslLayer* layer, const void* ssl)
{
    win::EnterCriticalSection(&g_sslLock);
    g_pSessionList = new SessionListNode{layer, ssl, g_pSessionList};
    win::LeaveCriticalSection(&g_sslLock);
}

void UnregisterSslSession(CSslLayer* layer)
{
    win::EnterCriticalSection(&g_sslLock);
    for (SessionListNode** link = &g_pSessionList; *link != nullptr; link = &(*link)->next) {
        if ((*link)->layer == layer) {
            SessionListNode* node = *link;
            *link = node->next;
            delete node;
            break;
        }
    }
    win::LeaveCriticalSection(&g_sslLock);
}

CSslLayer* FindSslSession(const void* ssl)
{
    CSslLayer* found = nullptr;
    win::EnterCriticalSection(&g_sslLock);
    for (SessionListNode* node = g_pSessionList; node != nullptr; node = node->next) {
        if (node->ssl == ssl) {
            found = node->layer;
            break;
        }
    }
    win::LeaveCriticalSection(&g_sslLock);
    return found;
}

bool CSslLayer::LoadTlsLibrary()
{
    if (m_bHoldsLibrary)
        return true;
    // The owner hears of a failure only after the lock has been left.
    const TlsLoadResult result = AcquireTlsLibrary();
    if (result == TlsLoadResult::Missing) {
        ReportFailure(SSLFAIL_LIBRARY_MISSING);
        return false;
    }
    if (result == TlsLoadResult::InitFailed) {
        ReportFailure(SSLFAIL_LIBRARY_INIT);
        return false;
    }
    m_bHoldsLibrary = TRUE;
    return true;
}

void CSslLayer::ReleaseTlsLibrary()
{
    if (!m_bHoldsLibrary)
        return;
    DiscardSession();  // the session objects go while the library is still loaded
    m_bHoldsLibrary = FALSE;
    ReleaseTlsLibraryReference();
}

}  // namespace tavrel
