// The one errno -> WSA table. WSA numbers follow BSD's errno values, not Linux's, so this is a
// table and never 10000 + errno. EPIPE and EINPROGRESS mean different things by call, hence the
// context argument.
#include "platform/PlatformInternal.h"

#include <netdb.h>

#include <cerrno>

namespace win::detail {
namespace {

struct ErrnoRow {
    int linuxErrno;
    int wsaError;
};

constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},  // a handle that is not an open socket
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},  // connect() refused by a local firewall rule
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENONET, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

int LookupErrno(int err)
{
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.linuxErrno == err)
            return row.wsaError;
    }
    return WSAEINVAL;  // nothing we produce on purpose: report an invalid operation
}

}  // namespace

int MapErrno(int err, ErrorContext context)
{
    switch (context) {
        case ErrorContext::Connect:
            if (err == EINPROGRESS)
                return WSAEWOULDBLOCK;  // never WSAEINPROGRESS (a blocking call)
            if (err == EALREADY)
                return WSAEINVAL;  // what wsock32 reports for a pending connect
            break;
        case ErrorContext::Accept:
            switch (err) {
                case ENETDOWN:
                case EPROTO:
                case ENOPROTOOPT:
                case EHOSTDOWN:
                case ENONET:
                case EHOSTUNREACH:
                case EOPNOTSUPP:
                case ENETUNREACH:
                case ECONNABORTED:
                    return WSAEWOULDBLOCK;  // the pending connection died; the listener is fine
                default:
                    break;
            }
            break;
        case ErrorContext::Send:
            if (err == EPIPE)
                return WSAECONNRESET;
            break;
        case ErrorContext::SendUnconnected:
            if (err == EPIPE)
                return WSAENOTCONN;
            break;
        case ErrorContext::SendShutdown:
            if (err == EPIPE)
                return WSAESHUTDOWN;
            break;
        case ErrorContext::CloseEvent:
            // FD_CLOSE documents only WSAENETDOWN, WSAECONNRESET and WSAECONNABORTED.
            if (err == ECONNRESET || err == EPIPE)
                return WSAECONNRESET;
            if (err == ENETDOWN)
                return WSAENETDOWN;
            return WSAECONNABORTED;
        case ErrorContext::Recv:
        case ErrorContext::Generic:
            break;
    }
    if (err == EPIPE)
        return WSAECONNRESET;
    if (err == EINPROGRESS)
        return WSAEWOULDBLOCK;
    return LookupErrno(err);
}

int MapAddrInfoError(int eaiError, int savedErrno)
{
    switch (eaiError) {
        case 0:
            return 0;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return WSANO_DATA;
#endif
        case EAI_MEMORY:
            return WSAENOBUFS;
        case EAI_SYSTEM:
            return savedErrno != 0 ? LookupErrno(savedErrno) : WSANO_RECOVERY;
        default:
            return WSAEINVAL;  // bad flags/family/service: a fault of ours, not of the name
    }
}

}  // namespace win::detail
