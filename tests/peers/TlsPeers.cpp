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

// IssueLeaf writes the "subjectAltName = " part itself, while -addext wants the whole assignment,
// hence two forms that must list the same names.
const char* const SAN_VALUE = "DNS:localhost,IP:127.0.0.1";
const char* const SAN = "subjectAltName=DNS:localhost,IP:127.0.0.1";
const char* const kLeafSubject = "/O=Lab Peers AS/CN=localhost";

bool Run(const std::vector<std::string>& argv, std::string& why)
{
    std::string output;
    if (RunProgram(argv, "", &output, 60000) == 0)
        return true;
    // argv[1] is the subcommand, so a failure reads like "openssl req failed: ..." followed by the
    // tool's output.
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
    // files.caCert is left alone here, so it stays empty for the self-signed kinds.
    files.key = dir.File("leaf.key");
    files.cert = dir.File("leaf.crt");
    return MakeKey(files.key, ec, why) &&
           Run({Openssl(), "req", "-x509", "-new", "-key", files.key, "-out", files.cert, "-days",
                days, "-subj", subject, "-addext", SAN},
               why);
}

// The fixture's CA (an RSA key and a self-signed CA certificate) in dir, made once per dir.
bool MakeCa(const TempDir& dir, std::string& caCert, std::string& why)
{
    caCert = dir.File("ca.crt");
    // The certificate marks a finished CA. A second leaf in the same dir must reuse it: a new CA
    // key would leave the earlier leaf with an issuer that no longer matches.
    if (::access(caCert.c_str(), R_OK) == 0)
        return true;
    const std::string caKey = dir.File("ca.key");
    if (!MakeKey(caKey, false, why) ||
        !Run({Openssl(), "req", "-x509", "-new", "-key", caKey, "-out", caCert, "-days", "3650",
              "-subj", CA_SUBJECT, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"},
             why)) {
        return false;
    }
    // `openssl ca` needs its database file to exist, even if empty, and a serial file with the
    // next number in hex. The first leaf gets serial 0x1000 and the tool counts up from there.
    dir.Write("index.txt", "");
    dir.Write("serial", "1000\n");
    return true;
}

// The two pointers are borrowed, so the strings behind them must live until IssueLeaf returns.
// start and end are UTC times written as YYYYMMDDHHMMSSZ.
struct LeafSpec {
    const char* subject;
    const char* san;  // the subjectAltName line's value, or nullptr for none
    std::string start;
    std::string end;
};

// A leaf issued by the dir's CA, as <name>.crt and <name>.key. `openssl ca` with explicit dates
// is the one way the tool makes certificates valid only in the past or only in the future.
bool IssueLeaf(const TempDir& dir, const std::string& name, const LeafSpec& leaf, CertFiles& files,
               std::string& why)
{
    if (!MakeCa(dir, files.caCert, why))
        return false;
    // unique_subject = no lets one CA issue several leaves with the same subject. With
    // copy_extensions = none the names come only from the [leaf] section, not from the request.
    const std::string config = dir.Write(
        name + ".cnf",
        "[ca]\ndefault_ca = lab\n[lab]\ndir = " + dir.Path() +
            "\ndatabase = $dir/index.txt\nserial = $dir/serial\nnew_certs_dir = $dir\n"
            "default_md = sha256\npolicy = any\nunique_subject = no\n"
            "copy_extensions = none\nx509_extensions = leaf\n"
            "[any]\ncommonName = supplied\n"
            "[leaf]\nbasicConstraints = CA:FALSE\n" +
            (leaf.san != nullptr ? "subjectAltName = " + std::string(leaf.san) : "") + "\n");
    files.key = dir.File(name + ".key");
    files.cert = dir.File(name + ".crt");
    const std::string csr = dir.File(name + ".csr");
    // The policy mentions only commonName, and `openssl ca` drops subject fields the policy does
    // not list; -preserveDN keeps the O= part. -batch answers the signing prompts, which would
    // otherwise wait for input.
    return MakeKey(files.key, false, why) &&
           Run({Openssl(), "req", "-new", "-key", files.key, "-out", csr, "-subj", leaf.subject},
               why) &&
           Run({Openssl(), "ca", "-batch", "-notext", "-preserveDN", "-config", config, "-cert",
                files.caCert, "-keyfile", dir.File("ca.key"), "-in", csr, "-out", files.cert,
                "-startdate", leaf.start, "-enddate", leaf.end},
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

std::string Now()
{
    // A start one day back keeps a fresh leaf valid for a clock that runs a little behind.
    return DateFromNow(-1);
}

std::string InAYear()
{
    return DateFromNow(365);
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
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
            // 10000 days is a little over 27 years, counted from the day of the run, so the end
            // date moves with it. X.509 writes dates from 2050 on as GeneralizedTime instead of
            // UTCTime.
            return MakeSelfSigned(dir, false, "/O=Lab Peers AS/CN=localhost", "10000", files, why);
        case CertKind::CaSigned:
            return IssueLeaf(dir, "leaf", {kLeafSubject, SAN_VALUE, Now(), InAYear()}, files, why);
        case CertKind::Expired:
            return IssueLeaf(dir, "leaf",
                             {kLeafSubject, SAN_VALUE, "20200101000000Z", "20210101000000Z"}, files,
                             why);
        case CertKind::NotYetValid:
            // The dates are fixed, so this leaf counts as not yet valid only while the clock is
            // before 2040.
            return IssueLeaf(dir, "leaf",
                             {kLeafSubject, SAN_VALUE, "20400101000000Z", "20410101000000Z"}, files,
                             why);
        case CertKind::WrongName:
            return IssueLeaf(dir, "leaf",
                             {kLeafSubject, "DNS:wrong.example.invalid", Now(), InAYear()}, files,
                             why);
        case CertKind::CommonNameOnly:
            // Without a san the config gets no subjectAltName line, which leaves CN=localhost in
            // the subject as the only name.
            return IssueLeaf(dir, "leaf", {kLeafSubject, nullptr, Now(), InAYear()}, files, why);
        case CertKind::ManyNames:
            return IssueLeaf(dir, "leaf", {kLeafSubject, MANY_NAMES, Now(), InAYear()}, files, why);
    }
    why = "unknown certificate kind";
    return false;
}

namespace {

std::string CertificateDigest(const std::string& certFile, const char* digestOption,
                              std::size_t size)
{
    std::string output;
    if (RunProgram({Openssl(), "x509", "-in", certFile, "-noout", "-fingerprint", digestOption}, "",
                   &output) != 0) {
        return "";
    }
    // "SHA1 Fingerprint=AB:CD:..."
    const auto eq = output.find('=');
    if (eq == std::string::npos)
        return "";
    std::string digest;
    // Each step reads two hex digits and skips the colon: "AB:CD" gives the bytes 0xAB and 0xCD.
    // The result is raw bytes, not hex text, and may contain zero bytes, so compare it as a whole
    // std::string.
    for (std::size_t i = eq + 1; i + 1 < output.size() && digest.size() < size; i += 3) {
        digest.push_back(static_cast<char>(std::stoi(output.substr(i, 2), nullptr, 16)));
    }
    return digest.size() == size ? digest : "";
}

}  // namespace

std::string CertificateSha1(const std::string& certFile)
{
    return CertificateDigest(certFile, "-sha1", 20);
}

std::string CertificateSha256(const std::string& certFile)
{
    return CertificateDigest(certFile, "-sha256", 32);
}

std::string MakeHashedCaFolder(const TempDir& dir, const std::string& caCert, std::string& why)
{
    const std::string folder = dir.MakeDir("trusted");
    if (folder.empty() || dir.Write("trusted/ca.pem", ReadFile(caCert)).empty()) {
        why = "cannot fill the trust folder";
        return "";
    }
    // rehash adds links named after the subject hash, which is how OpenSSL finds a CA in a folder;
    // the copied file alone would not be found.
    return Run({Openssl(), "rehash", folder}, why) ? folder : "";
}

bool WaitForListener(std::uint16_t port, int timeoutMs, Loopback where)
{
    const bool v6 = where == Loopback::IPv6;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%s:%04X",
                  v6 ? "00000000000000000000000001000000" : "0100007F", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        // Reading the socket table instead of connecting means the server does not see a probe as
        // its first client. The table is read at least once, even with a time-out of 0.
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

// Starts s_server on a newly reserved port and waits until it listens there.
TlsServer::Launched TlsServer::Launch(const TlsServerOptions& options, const std::string& fifo)
{
    // Every launch takes a new port, so the port is settled only once Start has succeeded.
    m_port = ReserveFreePort();
    const bool v6 = options.where == Loopback::IPv6;
    // exec replaces the shell with s_server, so m_process watches and stops the server itself.
    // Values stand in single quotes and so must not contain one.
    std::string command =
        "exec '" + Openssl() + "' s_server" + std::string(options.quiet ? " -quiet" : "") +
        (v6 ? " -6 -accept '[::1]:" : " -accept '127.0.0.1:") + std::to_string(m_port) +
        "' -cert '" + m_files.cert + "' -key '" + m_files.key + "'";
    if (!options.sniName.empty()) {
        command += " -servername '" + options.sniName + "' -cert2 '" + m_sniFiles.cert +
                   "' -key2 '" + m_sniFiles.key + "'" +
                   (options.sniFatal ? " -servername_fatal" : "");
    }
    for (const std::string& arg : options.extraArgs)
        command += " '" + arg + "'";
    // The shell's open of the FIFO for reading would block without a writer; the descriptor Start
    // already holds is that writer. Keeping stderr apart leaves only stdout in the "received"
    // file.
    command += " < '" + fifo + "' 2> '" + m_dir.File("stderr.log") + "'";
    PeerCommand peer;
    peer.argv = {"/bin/sh", "-c", command};
    peer.logFile = m_dir.File("received");  // s_server writes what it receives to stdout
    if (!m_process.Start(peer)) {
        m_error = m_process.Error();
        return Launched::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Waiting in slices of 100 ms lets an early exit be noticed soon instead of after the full
        // 20 seconds.
        if (WaitForListener(m_port, 100, options.where))
            return Launched::Listening;
        if (!m_process.Running())
            return Launched::Exited;
        if (std::chrono::steady_clock::now() > deadline) {
            m_error = "s_server did not listen on port " + std::to_string(m_port) + ": " + Log();
            return Launched::Failed;
        }
    }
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
    // On Linux O_RDWR opens a FIFO without waiting for a reader, and holding it keeps the server
    // from seeing end of file on stdin. O_NONBLOCK makes a write to a full FIFO fail instead of
    // hang. Since mkfifo refuses an existing path, Start can succeed only once per object.
    if (::mkfifo(fifo.c_str(), 0600) != 0 ||
        (m_fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        m_error = "cannot make the server's stdin FIFO";
        return false;
    }
    // The temporary strings live until the whole condition is evaluated, so the pointers in the
    // LeafSpec stay good during the call. The name "sni" keeps these files apart from the main
    // certificate's "leaf" files.
    if (!options.sniName.empty() &&
        !IssueLeaf(m_dir, "sni",
                   {("/O=Lab Peers AS/CN=" + options.sniName).c_str(),
                    ("DNS:" + options.sniName).c_str(), Now(), InAYear()},
                   m_sniFiles, m_error)) {
        return false;
    }
    // s_server that exits before it listens (its port taken after it was reserved) is started
    // again on another port; one that runs without listening is a failure.
    for (int attempt = 0;; ++attempt) {
        const Launched launched = Launch(options, fifo);
        if (launched == Launched::Listening)
            break;
        if (launched == Launched::Failed)
            return false;
        // Attempts 0, 1 and 2 make three launches at most.
        if (attempt == 2) {
            m_error = "s_server exited on port " + std::to_string(m_port) + ": " + Log();
            return false;
        }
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
    // The process goes first, since closing the FIFO's last writer would give a running server end
    // of file on stdin. The -1 afterwards makes Say return false and keeps a second Stop from
    // closing a descriptor number that has been reused.
    m_process.Stop();
    if (m_fifoFd >= 0)
        ::close(m_fifoFd);
    m_fifoFd = -1;
}

bool TlsServer::Say(const std::string& text)
{
    // The text goes to s_server's stdin, which it forwards to its client. Without -quiet it takes
    // some letters at the start of input as commands, such as Q to quit. A short write returns
    // false although part of the text is already queued.
    return m_fifoFd >= 0 &&
           ::write(m_fifoFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string TlsServer::Received() const
{
    // This is a snapshot of what has been written so far. Without options.quiet the tool's own
    // status output is in it too.
    return ReadFile(m_dir.File("received"));
}

std::string TlsServer::Log() const
{
    // The shell truncates the file at every launch, so this shows the latest attempt only.
    return ReadFile(m_dir.File("stderr.log"));
}

}  // namespace tavrel::test
