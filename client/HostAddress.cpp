/*
 * Lets inet_pton decide what an IPv6 literal is, and the bracket handling builds on that answer.
 * Brackets around anything else stay in the text.
 */
#include "client/HostAddress.h"

#include "platform/ws2tcpip.h"

namespace {

bool IsBracketed(const afx::CString& text)
{
    return text.size() >= 2 && text.front() == u'[' && text.back() == u']';
}

}  // namespace

bool IsIPv6Literal(const afx::CString& text)
{
    if (text.isEmpty() || !text.contains(u':'))
        return false;
    const QByteArray bytes = text.toUtf8();
    // A zero byte would end the text early and let what follows it pass unread.
    if (bytes.contains('\0'))
        return false;
    win::IN6_ADDR address{};
    return win::inet_pton(win::AF_INET6, bytes.constData(), &address) == 1;
}

afx::CString UnbracketedHost(const afx::CString& text)
{
    if (IsBracketed(text)) {
        const afx::CString inner = text.mid(1, text.size() - 2);
        if (IsIPv6Literal(inner))
            return inner;
    }
    return text;
}

bool HasStrayBracket(const afx::CString& text)
{
    if (!text.contains(u'[') && !text.contains(u']'))
        return false;
    // An unchanged text means its brackets enclose no literal: "[::1]" becomes "::1" and passes,
    // "[::1" stays the same and is stray.
    return UnbracketedHost(text) == text;
}

afx::CString HostPortText(const afx::CString& host, std::uint16_t port)
{
    // Typed brackets come off first, so "::1" and "[::1]" give the same result.
    const afx::CString bare = UnbracketedHost(host);
    if (IsIPv6Literal(bare))
        return QStringLiteral("[%1]:%2").arg(bare).arg(port);
    return QStringLiteral("%1:%2").arg(bare).arg(port);
}
