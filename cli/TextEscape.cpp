/*
 * Rewrites text for a terminal or a JSON string by walking it one UTF-8 character at a time.
 * DecodeUtf8 is the shared step: a length of 0 marks a bad byte, which both callers replace singly
 * before trying again at the next one, so each round advances. The two differ in which valid
 * characters they escape. HostAndPort stands apart and escapes nothing.
 */
#include "cli/TextEscape.h"

#include <cstdio>

namespace tavrel::probe {

namespace {

bool IsBidiControl(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool MovesTheCursor(char32_t c)
{
    // The first range includes tab and newline, so a message shown this way cannot break its line.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || IsBidiControl(c);
}

void AppendHex(std::string& out, const char* format, unsigned value)
{
    char text[12];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace

// The caller must keep at below text.size(), as the lead byte is read unchecked. codePoint is set
// only on success.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest code point that needs this many bytes; anything below it is an overlong form.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which reads the following bytes without checking the end.
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // C0 AF, for example, decodes to 0x2F, below the minimum 0x80, and is refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    codePoint = value;
    return length;
}

std::string TerminalText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(text, i, c);
        if (length == 0) {
            AppendHex(out, "\\x%02x", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (c == '\\')
            out += "\\\\";
        else if (MovesTheCursor(c))
            AppendHex(out, c <= 0xFF ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(text, i, c);
        if (length == 0) {
            // One replacement per bad byte, so three in a row give three.
            out += "\\ufffd";
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029)
                    AppendHex(out, "\\u%04x", static_cast<unsigned>(c));
                else
                    out.append(text.substr(i, length));
        }
        i += length;
    }
    return out + "\"";
}

std::string HostAndPort(std::string_view host, unsigned port)
{
    // Brackets are added only when missing: "::1" and "[::1]" both come out as "[::1]".
    const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
    std::string text = bracket ? "[" + std::string(host) + "]" : std::string(host);
    return text + " port " + std::to_string(port);
}

}  // namespace tavrel::probe
