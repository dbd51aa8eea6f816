// A TLS server context for the tests' own OpenSSL servers: a P-256 key and a self-signed
// certificate for localhost made in memory (no files, no tool), once per process.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace tavrel::test {

// The shared server context (TLS 1.2 and 1.3, OpenSSL's defaults otherwise); never freed.
SSL_CTX* TestServerContext();

// SHA-256 of the bytes, as 32 raw bytes: what the endings compare instead of whole transfers.
std::string Sha256(const std::string& bytes);

// Bytes that tell their own position (a cut or a doubled piece shows in the digest).
std::string PatternBytes(std::size_t length, unsigned seed = 0);

}  // namespace tavrel::test
