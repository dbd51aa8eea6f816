// What a session does with its server name: the text OpenSSL is given, and whether it is an
// address (checked against the certificate's IP entries, never sent as SNI) or a host name.
#pragma once

#include <string>

namespace tavrel {

struct ServerName {
    std::string text;  // without a trailing dot, an IPv6 address without its brackets
    bool isAddress = false;
};

// False with the reason in *why for a name no session can use (see CheckSslClientSettings). An
// empty name is usable: it names nothing.
bool ReadServerName(const std::string& name, ServerName& out, std::string* why);

}  // namespace tavrel
