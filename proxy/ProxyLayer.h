// CProxyLayer: a socket layer that takes a connection through a SOCKS4, SOCKS4A, SOCKS5 or
// HTTP/1.1 CONNECT proxy. A Connect (or Listen, for SOCKS BIND) that reaches it from above becomes
// a TCP connection to the proxy; once that is up the layer runs the proxy handshake, and only then
// posts FD_CONNECT (FD_ACCEPT for a bind), FD_READ and FD_WRITE to the layer above. Afterwards it
// passes data through untouched. With PROXY_NONE it is transparent.
//
// Usage (before Create):
//     CProxyLayer proxy;
//     proxy.ConfigureProxy(PROXY_SOCKS5, "127.0.0.1", 1080, "user", "secret");
//     socket.AttachLayer(&proxy);   // the owner gets NOTIFY_LAYER_STATUS with the codes below
//     socket.Create(); socket.Connect("example.test", 443);
//
// A destination name is looked up locally first, through the dispatch window (the thread never
// waits for the resolver); SOCKS sends the address it resolved to, HTTP the name. With
// SetResolveThroughProxy(true) the name goes to the proxy as given and is never looked up here.
// IPv6 destinations (a literal, a SOCKADDR_IN6, or a name with IPv6 addresses only) travel as
// SOCKS5 address type 4 and as "[v6]:port" over HTTP; SOCKS4 and SOCKS4A cannot carry them.
//
// The layer reads every proxy reply in exact byte counts, so whatever the server sends through
// the tunnel behind the reply stays in the socket for the layer above.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "proxy/ProxyReplies.h"
#include "platform/ws2tcpip.h"
#include "proxy/Secret.h"
#include "socket/SocketLayer.h"

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

// Also the index of the client dialog's proxy-type radio buttons.
enum ProxyType : int {
    PROXY_NONE = 0,
    PROXY_SOCKS4 = 1,   // destination must be an IPv4 address (or a name that resolves to one)
    PROXY_SOCKS4A = 2,  // a name that does not resolve locally is passed to the proxy
    PROXY_SOCKS5 = 3,   // optionally with user name and password (RFC 1929)
    PROXY_HTTP11 = 4,   // HTTP/1.1 CONNECT, optionally with Basic credentials
};

enum HandshakeKind : int {
    HANDSHAKE_NONE = 0,     // no handshake; data passes through
    HANDSHAKE_CONNECT = 1,  // started by Connect
    HANDSHAKE_BIND = 2,     // started by Listen (SOCKS BIND)
};

// NOTIFY_LAYER_STATUS codes of this layer (3 is not used). Detail is 0 unless stated.
inline constexpr int PROXY_ERR_NO_CONNECTION = 1;      // connection to the proxy not started/failed
inline constexpr int PROXY_ERR_REQUEST_FAILED = 2;     // detail: 0, the HTTP proxy's text, or
                                                       // the field Connect refused (const
                                                       // char*, valid during the call)
inline constexpr int PROXY_ERR_AUTH_TYPE_UNKNOWN = 4;  // SOCKS5 chose a method other than 0 and 2
inline constexpr int PROXY_ERR_AUTH_FAILED = 5;        // SOCKS5 rejected user name and password
inline constexpr int PROXY_ERR_AUTH_REQUIRED = 6;      // SOCKS5 wants credentials, none configured
inline constexpr int PROXY_ERR_CANT_RESOLVE_HOST = 7;  // SOCKS4: destination name not resolvable
                                                       // locally (reported with FD_CONNECT
                                                       // carrying WSAEINVAL)
inline constexpr int PROXY_STATUS_BIND_ADDRESS = 8;    // detail: const ProxyBindAddress*, valid
                                                       // during the call

// What one read event may take from the proxy during a handshake: past it the layer posts a read
// to itself, so the thread's other sockets and its windows are served in between.
inline constexpr int PROXY_READ_BUDGET = 16 * 1024;

// Where the expected peer of a bind has to connect.
struct ProxyBindAddress {
    std::uint32_t address;  // IPv4, network byte order
    std::uint32_t port;     // 16-bit port, network byte order
};

class CProxyLayer : public CSocketLayer {
public:
    CProxyLayer();
    ~CProxyLayer() override;

    // Settings; none of them checks its arguments or touches the handshake.
    // Sets the type only; host, port and credentials stay.
    void ConfigureProxy(int type);
    // Replaces host and port; forgets user name and password; no credentials are offered.
    void ConfigureProxy(int type, const char* host, int port);
    // As above, then stores user and password (each may be null) and offers credentials to
    // SOCKS5 and HTTP proxies.
    void ConfigureProxy(int type, const char* host, int port, const char* user,
                        const char* password);
    int GetType() const { return m_type; }
    // Destination names go to the proxy as given, without a local look-up (SOCKS4A, SOCKS5
    // address type 3, HTTP CONNECT); SOCKS4 then refuses a name at Connect. Off by default:
    // a name is looked up locally first. Neither ConfigureProxy nor Close changes it.
    void SetResolveThroughProxy(bool enable) { m_resolveThroughProxy = enable; }
    bool GetResolveThroughProxy() const { return m_resolveThroughProxy; }
    // Which handshake is in progress (HANDSHAKE_NONE once the tunnel is open or has failed).
    int GetHandshakeKind() const { return m_handshake; }
    // The reply code of the SOCKS reply that refused the last handshake (SOCKS4: normally 91
    // to 93; SOCKS5: 1 to 255), for the owner's messages; 0 when no SOCKS reply refused it.
    int GetRefusalCode() const { return m_refusalCode; }

    // Debug builds report every step change of every proxy layer here (none by default).
    using StepTrace = void (*)(const CProxyLayer& layer, const char* from, const char* to,
                               unsigned line);
    static void SetStepTrace(StepTrace trace);

    // Connect by name or address goes to the proxy; the destination is sent in the handshake.
    // Refused before anything is looked up or sent (FALSE, WSAEINVAL, PROXY_ERR_REQUEST_FAILED
    // with a text naming the field): a destination name holding a control character or a
    // space; with credentials, a user name or password holding CR, LF or NUL; for SOCKS5, a
    // name, user name or password over 255 bytes (then without a text); for SOCKS4, a name
    // when names are resolved through the proxy. An IPv6 destination for SOCKS4 or SOCKS4A is
    // refused the same way with WSAEAFNOSUPPORT.
    // The address: a SOCKADDR_IN, or a SOCKADDR_IN6 (AF_INET6, 28 bytes).
    BOOL Connect(const win::SOCKADDR* address, int addressLength) override;
    // A dotted IPv4 or an IPv6 literal (with or without brackets) is used at once. A name is
    // looked up first unless resolved through the proxy: then the call answers FALSE with
    // WSAEWOULDBLOCK, and the outcome of the look-up arrives as the events of any connect
    // (a SOCKS4 name that does not resolve: PROXY_ERR_CANT_RESOLVE_HOST, then FD_CONNECT with
    // WSAEINVAL). WSAEALREADY while the look-up runs.
    BOOL Connect(const char* hostName, unsigned int port) override;
    // In proxy mode the argument is not a backlog: it is the IPv4 address (network byte order)
    // of the host expected to connect, sent as the destination of a SOCKS BIND request.
    BOOL Listen(int backlog) override;
    // In proxy mode the connection to the proxy carries the accepted peer: newSocket is left
    // untouched, address is filled from GetPeerName, and the result is TRUE.
    BOOL Accept(CLayeredSocket& newSocket, win::SOCKADDR* address, int* addressLength) override;
    // WSAEWOULDBLOCK while a handshake is in progress, else passed down.
    int Receive(void* buffer, int length, int flags = 0) override;
    int Send(const void* buffer, int length, int flags = 0) override;
    // In proxy mode: the destination, not the proxy (WSAENOTCONN when it is not known). An IPv6
    // destination is written as inet_ntop writes it, and as a SOCKADDR_IN6 (WSAEFAULT when the
    // buffer is shorter).
    BOOL GetPeerName(std::string& peerAddress, unsigned int& peerPort) override;
    BOOL GetPeerName(win::SOCKADDR* address, int* addressLength) override;
    // Forgets host, credentials and destination (the type, port and credential flag stay).
    void Close() override;

    // The TCP connection to the proxy is up (or failed): starts the handshake.
    void OnConnect(int errorCode) override;
    // Runs the reply step of the handshake, or passes the read event up.
    void OnReceive(int errorCode) override;
    // A close during a handshake ends it with an error instead of leaving the layer above waiting.
    void OnClose(int errorCode) override;

protected:
    // The local look-up of the destination name has ended.
    void OnLookupDone(int error, const std::vector<HostAddress>& addresses) override;

    // Handshake steps (values of m_step), one enum per protocol. 0 is always "no request sent".
    enum class Socks4Step : int { Idle = 0, Reply = 1, BindReply = 2 };
    enum class Socks5Step : int { Idle = 0, Method = 1, Auth = 2, Request = 3, BindReply = 4 };
    enum class HttpStep : int { Idle = 0, Header = 1 };
    template <typename Step>
    static constexpr bool kIsStep =
        std::is_same_v<Step, Socks4Step> || std::is_same_v<Step, Socks5Step> ||
        std::is_same_v<Step, HttpStep>;

    // Every step change goes through here; debug builds trace "[old] -> [new] (line N)" with
    // the caller's line.
    template <typename Step>
    requires kIsStep<Step>
    void SetStep(Step step, unsigned line = __builtin_LINE())
    {
        SetStepValue(static_cast<int>(step), line);
    }
    template <typename Step>
    requires kIsStep<Step> Step CurrentStep()
    const { return static_cast<Step>(m_step); }
    void SetStepValue(int step, unsigned line);
    // The step's name for traces: "Socks5.Auth" and the like.
    static const char* StepName(int type, int step);

    // Shared frame (ProxyHandshake.cpp).
    // Every handshake starts here: the destination as it will be sent is checked, stored, and
    // the connection to the proxy is started. Returns the forwarded connect's result. An IPv6
    // destination comes as `address6`, with `address` 0.
    BOOL BeginHandshake(int kind, std::uint32_t address, std::uint32_t port,
                        std::optional<std::string> host,
                        std::optional<win::IN6_ADDR> address6 = std::nullopt);
    void DiscardReply();
    void EndHandshake();
    void CompleteHandshake();
    void FailHandshake(int code, std::intptr_t detail, int error);
    int FinalEvent() const;
    void PostUp(int event, int error);
    void ReportStatus(int code, std::intptr_t detail = 0);
    BOOL ConnectToProxy();
    // No proxy host configured (after Close): PROXY_ERR_NO_CONNECTION, WSAEINVAL, TRUE.
    BOOL RefuseWithoutProxyHost();
    // Refuses, before anything is looked up or sent, what a request cannot carry: see Connect.
    BOOL RefuseUnsendable(const std::optional<std::string>& name, bool nameSent);
    // Refuses (FALSE after reporting) what the protocol cannot carry: an IPv6 destination for
    // SOCKS4 and SOCKS4A.
    BOOL RefuseIPv6(bool ipv6);
    void Refuse(int error, const char* reason);
    // A destination name (DestinationLookup.cpp): given to the proxy as it is, or looked up
    // locally first. The port in network byte order.
    BOOL SendNameToProxy(const std::string& name, std::uint32_t port);
    BOOL LookUpDestination(const std::string& name, std::uint32_t port);
    // The destination address as inet_ntop writes it (IPv4 0.0.0.0 when only a name is known).
    std::string DestinationAddressText() const;
    // GetPeerName's refusals (WSAENOTSOCK, WSAENOTCONN): true when it must fail.
    bool RefusePeerName() const;
    bool SendFirstRequest();
    // Sends one request whole; then the reply buffer starts empty and `next` is the step.
    // Anything less fails the handshake. The message is wiped either way.
    template <typename Step>
    requires kIsStep<Step>
    bool SendRequest(SecretBytes& message, Step next, unsigned line = __builtin_LINE())
    {
        return SendRequestThen(message, static_cast<int>(next), line);
    }
    bool SendRequestThen(SecretBytes& message, int nextStep, unsigned line);
    // Runs reply steps while complete parts come in and the handshake goes on, taking at most
    // about `budget` bytes; past that it posts a read to itself and returns.
    void RunReplyStep(int budget);
    bool StepOnce();
    // One ForwardReceive for the handshake, counted against the budget. The count, or 0 while
    // waiting or once the handshake failed (a read error, or the proxy closed).
    int ReceiveReply(void* buffer, int length);
    // One read of what the current reply still lacks. True when the reply of `expected` bytes
    // is complete; false when waiting (or the handshake failed).
    bool ReadReplyPart(int expected);
    void WipeSecret(std::optional<std::string>& secret);

    // SOCKS4 / SOCKS4A / SOCKS5 (SocksNegotiation.cpp).
    SecretBytes BuildSocks4Request() const;
    SecretBytes BuildSocks5MethodRequest() const;
    SecretBytes BuildSocks5AuthRequest() const;
    SecretBytes BuildSocks5Request() const;
    // Each returns true when it finished a part and the next part may already be waiting.
    bool Socks4StepOnce();
    bool Socks4ReplyStep();
    bool Socks4BindReplyStep();
    bool Socks5StepOnce();
    bool Socks5MethodStep();
    bool Socks5AuthStep();
    bool Socks5RequestStep();
    bool Socks5BindReplyStep();
    enum class ReplyPart { Waiting, Head, Whole };
    ReplyPart ReadSocks5Reply();
    void ReportBindAddress(std::uint32_t address, std::uint32_t port);

    // HTTP CONNECT (HttpConnectNegotiation.cpp).
    bool BuildHttpRequest(SecretText& request) const;
    bool HttpStepOnce();

    std::vector<std::uint8_t> m_reply;        // SOCKS reply being collected; empty when absent
    std::int32_t m_replyLength;               // expected length of the SOCKS5 request reply
    std::int32_t m_replyCount;                // reply bytes collected in the current step
    std::optional<std::string> m_httpHeader;  // HTTP response header collected so far
    proxyreply::HttpHeaderScan m_httpScan;    // what the checks of m_httpHeader found so far
    std::int32_t m_step;
    int m_handshake;              // HandshakeKind
    std::uint32_t m_destPort;     // network byte order, 16 bits used
    std::uint32_t m_destAddress;  // network byte order; 0 when only the name is known
    std::optional<win::IN6_ADDR> m_destAddress6;  // an IPv6 destination (m_destAddress is 0)
    int m_type;                                   // ProxyType
    std::optional<std::string> m_proxyHost;
    std::int32_t m_proxyPort;  // host byte order
    std::optional<std::string> m_user;
    std::optional<std::string> m_password;
    BOOL m_useCredentials;
    std::optional<std::string> m_destHost;
    bool m_tunnelOpened;         // the last handshake completed (not failed)
    int m_readBudget;            // bytes the running reply step may still take in this event
    bool m_readPosted;           // a read this layer posted to itself is still queued
    int m_refusalCode = 0;       // see GetRefusalCode
    bool m_resolveThroughProxy;  // names are never looked up locally
};

}  // namespace tavrel
#pragma GCC visibility pop
