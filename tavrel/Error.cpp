/*
 * Puts words to socket error numbers, connection stages and failure classes. Socket errors go
 * through one table that pairs each number with a short text and, where there is one, a portable
 * std::errc condition. The error category at the centre reads that table both for its messages and
 * for comparisons with std::errc. The two name functions are plain switches that return string
 * literals, so callers have nothing to free.
 */
#include "tavrel/Error.h"

#include <string>

#include "platform/winsock.h"

namespace tavrel {

namespace {

// One row of the table: the number, the text shown for it and the portable condition it compares
// equal to. Two rows may share a condition, as the two "family not supported" errors do, while
// their texts still tell them apart.
struct WinsockWords {
    int code;
    const char* words;
    std::errc condition;
};

// Every number the stand-ins report. A condition of std::errc{} has no portable equivalent.
constexpr WinsockWords kWords[] = {
    {win::WSAEINTR, "interrupted call", std::errc::interrupted},
    {win::WSAEBADF, "bad handle", std::errc::bad_file_descriptor},
    {win::WSAEACCES, "permission denied", std::errc::permission_denied},
    {win::WSAEFAULT, "bad address", std::errc::bad_address},
    {win::WSAEINVAL, "invalid argument", std::errc::invalid_argument},
    {win::WSAEMFILE, "too many open sockets", std::errc::too_many_files_open},
    {win::WSAEWOULDBLOCK, "operation would block", std::errc::operation_would_block},
    {win::WSAEINPROGRESS, "operation in progress", std::errc::operation_in_progress},
    {win::WSAEALREADY, "operation already in progress", std::errc::connection_already_in_progress},
    {win::WSAENOTSOCK, "not a socket", std::errc::not_a_socket},
    {win::WSAEDESTADDRREQ, "destination address required", std::errc::destination_address_required},
    {win::WSAEMSGSIZE, "message too long", std::errc::message_size},
    {win::WSAEPROTOTYPE, "wrong protocol type", std::errc::wrong_protocol_type},
    {win::WSAENOPROTOOPT, "bad protocol option", std::errc::no_protocol_option},
    {win::WSAEPROTONOSUPPORT, "protocol not supported", std::errc::protocol_not_supported},
    {win::WSAESOCKTNOSUPPORT, "socket type not supported", std::errc::not_supported},
    {win::WSAEOPNOTSUPP, "operation not supported", std::errc::operation_not_supported},
    {win::WSAEPFNOSUPPORT, "protocol family not supported",
     std::errc::address_family_not_supported},
    {win::WSAEAFNOSUPPORT, "address family not supported", std::errc::address_family_not_supported},
    {win::WSAEADDRINUSE, "address in use", std::errc::address_in_use},
    {win::WSAEADDRNOTAVAIL, "address not available", std::errc::address_not_available},
    {win::WSAENETDOWN, "network is down", std::errc::network_down},
    {win::WSAENETUNREACH, "network unreachable", std::errc::network_unreachable},
    {win::WSAENETRESET, "connection reset by the network", std::errc::network_reset},
    {win::WSAECONNABORTED, "connection aborted", std::errc::connection_aborted},
    {win::WSAECONNRESET, "connection reset", std::errc::connection_reset},
    {win::WSAENOBUFS, "no buffer space", std::errc::no_buffer_space},
    {win::WSAEISCONN, "already connected", std::errc::already_connected},
    {win::WSAENOTCONN, "not connected", std::errc::not_connected},
    {win::WSAESHUTDOWN, "socket shut down", std::errc::broken_pipe},
    {win::WSAETOOMANYREFS, "too many references", std::errc{}},
    {win::WSAETIMEDOUT, "connection timed out", std::errc::timed_out},
    {win::WSAECONNREFUSED, "connection refused", std::errc::connection_refused},
    {win::WSAELOOP, "too many levels of links", std::errc::too_many_symbolic_link_levels},
    {win::WSAENAMETOOLONG, "name too long", std::errc::filename_too_long},
    {win::WSAEHOSTDOWN, "host is down", std::errc{}},
    {win::WSAEHOSTUNREACH, "host unreachable", std::errc::host_unreachable},
    {win::WSASYSNOTREADY, "network subsystem not ready", std::errc{}},
    {win::WSAVERNOTSUPPORTED, "version not supported", std::errc{}},
    {win::WSANOTINITIALISED, "sockets not initialised", std::errc{}},
    {win::WSAHOST_NOT_FOUND, "host not found", std::errc{}},
    {win::WSATRY_AGAIN, "host not found, try again", std::errc::resource_unavailable_try_again},
    {win::WSANO_RECOVERY, "name lookup failed for good", std::errc{}},
    {win::WSANO_DATA, "name has no address", std::errc{}},
};

// A linear search that gives the row, or null for a number the table does not hold. The rows are
// constants, so the pointer stays valid for the whole run.
const WinsockWords* Find(int code)
{
    for (const WinsockWords& entry : kWords) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

class WinsockCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "winsock"; }

    // Zero has no row and is answered first. A number without a row still gets a usable text:
    // 12345 becomes "socket error 12345".
    std::string message(int code) const override
    {
        if (code == 0)
            return "success";
        if (const WinsockWords* entry = Find(code))
            return entry->words;
        return "socket error " + std::to_string(code);
    }

    // This is what makes a comparison with std::errc work: 10061 maps to connection_refused in the
    // generic category, so a code holding it equals std::errc::connection_refused. A number
    // without a row, or whose row holds std::errc{}, stays a condition of this category and equals
    // no std::errc value.
    std::error_condition default_error_condition(int code) const noexcept override
    {
        const WinsockWords* entry = Find(code);
        if (entry && entry->condition != std::errc{})
            return std::make_error_condition(entry->condition);
        return {code, *this};
    }
};

}  // namespace

// Categories are compared by address, so every code must refer to this one object. It is made on
// first use, which also makes it usable from the initialisers of other static objects.
const std::error_category& winsock_category() noexcept
{
    static const WinsockCategory category;
    return category;
}

const char* StageName(Stage stage) noexcept
{
    // There is no default case, so a compiler that checks switches over enums can point out a new
    // stage without a name. A value outside the enum falls through to "unknown".
    switch (stage) {
        case Stage::Idle:
            return "idle";
        case Stage::Connecting:
            return "connecting";
        case Stage::Proxy:
            return "proxy";
        case Stage::Tls:
            return "tls";
        case Stage::Connected:
            return "connected";
        case Stage::Closed:
            return "closed";
    }
    return "unknown";
}

const char* FailureName(Failure failure) noexcept
{
    // Some texts are wider than the enumerator's name, because the class covers more: ProxyRefused
    // also stands for failed authentication and a bad reply, so it reads "proxy handshake failed".
    // As above, a new class needs its own case.
    switch (failure) {
        case Failure::InvalidChain:
            return "invalid connection settings";
        case Failure::ProxyNotResolved:
            return "proxy host not resolved";
        case Failure::HostNotResolved:
            return "host not resolved";
        case Failure::ConnectFailed:
            return "could not connect";
        case Failure::TimedOut:
            return "timed out";
        case Failure::ProxyRefused:
            return "proxy handshake failed";
        case Failure::TlsFailed:
            return "TLS handshake failed";
        case Failure::CertificateRejected:
            return "certificate not trusted";
    }
    return "unknown failure";
}

}  // namespace tavrel
