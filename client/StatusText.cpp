/*
 * Turns raw bytes into text in two steps. TextFromBytes and TextFromField differ in where they end
 * the input and share DecodeBytes; VisiblePeerText then replaces characters that could disturb the
 * display. The decoders escape nothing themselves, so text from a peer needs both steps.
 */
#include "client/StatusText.h"

#include <QByteArrayView>
#include <QStringDecoder>

namespace {

afx::CString DecodeBytes(const char* bytes, std::size_t length)
{
    const QByteArrayView view(bytes, static_cast<qsizetype>(length));
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call. The error flag is meaningful only after the conversion into text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    afx::CString text = decoder(view);
    if (decoder.hasError())
        return QString::fromLatin1(view);
    return text;
}

bool IsBidiControl(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Characters that move, break or reorder what follows them on screen.
bool NeedsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || IsBidiControl(c);
}

void AppendEscape(afx::CString& out, char16_t c)
{
    if (c <= 0xFF) {
        out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(c), 2, 16, QLatin1Char('0'));
    } else {
        out += QStringLiteral("\\u%1").arg(static_cast<unsigned>(c), 4, 16, QLatin1Char('0'));
    }
}

}  // namespace

afx::CString TextFromBytes(const char* bytes, std::size_t maxLength)
{
    if (!bytes)
        return afx::CString();
    std::size_t length = 0;
    while (length < maxLength && bytes[length] != '\0')
        ++length;
    return DecodeBytes(bytes, length);
}

afx::CString TextFromField(const char* field, std::size_t capacity)
{
    if (!field)
        return afx::CString();
    std::size_t length = capacity;
    // Cuts the padding from the end: "ab\0c\0\0" with capacity 6 gives length 4, and the inner
    // zero stays.
    while (length > 0 && field[length - 1] == '\0')
        --length;
    return DecodeBytes(field, length);
}

afx::CString VisiblePeerText(const afx::CString& text, bool keepLineBreaks)
{
    afx::CString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (keepLineBreaks && c == u'\n') {
            out += QLatin1Char('\n');
        } else if (keepLineBreaks && c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            out += QStringLiteral("\r\n");
            // Skips the LF already written as part of the pair.
            ++i;
        } else if (NeedsEscape(c)) {
            AppendEscape(out, c);
        } else {
            out += text[i];
        }
    }
    return out;
}
