// The trust settings' CA stores, kept per setting.
#include "ssl/TlsTrust.h"

#include <sys/stat.h>

#include <vector>

namespace tavrel {

namespace {

// What identifies the contents of a file or folder cheaply: a replaced or edited file, or a
// folder that gained or lost a file, has another one.
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    bool operator==(const Stamp&) const = default;
};

struct KeptStore {
    SslTrust trust;
    std::string path;
    Stamp stamp;
    X509_STORE* store;  // the cache's own reference
    unsigned long generation;
};

// Reached through a pointer that is never destroyed at exit: OpenSSL may already have cleaned up
// by the time static destructors run.
std::vector<KeptStore>* g_pTrustStores = nullptr;
unsigned long g_nextGeneration = 1;

bool StampOf(const std::string& path, bool folder, Stamp& out)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return false;
    out.device = info.st_dev;
    out.inode = info.st_ino;
    out.size = info.st_size;
    out.modifiedSeconds = info.st_mtim.tv_sec;
    out.modifiedNanoseconds = info.st_mtim.tv_nsec;
    return true;
}

X509_STORE* MakeStore(SslTrust trust, const std::string& path)
{
    X509_STORE* store = g_tls.X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    int ok = 0;
    switch (trust) {
        case SslTrust::System:
            ok = g_tls.X509_STORE_set_default_paths(store);
            break;
        case SslTrust::File:
            ok = g_tls.X509_STORE_load_file(store, path.c_str());
            break;
        case SslTrust::Directory:
            ok = g_tls.X509_STORE_load_path(store, path.c_str());
            break;
        case SslTrust::None:
            break;
    }
    // Loading leaves its complaints in the thread's error queue; the next engine step clears it.
    if (ok != 1) {
        g_tls.X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

// Under g_sslLock.
bool FindOrMake(SslTrust trust, const std::string& path, TrustStore& out)
{
    Stamp stamp;
    if (trust != SslTrust::System && !StampOf(path, trust == SslTrust::Directory, stamp))
        return false;
    if (g_pTrustStores == nullptr)
        g_pTrustStores = new std::vector<KeptStore>();
    std::vector<KeptStore>& kept = *g_pTrustStores;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->trust != trust || it->path != path)
            continue;
        if (it->stamp == stamp) {
            g_tls.X509_STORE_up_ref(it->store);
            out = {it->store, it->generation};
            return true;
        }
        g_tls.X509_STORE_free(it->store);  // sessions that use it keep their own references
        kept.erase(it);
        break;
    }
    X509_STORE* store = MakeStore(trust, path);
    if (store == nullptr)
        return false;
    kept.push_back({trust, path, stamp, store, g_nextGeneration++});
    g_tls.X509_STORE_up_ref(store);
    out = {store, kept.back().generation};
    return true;
}

}  // namespace

bool AcquireTrustStore(SslTrust trust, const std::string& path, TrustStore& out)
{
    out = {};
    if (trust == SslTrust::None)
        return true;
    win::EnterCriticalSection(&g_sslLock);
    const bool ok = FindOrMake(trust, path, out);
    win::LeaveCriticalSection(&g_sslLock);
    return ok;
}

void FreeTrustStores()
{
    win::EnterCriticalSection(&g_sslLock);
    if (g_pTrustStores != nullptr) {
        for (const KeptStore& kept : *g_pTrustStores)
            g_tls.X509_STORE_free(kept.store);
        delete g_pTrustStores;
        g_pTrustStores = nullptr;
    }
    win::LeaveCriticalSection(&g_sslLock);
}

}  // namespace tavrel
