/*
 * Supplies both ends of a timed connection attempt: the client's layer stack and the peer's
 * scripted replies. Build assembles the client, while GrantScript plays the proxy's side until the
 * tunnel is open. ProxyDestination and GrantScript must agree, since the scripts expect that exact
 * destination on port 8080.
 */
#include "tests/socket/ConnectTimeoutSupport.h"

#include <chrono>
#include <thread>

namespace tavrel::test {

namespace {

using P = ScriptedPeer;

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

bool TimedChain::Build(int proxyType, const std::string& proxyHost, unsigned int proxyPort,
                       bool tls)
{
    // TLS is attached before the proxy so that the proxy ends up beneath it and the handshake runs
    // through the tunnel.
    if (tls && !AttachLayer(&ssl))
        return false;
    if (proxyType != PROXY_NONE) {
        proxy.ConfigureProxy(proxyType, proxyHost.c_str(), static_cast<int>(proxyPort));
        if (!AttachLayer(&proxy))
            return false;
    }
    return Create() && (!tls || ssl.StartClientSession());
}

std::string ProxyDestination(int proxyType)
{
    return proxyType == PROXY_SOCKS4A ? "far.test" : "10.1.2.3";
}

std::vector<P::Step> GrantScript(int proxyType, bool drip)
{
    // Applies to every reply, so a dripped SOCKS5 script spreads both, 2 + 10 bytes, over about
    // 2.4 s.
    const auto reply = [drip](std::string bytes) {
        return drip ? P::SendEvery(std::move(bytes), 1, 200) : P::Send(std::move(bytes));
    };
    const std::string s4ok = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
    switch (proxyType) {
        case PROXY_SOCKS4:
            // The port goes high byte first: 0x1F * 256 + 0x90 = 8080.
            return {P::Expect(Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0})), reply(s4ok)};
        case PROXY_SOCKS4A:
            return {P::Expect(Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + "far.test" + Bytes({0})),
                    reply(s4ok)};
        case PROXY_SOCKS5:
            return {P::Expect(Bytes({5, 1, 0})), reply(Bytes({5, 0})),
                    P::Expect(Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90})),
                    reply(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}))};
        case PROXY_HTTP11:
            return {P::Expect("CONNECT 10.1.2.3:8080 HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n\r\n"),
                    reply("HTTP/1.1 200 Connection established\r\n\r\n")};
        default:
            return {};
    }
}

P::Step DripTlsRecord()
{
    // A handshake record of 64 bytes: 69 bytes at 200 ms each.
    return P::SendEvery(Bytes({0x16, 0x03, 0x03, 0x00, 0x40}) + std::string(64, 'x'), 1, 200);
}

win::AddressResolverHook TimeoutNames()
{
    return [](const std::string& name, std::vector<std::string>& out) {
        if (name == "slow.test") {
            // Outlasts the tests' 400 ms timeout, so the deadline passes before the address is
            // known.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            out = {"127.0.0.1"};
            return 0;
        }
        if (name == "two.test") {
            out = {"127.0.0.2", "127.0.0.1"};
            return 0;
        }
        return win::WSAHOST_NOT_FOUND;
    };
}

}  // namespace tavrel::test
