// The client settings' checks and the reading of a server name.
#include "ssl/SslSettings.h"

#include "platform/ws2tcpip.h"
#include "ssl/ServerName.h"

namespace tavrel {

namespace {

// The longest name DNS carries in text, without the trailing dot.
constexpr std::size_t MAX_HOST_NAME = 253;

bool Refuse(std::string* why, const char* reason)
{
    if (why != nullptr)
        *why = reason;
    return false;
}

bool IsAddress(int family, const std::string& text)
{
    unsigned char address[16];
    return win::inet_pton(family, text.c_str(), address) == 1;
}

}  // namespace

bool ReadServerName(const std::string& name, ServerName& out, std::string* why)
{
    out = {};
    if (name.empty())
        return true;
    // Every byte is checked before the name reaches OpenSSL, which reads it as a C string: a
    // zero byte would have it check a shorter name than the one given.
    for (const char c : name) {
        if (c <= ' ' || c > '~')
            return Refuse(why, "the server name holds a space or a character outside ASCII");
    }
    std::string text = name;
    if (text.front() == '[' || text.back() == ']') {
        const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
        text = bracketed ? text.substr(1, text.size() - 2) : "";
        if (!bracketed || !IsAddress(win::AF_INET6, text))
            return Refuse(why, "the server name in brackets is no IPv6 address");
        out.text = text;
        out.isAddress = true;
        return true;
    }
    if (text.find(':') != std::string::npos) {
        if (!IsAddress(win::AF_INET6, text))
            return Refuse(why, "the server name holds a ':' and is no IPv6 address");
        out.text = text;
        out.isAddress = true;
        return true;
    }
    if (text.back() == '.')
        text.pop_back();
    if (text.empty())
        return Refuse(why, "the server name is empty");
    if (text.size() > MAX_HOST_NAME)
        return Refuse(why, "the server name is longer than 253 characters");
    out.text = text;
    out.isAddress = IsAddress(win::AF_INET, text);
    return true;
}

std::string CheckSslClientSettings(const SslClientSettings& settings)
{
    std::string why;
    ServerName name;
    if (!ReadServerName(settings.serverName, name, &why))
        return why;
    if ((settings.trust == SslTrust::File || settings.trust == SslTrust::Directory) &&
        settings.trustPath.empty()) {
        return "a trust file or folder needs its path";
    }
    if (settings.trust != SslTrust::None && settings.trust != SslTrust::System &&
        settings.trust != SslTrust::File && settings.trust != SslTrust::Directory) {
        return "unknown trust setting";
    }
    return "";
}

}  // namespace tavrel
