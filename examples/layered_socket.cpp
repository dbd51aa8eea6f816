// The library's own classes used directly: a CLayeredSocket with a CProxyLayer, driven by the
// thread's message loop. Prints the first block the server sends, as the desktop client does.
//     layered_socket HOST PORT [SOCKS5-HOST SOCKS5-PORT]
#include <tavrel/proxy/ProxyLayer.h>
#include <tavrel/socket/LayeredSocket.h>

#include <cstdlib>
#include <iostream>

class FirstBlockSocket : public tavrel::CLayeredSocket {
public:
    int status = 1;

    void OnConnect(int error) override
    {
        if (error != 0)
            Finish("could not connect, error " + std::to_string(error));
    }
    void OnReceive(int error) override
    {
        char buffer[4096];
        const int n = error ? -1 : Receive(buffer, sizeof buffer);
        if (n < 0 && GetLastSocketError() == win::WSAEWOULDBLOCK)
            return;  // nothing decrypted or tunnelled yet
        if (n > 0) {
            std::cout.write(buffer, n).flush();
            status = 0;
        }
        Finish(n > 0 ? "" : "connection closed");
    }
    int OnLayerNotification(tavrel::CSocketLayer*, int kind, int code, std::intptr_t) override
    {
        if (kind == tavrel::NOTIFY_LAYER_STATUS)
            std::cerr << "proxy status " << code << "\n";
        return 1;
    }

private:
    void Finish(const std::string& why)
    {
        if (!why.empty())
            std::cerr << "layered_socket: " << why << "\n";
        Close();
        win::PostQuitMessage(0);
    }
};

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        std::cerr << "usage: layered_socket HOST PORT [SOCKS5-HOST SOCKS5-PORT]\n";
        return 2;
    }
    tavrel::CProxyLayer proxy;  // outlives the socket, whose destructor closes the chain
    FirstBlockSocket socket;
    if (argc == 5) {
        proxy.ConfigureProxy(tavrel::PROXY_SOCKS5, argv[3], std::atoi(argv[4]));
        socket.AttachLayer(&proxy);
    }
    if (!socket.Create() || (!socket.Connect(argv[1], static_cast<unsigned>(std::atoi(argv[2]))) &&
                             socket.GetLastSocketError() != win::WSAEWOULDBLOCK)) {
        std::cerr << "layered_socket: cannot start, error " << socket.GetLastSocketError() << "\n";
        return 1;
    }
    win::MSG msg;
    while (win::GetMessageA(&msg, nullptr, 0, 0))
        win::DispatchMessageA(&msg);
    return socket.status;
}
