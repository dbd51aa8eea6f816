// HTTPS through a SOCKS5 proxy with the plain C++ entry: one GET, the reply until the server
// closes.  socks5_tls socks5h://user:secret@127.0.0.1:1080 example.test 443 [SHA1]
// A certificate that cannot be verified is accepted only when its SHA-1 fingerprint is given.
#include <tavrel/Connection.h>
#include <tavrel/RunLoop.h>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    tavrel::Chain chain;
    std::string why = "usage: socks5_tls PROXY-URL HOST PORT [SHA1]";
    if (argc < 4 || !tavrel::ParseProxyUrl(argv[1], chain.proxy, &why))
        return std::cerr << why << "\n", 2;
    chain.host = argv[2];
    chain.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    chain.tls.enabled = true;
    const std::string pinned = argc > 4 ? argv[4] : "";

    tavrel::RunLoop loop;
    tavrel::Connection connection;
    int status = 0;
    connection.onCertificate = [&](const tavrel::CertificateInfo& c, tavrel::CertificateAnswer a) {
        std::cerr << c.subject << ": " << c.reason << ", SHA-1 " << c.sha1 << "\n";
        c.sha1 == pinned ? a.Accept() : a.Reject();
    };
    connection.onConnected = [&] {
        connection.Send("GET / HTTP/1.0\r\nHost: " + chain.host + "\r\n\r\n");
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
