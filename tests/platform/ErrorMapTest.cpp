// The errno -> WSA mapping. The answers that depend on the call an error came from are rows; for
// everything else, properties over every errno number: a Winsock code the stand-in declares, the
// same one whatever the call (except where the contract says a call changes it), and only the
// three codes FD_CLOSE documents in a close event. What each errno means on a real socket is shown
// by the contract tests against loopback sockets.
#include "platform/PlatformInternal.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tavrel::test {
namespace {

using win::detail::ErrorContext;
using win::detail::MapErrno;

// The contexts the sweeping tests below run through. The list is kept by hand: a context added to
// ErrorContext goes unswept until it is added here, and it needs its own answer in
// MayDifferFromGeneric too, whose fallback holds it to the Generic mapping.
constexpr ErrorContext kContexts[] = {
    ErrorContext::Generic, ErrorContext::Connect,         ErrorContext::Accept,
    ErrorContext::Send,    ErrorContext::SendUnconnected, ErrorContext::SendShutdown,
    ErrorContext::Recv,    ErrorContext::CloseEvent,
};
// The loops include this bound, so a sweep over kContexts makes 256 times 8, or 2048, calls to
// MapErrno.
constexpr int kLastErrno = 255;  // past the kernel's highest (EHWPOISON, 133)

// Labels a failed check with the errno's symbol. The glibc lookup gives null for numbers that have
// no name, and the sweeps cross such gaps, so those print as "errno 200" and the like instead of
// building a string from null.
std::string Name(int err)
{
    const char* name = ::strerrorname_np(err);
    return name != nullptr ? name : "errno " + std::to_string(err);
}

// Every WSA code winsock.h declares for socket calls.
const std::set<int>& DeclaredCodes()
{
    // Built once, on the first call, and shared by the later ones. Zero is not in the set, so even
    // errno 0 has to map to a real error code, and the host lookup codes such as WSAHOST_NOT_FOUND
    // are absent because MapErrno is not expected to give them.
    static const std::set<int> codes = {
        win::WSAEINTR,           win::WSAEBADF,        win::WSAEACCES,
        win::WSAEFAULT,          win::WSAEINVAL,       win::WSAEMFILE,
        win::WSAEWOULDBLOCK,     win::WSAEINPROGRESS,  win::WSAEALREADY,
        win::WSAENOTSOCK,        win::WSAEDESTADDRREQ, win::WSAEMSGSIZE,
        win::WSAEPROTOTYPE,      win::WSAENOPROTOOPT,  win::WSAEPROTONOSUPPORT,
        win::WSAESOCKTNOSUPPORT, win::WSAEOPNOTSUPP,   win::WSAEPFNOSUPPORT,
        win::WSAEAFNOSUPPORT,    win::WSAEADDRINUSE,   win::WSAEADDRNOTAVAIL,
        win::WSAENETDOWN,        win::WSAENETUNREACH,  win::WSAENETRESET,
        win::WSAECONNABORTED,    win::WSAECONNRESET,   win::WSAENOBUFS,
        win::WSAEISCONN,         win::WSAENOTCONN,     win::WSAESHUTDOWN,
        win::WSAETOOMANYREFS,    win::WSAETIMEDOUT,    win::WSAECONNREFUSED,
        win::WSAELOOP,           win::WSAENAMETOOLONG, win::WSAEHOSTDOWN,
        win::WSAEHOSTUNREACH,
    };
    return codes;
}

// Where the contract lets the call change the answer: a pending connect, a connection that died
// before accept took it, EPIPE by the socket's state.
bool MayDifferFromGeneric(int err, ErrorContext context)
{
    // True only excuses a pair from the comparison with Generic; it does not demand a different
    // answer. The exact answers for the pairs that matter are pinned by the ErrnoByContext rows.
    switch (context) {
        case ErrorContext::Connect:
            return err == EINPROGRESS || err == EALREADY;
        case ErrorContext::Accept:
            // On Linux, accept can report a network error that belongs to the new connection and
            // not to the listener. These are the numbers for which Accept may therefore answer
            // differently from the other calls.
            return err == ENETDOWN || err == EPROTO || err == ENOPROTOOPT || err == EHOSTDOWN ||
                   err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
                   err == ENETUNREACH || err == ECONNABORTED;
        case ErrorContext::Send:
        case ErrorContext::SendUnconnected:
        case ErrorContext::SendShutdown:
            return err == EPIPE;
        case ErrorContext::CloseEvent:
            return true;  // its own property below
        case ErrorContext::Generic:
        // Recv gets no exceptions, so it must agree with Generic on each number from 0 to 255.
        case ErrorContext::Recv:
            return false;
    }
    // Reached only by a context the switch does not name. False is the strict choice: such a
    // context must match Generic.
    return false;
}

TEST(ErrnoMapping, EveryErrnoInEveryCallGivesADeclaredWinsockCode)
{
    for (int err = 0; err <= kLastErrno; ++err) {
        for (ErrorContext context : kContexts) {
            const int code = MapErrno(err, context);
            // A set holds a value at most once, so count is 1 for a declared code and 0 for
            // anything else.
            EXPECT_EQ(1u, DeclaredCodes().count(code))
                << Name(err) << " in context " << static_cast<int>(context) << " gave " << code;
        }
    }
}

TEST(ErrnoMapping, CallsAgreeExceptWhereTheContractSaysOtherwise)
{
    for (int err = 0; err <= kLastErrno; ++err) {
        // Taken once per errno as the reference. Generic is itself in kContexts, so one of the
        // comparisons is with the same call repeated.
        const int generic = MapErrno(err, ErrorContext::Generic);
        for (ErrorContext context : kContexts) {
            if (MayDifferFromGeneric(err, context))
                continue;
            EXPECT_EQ(generic, MapErrno(err, context))
                << Name(err) << " in context " << static_cast<int>(context);
        }
    }
}

TEST(ErrnoMapping, CloseEventCarriesOnlyTheCodesFdCloseDocuments)
{
    // Narrower than the declared set: an errno with no close code of its own, 0 included, must
    // still fold into one of these three. ETIMEDOUT, for instance, becomes WSAECONNABORTED.
    const std::set<int> allowed = {win::WSAENETDOWN, win::WSAECONNRESET, win::WSAECONNABORTED};
    for (int err = 0; err <= kLastErrno; ++err) {
        EXPECT_EQ(1u, allowed.count(MapErrno(err, ErrorContext::CloseEvent))) << Name(err);
    }
}

// One exact answer: this errno, from this call, gives this WSA code. The name becomes part of the
// test's name, so it must be unique in the table and use only letters, digits and underscores.
struct ContextCase {
    const char* name;
    int linuxErrno;
    ErrorContext context;
    int expected;
};

class ErrnoByContext : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ErrnoByContext, MapsAsTheCallRequires)
{
    const ContextCase& c = GetParam();
    EXPECT_EQ(c.expected, MapErrno(c.linuxErrno, c.context));
}

// Rows repeat an errno to show the call deciding. EPIPE gives WSAECONNRESET on a connected send,
// WSAENOTCONN when never connected and WSAESHUTDOWN after a shutdown. ECONNABORTED is
// WSAEWOULDBLOCK from Accept, so that a caller simply tries again later, but stays WSAECONNABORTED
// from Recv.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoByContext,
    ::testing::Values(
        ContextCase{"ConnectInProgressIsWouldBlock", EINPROGRESS, ErrorContext::Connect,
                    win::WSAEWOULDBLOCK},
        ContextCase{"ConnectAlreadyIsInvalForWsock32", EALREADY, ErrorContext::Connect,
                    win::WSAEINVAL},
        ContextCase{"AlreadyElsewhere", EALREADY, ErrorContext::Generic, win::WSAEALREADY},
        ContextCase{"PipeWhenConnected", EPIPE, ErrorContext::Send, win::WSAECONNRESET},
        ContextCase{"PipeNeverConnected", EPIPE, ErrorContext::SendUnconnected, win::WSAENOTCONN},
        ContextCase{"PipeAfterShutdown", EPIPE, ErrorContext::SendShutdown, win::WSAESHUTDOWN},
        ContextCase{"AcceptedConnectionDied", ECONNABORTED, ErrorContext::Accept,
                    win::WSAEWOULDBLOCK},
        ContextCase{"AcceptProto", EPROTO, ErrorContext::Accept, win::WSAEWOULDBLOCK},
        ContextCase{"AbortedElsewhere", ECONNABORTED, ErrorContext::Recv, win::WSAECONNABORTED},
        ContextCase{"CloseAfterTimeout", ETIMEDOUT, ErrorContext::CloseEvent, win::WSAECONNABORTED},
        ContextCase{"CloseAfterReset", ECONNRESET, ErrorContext::CloseEvent, win::WSAECONNRESET},
        ContextCase{"CloseAfterNetworkDown", ENETDOWN, ErrorContext::CloseEvent, win::WSAENETDOWN}),
    [](const auto& i) { return std::string(i.param.name); });

// A getaddrinfo failure and the host code expected for it. The rows set savedErrno only with
// EAI_SYSTEM, the result that means the real cause is in errno.
struct AddrInfoCase {
    const char* name;
    int eaiError;
    int savedErrno;
    int expected;
};

class AddrInfoMapping : public ::testing::TestWithParam<AddrInfoCase> {};

TEST_P(AddrInfoMapping, GivesTheHostCode)
{
    const AddrInfoCase& c = GetParam();
    // The errno goes in as an argument, so the test has no need to set the thread's own errno.
    EXPECT_EQ(c.expected, win::detail::MapAddrInfoError(c.eaiError, c.savedErrno));
}

// The two EAI_SYSTEM rows differ only in the saved errno: ECONNREFUSED passes through as
// WSAECONNREFUSED, while 0 names no cause and falls back to WSANO_RECOVERY. EAI_NODATA and
// EAI_ADDRFAMILY share WSANO_DATA.
INSTANTIATE_TEST_SUITE_P(
    Table, AddrInfoMapping,
    ::testing::Values(AddrInfoCase{"NoName", EAI_NONAME, 0, win::WSAHOST_NOT_FOUND},
                      AddrInfoCase{"Again", EAI_AGAIN, 0, win::WSATRY_AGAIN},
                      AddrInfoCase{"Fail", EAI_FAIL, 0, win::WSANO_RECOVERY},
                      AddrInfoCase{"NoData", EAI_NODATA, 0, win::WSANO_DATA},
                      AddrInfoCase{"AddressFamily", EAI_ADDRFAMILY, 0, win::WSANO_DATA},
                      AddrInfoCase{"Memory", EAI_MEMORY, 0, win::WSAENOBUFS},
                      AddrInfoCase{"SystemWithErrno", EAI_SYSTEM, ECONNREFUSED,
                                   win::WSAECONNREFUSED},
                      AddrInfoCase{"SystemWithoutErrno", EAI_SYSTEM, 0, win::WSANO_RECOVERY},
                      AddrInfoCase{"BadFlagsAreOurFault", EAI_BADFLAGS, 0, win::WSAEINVAL}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrel::test
