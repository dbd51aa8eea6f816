// Everything tavrel-probe says on standard error: its messages ("tavrel-probe: ..."), the status
// lines of -v, and with --json one JSON object per event instead, each on a line of its own.
// Whatever a peer may have written is escaped on the way out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/Connection.h"

namespace tavrel::probe {

// One JSON object, built field by field in order.
class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view text);
    JsonObject& Add(std::string_view key, const char* text)
    {
        return Add(key, std::string_view(text));
    }
    JsonObject& Add(std::string_view key, long long number);
    JsonObject& Add(std::string_view key, bool value);
    // A number already written as JSON (a time with its decimals).
    JsonObject& AddNumberText(std::string_view key, std::string_view number);
    std::string Text() const { return "{" + m_fields + "}"; }

private:
    void Key(std::string_view key);
    std::string m_fields;
};

const char* LayerName(StatusSource source);

class Reporter {
public:
    Reporter(bool verbose, bool json, std::chrono::steady_clock::time_point start, int fd = 2);

    bool Json() const { return m_json; }
    // A status line of the connection: printed with -v, an event with --json.
    void Status(const StatusEvent& event);
    // An event of the run ("connected", "data", ...): with --json only. Every event carries the
    // stage, the layer, a code and a text; `extra` fields follow them.
    void Event(std::string_view name, Stage stage, std::string_view layer, long long code,
               std::string_view text, const JsonObject* extra = nullptr);
    // A failure that ends the run: "tavrel-probe: <message>", or an "error" event.
    void Failure(std::string_view message, Stage stage, std::string_view layer, long long code,
                 int exitStatus, std::string_view failureName);
    // A message that does not end the run (a warning): "tavrel-probe: <message>", or a "note".
    void Note(std::string_view message, Stage stage);
    // --json: the last event, with the exit status.
    void Exit(int status, Stage stage);

private:
    JsonObject Head(std::chrono::steady_clock::time_point when, std::string_view name, Stage stage,
                    std::string_view layer, long long code, std::string_view text) const;
    void WriteLine(std::string line) const;

    bool m_verbose;
    bool m_json;
    std::chrono::steady_clock::time_point m_start;
    int m_fd;
};

// Writes the whole text to the descriptor (blocking), retrying after interruptions.
bool WriteFully(int fd, std::string_view text);

}  // namespace tavrel::probe
