// The TLS benchmarks' in-process OpenSSL server: one SSL_CTX with a P-256 certificate made in
// memory (self-signed for "localhost", so clients are asked to decide on it), serving one
// connection after another on its own blocking thread. The library's client and the OpenSSL
// reference meet the same server.
//
// Kept free of the platform stand-in headers and of POSIX and OpenSSL ones.
#pragma once

#include "support/BenchPeers.h"

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace tavrel::bench {

inline constexpr int kTlsRecord = 16384;  // the most plaintext one TLS record carries

// A server context with a P-256 key and a certificate for "localhost" signed by that key, valid
// for a day; its PEM goes to `certificatePem` when given.
ssl_ctx_st* MakeSelfSignedServerContext(std::string* certificatePem = nullptr);

class TlsPeer {
public:
    enum class Mode {
        Greet,   // after the handshake: kGreeting, then wait for the client to close
        Stream,  // after the handshake: full records (kTlsRecord bytes each) until the client goes
    };

    explicit TlsPeer(Mode mode);

    unsigned Port() const { return m_server.Port(); }
    // The server's certificate in PEM, for a client that trusts it.
    const std::string& CertificatePem() const { return m_certificatePem; }

private:
    void Serve(int fd);

    struct ContextFree {
        void operator()(ssl_ctx_st* ctx) const;
    };

    Mode m_mode;
    std::string m_certificatePem;
    std::unique_ptr<ssl_ctx_st, ContextFree> m_ctx;
    SerialServer m_server;  // last, so its thread is joined before the context is freed
};

}  // namespace tavrel::bench
