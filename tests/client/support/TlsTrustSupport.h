// Shared by the client's TLS trust tests: the box of an accepted TLS 1.3 run to s_server, and a
// certificate's SHA-256 fingerprint as the openssl tool prints it.
#pragma once

#include <QString>

#include <string>

#include "tests/client/support/ClientTestSupport.h"

namespace clienttest {

// The greeting the tests' servers send.
inline constexpr const char* kTlsGreeting = "hello over tls\r\n";

// The whole box of a direct TLS 1.3 run to s_server (RSA 2048) whose certificate was accepted,
// asked about or not (a question adds no line), and whose greeting arrived.
QString AcceptedTlsBox();
// The box up to "SSL connection established" (a second client of s_server gets no greeting).
QString AcceptedTlsSession();
// "AB:CD:..." as `openssl x509 -fingerprint -sha256` prints it; "" on failure.
std::string CertificateSha256Text(const std::string& certFile);

}  // namespace clienttest
