// Certificates with the openssl tool and s_server launching for the TLS tests.
#include "tests/peers/TlsPeers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrel::test {

namespace {

const char* const SAN = "subjectAltName=DNS:localhost,IP:127.0.0.1";

bool Run(const std::vector<std::string>& argv, std::string& why)
{
    std::string output;
    if (RunProgram(argv, "", &output, 60000) == 0)
        return true;
    why = argv.size() > 1 ? "openssl " + argv[1] + " failed: " + output : "openssl failed";
    return false;
}

std::string Openssl()
{
    return FindProgram("openssl");
}

bool MakeKey(const std::string& key, bool ec, std::string& why)
{
    if (ec) {
        return Run({Openssl(), "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", key},
                   why);
    }
    return Run({Openssl(), "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", key},
               why);
}

bool MakeSelfSigned(const TempDir& dir, bool ec, const char* subject, const char* days,
                    CertFiles& files, std::string& why)
{
    files.key = dir.File("leaf.key");
    files.cert = dir.File("leaf.crt");
    return MakeKey(files.key, ec, why) &&
           Run({Openssl(), "req", "-x509", "-new", "-key", files.key, "-out", files.cert, "-days",
                days, "-subj", subject, "-addext", SAN},
               why);
}

// `openssl ca` with explicit dates is the one way the tool makes certificates valid only in
// the past or only in the future.
bool MakeCaIssued(const TempDir& dir, const std::string& start, const std::string& end,
                  CertFiles& files, std::string& why)
{
    files.caCert = dir.File("ca.crt");
    const std::string caKey = dir.File("ca.key");
    if (!MakeKey(caKey, false, why) ||
        !Run({Openssl(), "req", "-x509", "-new", "-key", caKey, "-out", files.caCert, "-days",
              "3650", "-subj", CA_SUBJECT, "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             why)) {
        return false;
    }
    dir.Write("index.txt", "");
    dir.Write("serial", "1000\n");
    dir.Write("ca.cnf",
              "[ca]\ndefault_ca = lab\n[lab]\ndir = " + dir.Path() +
                  "\ndatabase = $dir/index.txt\nserial = $dir/serial\nnew_certs_dir = $dir\n"
                  "default_md = sha256\npolicy = any\nunique_subject = no\n"
                  "copy_extensions = none\nx509_extensions = leaf\n"
                  "[any]\ncommonName = supplied\n"
                  "[leaf]\nbasicConstraints = CA:FALSE\n" +
                  std::string(SAN) + "\n");
    files.key = dir.File("leaf.key");
    files.cert = dir.File("leaf.crt");
    const std::string csr = dir.File("leaf.csr");
    return MakeKey(files.key, false, why) &&
           Run({Openssl(), "req", "-new", "-key", files.key, "-out", csr, "-subj",
                "/O=Lab Peers AS/CN=localhost"},
               why) &&
           Run({Openssl(), "ca", "-batch", "-notext", "-preserveDN", "-config", dir.File("ca.cnf"),
                "-cert", files.caCert, "-keyfile", caKey, "-in", csr, "-out", files.cert,
                "-startdate", start, "-enddate", end},
               why);
}

std::string DateFromNow(int days)
{
    const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
    return text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

bool MakeCertificate(const TempDir& dir, CertKind kind, CertFiles& files, std::string& why)
{
    files = {};
    switch (kind) {
        case CertKind::RsaFullSubject:
            return MakeSelfSigned(dir, false, FULL_SUBJECT, "365", files, why);
        case CertKind::Ec:
            return MakeSelfSigned(dir, true, "/O=Lab Peers AS/CN=localhost", "365", files, why);
        case CertKind::Until2054:
            return MakeSelfSigned(dir, false, "/O=Lab Peers AS/CN=localhost", "10000", files, why);
        case CertKind::CaSigned:
            return MakeCaIssued(dir, DateFromNow(-1), DateFromNow(365), files, why);
        case CertKind::Expired:
            return MakeCaIssued(dir, "20200101000000Z", "20210101000000Z", files, why);
        case CertKind::NotYetValid:
            return MakeCaIssued(dir, "20400101000000Z", "20410101000000Z", files, why);
    }
    why = "unknown certificate kind";
    return false;
}

std::string CertificateSha1(const std::string& certFile)
{
    std::string output;
    if (RunProgram({Openssl(), "x509", "-in", certFile, "-noout", "-fingerprint", "-sha1"}, "",
                   &output) != 0) {
        return "";
    }
    // "SHA1 Fingerprint=AB:CD:..."
    const auto eq = output.find('=');
    if (eq == std::string::npos)
        return "";
    std::string digest;
    for (std::size_t i = eq + 1; i + 1 < output.size() && digest.size() < 20; i += 3) {
        digest.push_back(static_cast<char>(std::stoi(output.substr(i, 2), nullptr, 16)));
    }
    return digest.size() == 20 ? digest : "";
}

bool WaitForListener(std::uint16_t port, int timeoutMs, Loopback where)
{
    const bool v6 = where == Loopback::IPv6;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%s:%04X",
                  v6 ? "00000000000000000000000001000000" : "0100007F", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        std::ifstream tcp(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (local == wanted && state == "0A")
                return true;  // 0A: LISTEN
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TlsServer::TlsServer() : m_dir("tls-server")
{
}

TlsServer::~TlsServer()
{
    Stop();
}

bool TlsServer::Start(const TlsServerOptions& options)
{
    if (Openssl().empty()) {
        m_error = "openssl is not installed";
        return false;
    }
    if (!MakeCertificate(m_dir, options.cert, m_files, m_error))
        return false;
    const std::string fifo = m_dir.File("stdin");
    if (::mkfifo(fifo.c_str(), 0600) != 0 ||
        (m_fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        m_error = "cannot make the server's stdin FIFO";
        return false;
    }
    m_port = ReserveFreePort();
    const bool v6 = options.where == Loopback::IPv6;
    std::string command =
        "exec '" + Openssl() + "' s_server" + std::string(options.quiet ? " -quiet" : "") +
        (v6 ? " -6 -accept '[::1]:" : " -accept '127.0.0.1:") + std::to_string(m_port) +
        "' -cert '" + m_files.cert + "' -key '" + m_files.key + "'";
    for (const std::string& arg : options.extraArgs)
        command += " '" + arg + "'";
    command += " < '" + fifo + "' 2> '" + m_dir.File("stderr.log") + "'";
    PeerCommand peer;
    peer.argv = {"/bin/sh", "-c", command};
    peer.logFile = m_dir.File("received");  // s_server writes what it receives to stdout
    if (!m_process.Start(peer)) {
        m_error = m_process.Error();
        return false;
    }
    if (!WaitForListener(m_port, 10000, options.where)) {
        m_error = "s_server did not listen on port " + std::to_string(m_port) + ": " + Log();
        return false;
    }
    // Only now, so that nothing but the test's client can ever receive it.
    if (!options.greeting.empty() &&
        ::write(m_fifoFd, options.greeting.data(), options.greeting.size()) !=
            static_cast<ssize_t>(options.greeting.size())) {
        m_error = "cannot queue the greeting";
        return false;
    }
    return true;
}

void TlsServer::Stop()
{
    m_process.Stop();
    if (m_fifoFd >= 0)
        ::close(m_fifoFd);
    m_fifoFd = -1;
}

bool TlsServer::Say(const std::string& text)
{
    return m_fifoFd >= 0 &&
           ::write(m_fifoFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string TlsServer::Received() const
{
    return ReadFile(m_dir.File("received"));
}

std::string TlsServer::Log() const
{
    return ReadFile(m_dir.File("stderr.log"));
}

}  // namespace tavrel::test
