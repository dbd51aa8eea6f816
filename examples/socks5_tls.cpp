// SOCKS5 + TLS with the plain C++ entry: prints what the server sends until it closes.
//     socks5_tls socks5://user:secret@127.0.0.1:1080 example.test 443 [SHA1]
// A certificate that cannot be verified is accepted only when its SHA-1 fingerprint is given.
#include <tavrel/Connection.h>
#include <tavrel/RunLoop.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc < 4)
        return std::cerr << "usage: socks5_tls PROXY-URL HOST PORT [SHA1]\n", 2;
    tavrel::Chain chain;
    std::string why;
    if (!tavrel::ParseProxyUrl(argv[1], chain.proxy, &why))
        return std::cerr << "socks5_tls: " << why << "\n", 2;
    chain.host = argv[2];
    chain.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    chain.tls.enabled = true;
    const std::string pinned = argc > 4 ? argv[4] : "";

    tavrel::RunLoop loop;
    tavrel::Connection connection;
    int status = 0;
    connection.onCertificate = [&](const tavrel::CertificateInfo& cert,
                                   tavrel::CertificateAnswer a) {
        std::cerr << cert.subject << ": " << cert.reason << "\nSHA-1 " << cert.sha1 << "\n";
        cert.sha1 == pinned ? a.Accept() : a.Reject();
    };
    connection.onData = [](std::string_view data) { std::cout << data << std::flush; };
    connection.onClosed = [&](std::error_code) { loop.Stop(); };
    connection.onError = [&](const tavrel::Error& error) {
        std::cerr << "socks5_tls: " << error.message << "\n";
        status = 1;
        loop.Stop();
    };
    connection.Open(chain);
    loop.Run();
    return status;
}
