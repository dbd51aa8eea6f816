// A strict JSON reader for the tests of --json: one value per text, RFC 8259 grammar, UTF-8
// checked, no extensions. Small on purpose: the project takes no JSON library for this.
//
//     const std::optional<Json> event = ParseJson(line);
//     ASSERT_TRUE(event && event->IsObject());
//     EXPECT_EQ(event->Text("stage"), "connecting");
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test {

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;  // UTF-8
    std::vector<Json> array;
    std::map<std::string, Json> object;
    std::vector<std::string> keys;  // the object's keys in the order they came

    bool IsObject() const { return kind == Kind::Object; }
    bool Has(const std::string& key) const { return object.count(key) != 0; }
    // The member's string, or "" when it is missing or not a string.
    std::string Text(const std::string& key) const;
    // The member's number, or -1 when it is missing or not a number.
    double Number(const std::string& key) const;
};

// The value, or nullopt (with the reason in *why) when the text is not exactly one JSON value.
std::optional<Json> ParseJson(std::string_view text, std::string* why = nullptr);

}  // namespace tavrel::test
