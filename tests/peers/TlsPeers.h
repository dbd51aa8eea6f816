// TLS peers for tests: certificates made with the openssl tool, and `openssl s_server` on a free
// 127.0.0.1 (or ::1) port.
//
//     TAVREL_SKIP_UNLESS_INSTALLED("openssl");
//     TlsServer server;
//     ASSERT_TRUE(server.Start({.cert = CertKind::RsaFullSubject})) << server.Error();
//     socket.Connect("127.0.0.1", server.Port());
//     ...  RunUntil([&] { return server.Received().size() >= 5; });
//
// The server's stdin is a FIFO the fixture keeps open, so it never sees end-of-file; `greeting`
// is written there once the server listens, and s_server sends it to the first client as soon
// as that client's handshake is done (a server that talks first). Keep the greeting short (one
// read of s_server's, 16 KiB): s_server then blocks reading from the client, so more only
// follows after the client has sent something; send bulk data with Say() after the handshake.
// Everything the client sends lands in Received(). The destructor stops the server and removes
// its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/PosixLoopback.h"
#include "tests/peers/PeerProcess.h"

namespace tavrel::test {

enum class CertKind {
    RsaFullSubject,  // self-signed RSA 2048; subject C, ST, L, O, two OUs, CN, email, serial, title
    CaSigned,        // RSA leaf issued by the fixture's CA, valid now
    Expired,         // issued by the CA, 2020-01-01 .. 2021-01-01
    NotYetValid,     // issued by the CA, 2040-01-01 .. 2041-01-01
    Ec,              // self-signed P-256
    Until2054,       // self-signed RSA, 10000 days (notAfter written as GeneralizedTime)
    WrongName,       // issued by the CA, CN=localhost but SAN DNS:wrong.example.invalid only
    CommonNameOnly,  // issued by the CA, CN=localhost and no subjectAltName at all
    ManyNames,       // issued by the CA, SAN MANY_NAMES
};

// The subject of CertKind::RsaFullSubject, as given to `openssl req -subj`.
inline constexpr const char* FULL_SUBJECT =
    "/C=NO/ST=Oslo/L=Oslo/O=Lab Peers AS/OU=TLS Lab/OU=Certificates/CN=localhost"
    "/emailAddress=tls-lab@example.invalid/serialNumber=LAB-0001/title=Test Server";
inline constexpr const char* CA_SUBJECT = "/O=Lab Peers AS/CN=Lab Peers Test CA";
// The subjectAltName of CertKind::ManyNames, in openssl's notation (the RID is a kind of entry
// that CertificateData does not describe).
inline constexpr const char* MANY_NAMES =
    "DNS:localhost,DNS:alt.example.test,IP:127.0.0.1,IP:::1,email:tls-lab@example.invalid,"
    "URI:https://lab.example.invalid/,RID:1.2.3.4,DNS:*.wild.example.test";

// Makes one certificate of the given kind (and its key; the CA for the CA-issued kinds) in dir.
// Every leaf has SAN DNS:localhost, IP:127.0.0.1 unless its kind says otherwise. False with *why
// on failure.
struct CertFiles {
    std::string cert;
    std::string key;
    std::string caCert;  // the issuing CA for CA-issued kinds, else ""
};
bool MakeCertificate(const TempDir& dir, CertKind kind, CertFiles& files, std::string& why);

// SHA-1 digest of a PEM certificate (20 bytes), as the openssl tool computes it; "" on failure.
std::string CertificateSha1(const std::string& certFile);
// The same with SHA-256 (32 bytes).
std::string CertificateSha256(const std::string& certFile);

// A folder in dir holding the CA certificate under its hashed name (`openssl rehash`), as a
// trust folder wants it; "" with *why on failure.
std::string MakeHashedCaFolder(const TempDir& dir, const std::string& caCert, std::string& why);

struct TlsServerOptions {
    CertKind cert = CertKind::RsaFullSubject;
    std::string greeting{};                // sent first, once the client's handshake is done
    std::vector<std::string> extraArgs{};  // more s_server options
    // s_server's -quiet. Without it s_server also takes its one-letter commands from stdin (Say
    // "r\n" to renegotiate a TLS 1.2 session) and writes its diagnostics into Received().
    bool quiet = true;
    Loopback where = Loopback::IPv4;  // ::1 with s_server's -6
    // With a name: a second certificate from the same CA (a CA-issued `cert` only), for DNS:name,
    // served to a client whose SNI is that name (-servername, -cert2); every other client gets
    // `cert`, and with sniFatal a client that sends another name gets a fatal alert instead.
    std::string sniName{};
    bool sniFatal = false;
};

class TlsServer {
public:
    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // Makes the certificate, starts s_server and waits until it listens (no probe connection).
    bool Start(const TlsServerOptions& options);
    void Stop();

    std::uint16_t Port() const { return m_port; }
    const CertFiles& Files() const { return m_files; }
    const CertFiles& SniFiles() const { return m_sniFiles; }  // the -cert2 certificate
    const std::string& Error() const { return m_error; }
    // Has the server send more to its client (written to its stdin); false when it cannot.
    bool Say(const std::string& text);
    // Everything the server received from its client so far.
    std::string Received() const;
    // s_server's diagnostics (stderr), for failure messages.
    std::string Log() const;

private:
    enum class Launched { Listening, Exited, Failed };
    Launched Launch(const TlsServerOptions& options, const std::string& fifo);

    TempDir m_dir;
    PeerProcess m_process;
    CertFiles m_files;
    CertFiles m_sniFiles;
    std::uint16_t m_port = 0;
    int m_fifoFd = -1;
    std::string m_error;
};

// True once a socket listens on 127.0.0.1:port, or [::1]:port (read from /proc/net/tcp or tcp6, so
// nothing connects).
bool WaitForListener(std::uint16_t port, int timeoutMs, Loopback where = Loopback::IPv4);

}  // namespace tavrel::test
