// Direct TLS with the plain C++ entry: sends one line once the session is up, prints the
// status lines on standard error and what the server sends on standard output.
//     tls_client HOST PORT LINE [SHA1]
// A certificate that cannot be verified is asked about: accepted when its SHA-1 fingerprint is
// the one given, else refused. The answer is given later, from the loop, as a program that asks
// a person would.
#include <tavrel/Connection.h>
#include <tavrel/RunLoop.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: tls_client HOST PORT LINE [SHA1]\n";
        return 2;
    }
    tavrel::Chain chain;
    chain.host = argv[1];
    chain.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    chain.tls.enabled = true;
    chain.connectTimeout = std::chrono::seconds(10);
    const std::string line = std::string(argv[3]) + "\n";
    const std::string trusted = argc > 4 ? argv[4] : "";

    tavrel::RunLoop loop;
    tavrel::Connection connection;
    int status = 0;
    connection.onStatus = [](const tavrel::StatusEvent& e) { std::cerr << e.text << "\n"; };
    connection.onCertificate = [&](const tavrel::CertificateInfo& cert,
                                   tavrel::CertificateAnswer answer) {
        std::cerr << "certificate " << cert.subject << " (" << cert.reason << ")\n";
        loop.Post([answer, ok = cert.sha1 == trusted] { ok ? answer.Accept() : answer.Reject(); });
    };
    connection.onConnected = [&] { connection.Send(line); };
    connection.onData = [](std::string_view data) { std::cout << data << std::flush; };
    connection.onClosed = [&](std::error_code) { loop.Stop(); };
    connection.onError = [&](const tavrel::Error& error) {
        std::cerr << "tls_client: " << error.message << "\n";
        status = 1;
        loop.Stop();
    };
    connection.Open(chain);
    loop.Run();
    return status;
}
