// Pieces of the connect-timeout tests: a client with a proxy and a TLS layer to attach, the
// scripted proxy conversations up to the tunnel (the reply whole or dripped a byte every
// 200 ms), a dripped TLS record, and the names the resolver hook knows.
#pragma once

#include <string>
#include <vector>

#include "proxy/ProxyLayer.h"
#include "ssl/SslLayer.h"
#include "tests/common/ScriptedPeer.h"
#include "tests/socket/SocketTestSupport.h"

namespace tavrel::test {

// The socket with its layers as members; every certificate is accepted at once.
class TimedChain : public RecordingSocket {
public:
    explicit TimedChain(EventLog* log) : RecordingSocket(log) { notifyAnswer = CERT_REPLY_ACCEPT; }
    ~TimedChain() override { Close(); }

    // TLS on top when asked, the proxy below when its type is not PROXY_NONE; then Create and
    // the TLS session.
    bool Build(int proxyType, const std::string& proxyHost, unsigned int proxyPort, bool tls);

    CProxyLayer proxy;
    CSslLayer ssl;
};

// The destination each proxy type is asked for: 10.1.2.3:8080, a name for SOCKS4A.
std::string ProxyDestination(int proxyType);
// The proxy's side up to the open tunnel (nothing for PROXY_NONE); with drip, the last reply
// comes a byte every 200 ms.
std::vector<ScriptedPeer::Step> GrantScript(int proxyType, bool drip);
// A TLS record header and its body, a byte every 200 ms: the handshake waits for all of it.
ScriptedPeer::Step DripTlsRecord();
// slow.test resolves after a second, two.test to 127.0.0.2 then 127.0.0.1, nothing else.
win::AddressResolverHook TimeoutNames();

}  // namespace tavrel::test
