// The CA stores of the trust settings: made on first use, shared by every session with the same
// setting (a session holds its own reference), and kept while the binding is loaded. A file or
// folder whose contents changed gets a new store for the sessions after the change. Each call
// takes g_sslLock.
#pragma once

#include <string>

#include "ssl/SslSettings.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

struct TrustStore {
    X509_STORE* store = nullptr;  // a reference for the caller (X509_STORE_free); null for None
    // Tells the stores of one setting apart: sessions kept for resumption under an older store
    // are not offered once the file or folder has changed.
    unsigned long generation = 0;
};

// The store for a setting other than SslTrust::None. False when its CA certificates cannot be
// used: the file holds none or cannot be read, the folder is none.
bool AcquireTrustStore(SslTrust trust, const std::string& path, TrustStore& out);
// Frees every kept store; called by the binding as it unloads.
void FreeTrustStores();

}  // namespace tavrel
