/*
 * Turns layer codes and state numbers into the lines shown to a user. The two code look-ups return
 * string literals, so the caller frees nothing and the pointers stay valid for as long as the
 * library is loaded; the state line is built anew as a std::string on each call.
 */
#include "tavrel/StatusText.h"

#include "proxy/ProxyLayer.h"
#include "ssl/SslDefs.h"

namespace tavrel {

const char* ProxyStatusLine(int code)
{
    switch (code) {
        case PROXY_ERR_NO_CONNECTION:
            return "Proxy error: Can't connect to proxy server.";
        case PROXY_ERR_REQUEST_FAILED:
            return "Proxy error: Proxy request failed, can't connect through proxy server.";
        case PROXY_ERR_AUTH_TYPE_UNKNOWN:
            return "Proxy error: Required authtype reported by proxy server is unknown or not "
                   "supported.";
        case PROXY_ERR_AUTH_FAILED:
            return "Proxy error: Authentication failed";
        case PROXY_ERR_AUTH_REQUIRED:
            return "Proxy error: Proxy requires authentication";
        case PROXY_ERR_CANT_RESOLVE_HOST:
            return "Proxy error: Can't resolve host of proxy server.";
        default:
            return "Proxy error: Unknown proxy error";
    }
}

const char* SslFailureLine(int detail)
{
    switch (detail) {
        case SSLFAIL_OTHER:
            return "Unknown error in SSL layer";
        case SSLFAIL_HANDSHAKE:
            return "Could not establish SSL connection";
        case SSLFAIL_LIBRARY_MISSING:
            return "Failed to load OpenSSL DLLs";
        case SSLFAIL_LIBRARY_INIT:
            return "Failed to initialize SSL";
        case SSLFAIL_CERT_REFUSED:
            return "Could not verify SSL certificate";
        case SSLFAIL_TRUST_UNAVAILABLE:
            return "Could not load the trusted CA certificates";
        default:
            // Unlike an unlisted proxy code, an unlisted detail has no fallback text, so a caller
            // must test for null before building a std::string from the result.
            return nullptr;
    }
}

std::string StateChangeLine(const std::string& layerName, int oldState, int newState)
{
    // The states stay plain numbers: "m_pSslLayer", 1 and 4 give "Layer Status: m_pSslLayer
    // changed state from 1 to 4".
    return "Layer Status: " + layerName + " changed state from " + std::to_string(oldState) +
           " to " + std::to_string(newState);
}

}  // namespace tavrel
