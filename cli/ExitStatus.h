// The exit statuses of tavrel-probe. Fixed: scripts test them. Where curl has a status with the
// same meaning, the number is curl's.
#pragma once

#include "tavrel/Error.h"

namespace tavrel::probe {

enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 2,             // bad options or arguments, or settings that cannot be used
    kExitProxyNotResolved = 5,  // the proxy's host name has no address
    kExitHostNotResolved = 6,   // the destination's host name has no address
    kExitConnectFailed = 7,     // no TCP connection to the destination or the proxy
    kExitWriteError = 23,       // standard output could not be written
    kExitReadError = 26,        // standard input could not be read (-i)
    kExitTimedOut = 28,         // --connect-timeout or --max-time expired
    kExitTlsFailed = 35,        // the TLS handshake failed
    kExitEmptyReply = 52,       // --first-block: the server closed without sending anything
    kExitReceiveFailed = 56,    // the connection failed after it was set up (reset, TLS error)
    kExitCertificate = 60,      // the certificate was not trusted (also: refused by the user)
    kExitProxyFailed = 97,      // the proxy handshake failed
};

inline int ExitStatusFor(Failure failure)
{
    switch (failure) {
        case Failure::InvalidChain:
            return kExitUsage;
        case Failure::ProxyNotResolved:
            return kExitProxyNotResolved;
        case Failure::HostNotResolved:
            return kExitHostNotResolved;
        case Failure::ConnectFailed:
            return kExitConnectFailed;
        case Failure::TimedOut:
            return kExitTimedOut;
        case Failure::ProxyRefused:
            return kExitProxyFailed;
        case Failure::TlsFailed:
            return kExitTlsFailed;
        case Failure::CertificateRejected:
            return kExitCertificate;
    }
    return kExitConnectFailed;
}

}  // namespace tavrel::probe
