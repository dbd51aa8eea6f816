// A TLS server that runs a shell script for every connection (socat OPENSSL-LISTEN with fork),
// the client's bytes on the script's standard input and its standard output back to the client.
// Unlike s_server it serves one client after another, and it can stream both ways at once.
//
//     SocatTls server;
//     ASSERT_TRUE(server.Start("printf 'hello over tls\\r\\n'")) << server.Error();
//     ... tavrel-probe --tls -k 127.0.0.1 server.Port()
#pragma once

#include <cstdint>
#include <string>

#include "tests/peers/PeerProcess.h"
#include "tests/peers/TlsPeers.h"

namespace tavrel::test {

class SocatTls {
public:
    SocatTls() : m_dir("socat-tls") {}
    // Makes the certificate and starts listening; false with Error().
    bool Start(const std::string& script, CertKind kind = CertKind::RsaFullSubject);
    // The same with a self-signed certificate of this subject (as `openssl req -subj` takes it,
    // any bytes but NUL).
    bool StartWithSubject(const std::string& script, const std::string& subject);
    std::uint16_t Port() const { return m_port; }
    const TempDir& Dir() const { return m_dir; }
    const CertFiles& Files() const { return m_files; }
    const std::string& Error() const { return m_error; }
    // The certificate's SHA-256 fingerprint, "AB:CD:...", from the openssl tool.
    std::string Sha256() const;
    std::string Log() const { return m_process.LogTail(); }

private:
    bool Listen(const std::string& script);

    TempDir m_dir;
    PeerProcess m_process;
    CertFiles m_files;
    std::uint16_t m_port = 0;
    std::string m_error;
};

}  // namespace tavrel::test
