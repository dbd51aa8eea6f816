/*
 * Parses one JSON text by recursive descent over a borrowed string_view. Document asks Value for
 * the outermost value; Value picks the reader by the first character, and Array and Object call
 * Value again for what they hold. These methods share the position m_at, which only moves forward,
 * and the first error message, so a failure deep inside comes out unchanged through the callers. A
 * Reader serves for one text.
 */
#include "tests/cli/JsonLine.h"

#include <cstdlib>

#include "cli/TextEscape.h"

namespace tavrel::test {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // The offset reported is where reading stopped. For "1 2" the value ends at 1, Space moves on
    // to 2, and the error reads "text after the value at offset 2".
    std::optional<Json> Document(std::string* why)
    {
        std::optional<Json> value = Value(0);
        Space();
        if (value && m_at != m_text.size())
            value = Error("text after the value");
        if (!value && why)
            *why = m_error + " at offset " + std::to_string(m_at);
        return value;
    }

private:
    std::optional<Json> Error(const char* what)
    {
        // The first message wins, as it is the most exact: a bad escape in a key is recorded by
        // String, and Object's later "expected a key" is dropped.
        if (m_error.empty())
            m_error = what;
        return std::nullopt;
    }

    void Space()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                        m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    bool Take(std::string_view word)
    {
        // At the end of the text substr gives an empty view, so the match simply fails; m_at must
        // not go beyond the size, where substr throws.
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    std::optional<Json> Value(int depth)
    {
        // Bounds the recursion. The outermost value has depth 0, so 33 arrays inside one another
        // pass and a 34th is refused.
        if (depth > 32)
            return Error("nested too deep");
        Space();
        if (m_at >= m_text.size())
            return Error("no value");
        Json value;
        const char c = m_text[m_at];
        if (c == '{')
            return Object(depth);
        if (c == '[')
            return Array(depth);
        if (c == '"') {
            value.kind = Json::Kind::String;
            return String(value.string) ? std::optional<Json>(value) : std::nullopt;
        }
        // The word's end is not checked here: of "truex" the x is left over, and the caller
        // rejects it.
        if (Take("true") || Take("false")) {
            value.kind = Json::Kind::Bool;
            // Take has already moved past the word, so the four characters before m_at tell the
            // two apart: "true" or "alse".
            value.boolean = m_text[m_at - 1] == 'e' && m_text.substr(m_at - 4, 4) == "true";
            return value;
        }
        if (Take("null"))
            return value;
        return Number();
    }

    std::optional<Json> Number()
    {
        const std::size_t start = m_at;
        const auto digits = [&] {
            const std::size_t from = m_at;
            while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
                ++m_at;
            return m_at - from;
        };
        Take("-");
        // A leading zero stands alone: of "012" only the 0 is taken, and the 12 is left for the
        // caller to refuse.
        if (Take("0")) {
        } else if (digits() == 0) {
            return Error("not a value");
        }
        if (Take(".") && digits() == 0)
            return Error("no digits after the point");
        if (Take("e") || Take("E")) {
            if (!Take("+"))
                Take("-");
            if (digits() == 0)
                return Error("no digits in the exponent");
        }
        Json value;
        value.kind = Json::Kind::Number;
        // The copy gives strtod the terminating NUL a view lacks. The grammar was checked above,
        // so forms strtod would also take, such as hex or "inf", do not get here.
        value.number =
            std::strtod(std::string(m_text.substr(start, m_at - start)).c_str(), nullptr);
        return value;
    }

    bool Hex4(unsigned& out)
    {
        if (m_text.size() - m_at < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (v < 0)
                return false;
            out = out * 16 + static_cast<unsigned>(v);
        }
        return true;
    }

    // Picks the length by the size of the code point: 0xE9 needs two bytes, 0xC0 | 3 = 0xC3 and
    // 0x80 | 0x29 = 0xA9.
    static void AppendUtf8(std::string& out, char32_t c)
    {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    bool Escape(std::string& out)
    {
        // The caller has stepped over the backslash and made sure that a character follows.
        const char c = m_text[m_at++];
        // The two strings run in parallel: 'n' is at index 5 in the first, and the newline it
        // means is at index 5 in the second.
        const std::string_view simple = "\"\\/bfnrt";
        const std::string_view meant = "\"\\/\b\f\n\r\t";
        if (const std::size_t i = simple.find(c); i != std::string_view::npos) {
            out += meant[i];
            return true;
        }
        unsigned unit = 0;
        if (c != 'u' || !Hex4(unit))
            return false;
        char32_t code = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {  // a surrogate pair
            unsigned low = 0;
            if (!Take("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. A half without its partner is refused, since it is no character by itself.
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        AppendUtf8(out, code);
        return true;
    }

    bool String(std::string& out)
    {
        ++m_at;  // the opening quote
        while (m_at < m_text.size()) {
            const auto byte = static_cast<unsigned char>(m_text[m_at]);
            if (byte == '"') {
                ++m_at;
                return true;
            }
            if (byte < 0x20)
                return Error("a raw control character in a string"), false;
            if (byte == '\\') {
                ++m_at;
                if (m_at >= m_text.size() || !Escape(out))
                    return Error("a bad escape"), false;
                continue;
            }
            char32_t c = 0;
            const std::size_t length = probe::DecodeUtf8(m_text, m_at, c);
            if (length == 0)
                return Error("invalid UTF-8"), false;
            // The bytes are copied as they came once the sequence has been checked; the decoded c
            // is not needed.
            out.append(m_text.substr(m_at, length));
            m_at += length;
        }
        return Error("an unterminated string"), false;
    }

    std::optional<Json> Array(int depth)
    {
        ++m_at;
        Json value;
        value.kind = Json::Kind::Array;
        Space();
        // The closing bracket may follow the opening one only here. After a comma Value must find
        // an item, so "[1,]" fails with "not a value".
        if (Take("]"))
            return value;
        for (;;) {
            std::optional<Json> item = Value(depth + 1);
            if (!item)
                return std::nullopt;
            value.array.push_back(std::move(*item));
            Space();
            if (Take("]"))
                return value;
            if (!Take(","))
                return Error("expected , or ]");
        }
    }

    std::optional<Json> Object(int depth)
    {
        ++m_at;
        Json value;
        value.kind = Json::Kind::Object;
        Space();
        if (Take("}"))
            return value;
        for (;;) {
            Space();
            std::string key;
            if (m_at >= m_text.size() || m_text[m_at] != '"' || !String(key))
                return Error("expected a key");
            Space();
            if (!Take(":"))
                return Error("expected :");
            std::optional<Json> member = Value(depth + 1);
            if (!member)
                return std::nullopt;
            // Tested after the member's value was read, so the offset reported lies behind the
            // second value.
            if (value.object.count(key))
                return Error("a key twice");
            value.keys.push_back(key);
            value.object.emplace(key, std::move(*member));
            Space();
            if (Take("}"))
                return value;
            if (!Take(","))
                return Error("expected , or }");
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::string m_error;
};

}  // namespace

std::string Json::Text(const std::string& key) const
{
    const auto it = object.find(key);
    return it != object.end() && it->second.kind == Kind::String ? it->second.string : "";
}

double Json::Number(const std::string& key) const
{
    const auto it = object.find(key);
    return it != object.end() && it->second.kind == Kind::Number ? it->second.number : -1;
}

std::optional<Json> ParseJson(std::string_view text, std::string* why)
{
    // The result owns its strings, so it may outlive both the Reader and the text.
    return Reader(text).Document(why);
}

}  // namespace tavrel::test
