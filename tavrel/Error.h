// Errors of the plain C++ entry: Winsock numbers as std::error_code in their own category (whose
// messages name each number in words), and the failure classes a connection can end in.
#pragma once

#include <string>
#include <system_error>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

// The category of the socket facility's error numbers (10004 ... 11004). Its messages are short
// lower-case words ("connection refused"); equivalent std::errc conditions compare equal, so
// `code == std::errc::connection_refused` works.
const std::error_category& winsock_category() noexcept;

inline std::error_code make_winsock_error(int code) noexcept
{
    return {code, winsock_category()};
}

// Where a connection stands; every status event carries it.
enum class Stage { Idle, Connecting, Proxy, Tls, Connected, Closed };
const char* StageName(Stage stage) noexcept;

// What stopped a connection from being set up. Stable: tools map these to exit codes.
enum class Failure {
    InvalidChain,         // the description cannot be used (no host, bad port, bad proxy URL)
    ProxyNotResolved,     // the proxy's host name gives no address
    HostNotResolved,      // the destination's host name gives no address
    ConnectFailed,        // no TCP connection to the destination or the proxy (refused, ...)
    TimedOut,             // the connect timeout expired
    ProxyRefused,         // the proxy handshake failed (refusal, authentication, bad reply)
    TlsFailed,            // the TLS handshake failed, or TLS could not be set up
    CertificateRejected,  // the server certificate was refused (by the answer or a setting)
};

// Short name of a failure class ("host not resolved").
const char* FailureName(Failure failure) noexcept;

struct Error {
    Failure failure = Failure::ConnectFailed;
    std::error_code code;       // the socket error behind it; WSAECONNABORTED for protocol failures
    std::string message;        // one line in words and numbers, e.g.
                                // "connect to 127.0.0.1 port 17010: connection refused (10061)"
    int proxyStatus = 0;        // the proxy layer's status code, when it reported one
    std::string proxyReply;     // the HTTP proxy's status line, when it sent one
    int proxyRefusalCode = 0;   // the SOCKS reply code of a refusal (CProxyLayer::GetRefusalCode)
    Stage stage = Stage::Idle;  // where the attempt stood when it failed
};

}  // namespace tavrel
#pragma GCC visibility pop
