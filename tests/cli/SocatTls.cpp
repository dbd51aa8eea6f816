/*
 * Gives socat a certificate, a key and a shell script, and has it serve the script over TLS on a
 * free local port. The two ways to start differ only in how the certificate files are made; both
 * must have filled m_files before Listen builds the command line from it. A step that fails ends
 * the start with false.
 */
#include "tests/cli/SocatTls.h"

namespace tavrel::test {

bool SocatTls::Start(const std::string& script, CertKind kind)
{
    return MakeCertificate(m_dir, kind, m_files, m_error) && Listen(script);
}

bool SocatTls::StartWithSubject(const std::string& script, const std::string& subject)
{
    m_files.cert = m_dir.File("named.crt");
    m_files.key = m_dir.File("named.key");
    std::string output;
    // -nodes leaves the key without a passphrase, which socat would otherwise have to be given.
    if (RunProgram(
            {FindProgram("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
             "-utf8", "-subj", subject, "-keyout", m_files.key, "-out", m_files.cert},
            "", &output, 60000) != 0) {
        m_error = "openssl req failed: " + output;
        return false;
    }
    return Listen(script);
}

bool SocatTls::Listen(const std::string& script)
{
    const std::string socat = FindProgram("socat");
    if (socat.empty() || FindProgram("openssl").empty()) {
        m_error = "socat or openssl is not installed (scripts/install-deps.sh peers)";
        return false;
    }
    const std::string program = m_dir.Write("serve.sh", "#!/bin/sh\n" + script + "\n", 0755);
    m_port = ReserveFreePort();
    PeerCommand command;
    // With fork each connection gets its own child and the listener stays open; verify=0 asks the
    // client for no certificate.
    command.argv = {socat,
                    "OPENSSL-LISTEN:" + std::to_string(m_port) +
                        ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + m_files.cert +
                        ",key=" + m_files.key,
                    "EXEC:" + program};
    command.logFile = m_dir.File("socat.log");
    if (!m_process.Start(command)) {
        m_error = m_process.Error();
        return false;
    }
    // A started process need not be listening yet, so a client that came at once could be refused.
    if (!WaitForListener(m_port, 10000)) {
        m_error = "socat does not listen: " + m_process.LogTail();
        return false;
    }
    return true;
}

std::string SocatTls::Sha256() const
{
    std::string output;
    if (RunProgram({FindProgram("openssl"), "x509", "-noout", "-fingerprint", "-sha256", "-in",
                    m_files.cert},
                   "", &output, 10000) != 0)
        return "";
    // The tool prints a label, "=" and the fingerprint; the line end is cut off so that the result
    // compares exactly.
    const std::size_t equals = output.find('=');
    if (equals == std::string::npos)
        return "";
    std::string fingerprint = output.substr(equals + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return fingerprint;
}

}  // namespace tavrel::test
