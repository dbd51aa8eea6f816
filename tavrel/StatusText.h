// The status lines of a connection, worded as the desktop client's status box has them, so that
// every program on the library tells the same story in the same words.
#pragma once

#include <string>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

inline constexpr const char* kLineConnecting = "Connecting, please wait...";
inline constexpr const char* kLineCantConnectProxy = "Error: Can't connect to proxy server.";
inline constexpr const char* kLineCantConnectServer = "Error: Can't connect to server.";
inline constexpr const char* kLineConnected = "Status: Connected to server.";
inline constexpr const char* kLineCouldNotConnect = "Error: Could not connect to server.";
inline constexpr const char* kLineTimedOut = "Error: Connection timed out.";
inline constexpr const char* kLineConnectionClosed = "Error: Connection has been closed.";
inline constexpr const char* kLineServerReply = "Server reply:";
inline constexpr const char* kLineSslEstablished = "SSL connection established";

// A proxy layer status code (PROXY_ERR_...) as its line; any other code gives
// "Proxy error: Unknown proxy error".
const char* ProxyStatusLine(int code);

// An SSL_NOTIFY_FAILURE detail (SSLFAIL_...) as its line; null for a detail that has none.
const char* SslFailureLine(int detail);

// "Layer Status: <layerName> changed state from <old> to <new>".
std::string StateChangeLine(const std::string& layerName, int oldState, int newState);

// The names the state-change lines give the two layers of a chain.
inline constexpr const char* kProxyLayerName = "m_pProxyLayer";
inline constexpr const char* kSslLayerName = "m_pSslLayer";

}  // namespace tavrel
#pragma GCC visibility pop
