/*
 * Turns the events of a run into lines on one descriptor, as plain text or as JSON depending on
 * m_json. Head builds the fields that JSON lines share, JsonObject collects them in a string, and
 * WriteLine ends the line and passes it to WriteFully. In JSON mode Failure, Note and Exit all go
 * through Event; in text mode Event writes nothing, while Failure and Note print their own line.
 */
#include "cli/Reporter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/TextEscape.h"

namespace tavrel::probe {

void JsonObject::Key(std::string_view key)
{
    // m_fields holds the inside of the object without its braces, so a comma is due only when a
    // field is already there. Keys are not compared: adding one twice writes it twice.
    if (!m_fields.empty())
        m_fields += ',';
    m_fields += JsonString(key);
    m_fields += ':';
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text)
{
    Key(key);
    m_fields += JsonString(text);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, long long number)
{
    Key(key);
    m_fields += std::to_string(number);
    return *this;
}

// A string literal converts to bool in preference to string_view, so the const char* overload in
// the class is what keeps literals from landing here.
JsonObject& JsonObject::Add(std::string_view key, bool value)
{
    Key(key);
    m_fields += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::AddNumberText(std::string_view key, std::string_view number)
{
    // The text goes in without quotes or any check, so it must already be a valid JSON number.
    Key(key);
    m_fields += number;
    return *this;
}

const char* LayerName(StatusSource source)
{
    switch (source) {
        case StatusSource::Proxy:
            return "proxy";
        case StatusSource::Tls:
            return "tls";
        case StatusSource::Connection:
            break;
    }
    return "connection";
}

bool WriteFully(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, otherwise the loop could spin without progress.
        if (wrote <= 0)
            return false;
        // A write may take only part of the text; the next round goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

Reporter::Reporter(bool verbose, bool json, std::chrono::steady_clock::time_point start, int fd)
    : m_verbose(verbose), m_json(json), m_start(start), m_fd(fd)
{
}

JsonObject Reporter::Head(std::chrono::steady_clock::time_point when, std::string_view name,
                          Stage stage, std::string_view layer, long long code,
                          std::string_view text) const
{
    const double seconds = std::chrono::duration<double>(when - m_start).count();
    char time[32];
    // An event stamped before m_start shows as 0.000000 instead of a negative time; 1.5 seconds
    // becomes 1.500000.
    std::snprintf(time, sizeof time, "%.6f", seconds < 0 ? 0.0 : seconds);
    JsonObject object;
    object.AddNumberText("time", time)
        .Add("event", name)
        .Add("stage", StageName(stage))
        .Add("layer", layer)
        .Add("code", code)
        .Add("text", text);
    return object;
}

// One write per line, so lines of one run never interleave with each other.
void Reporter::WriteLine(std::string line) const
{
    line += '\n';
    WriteFully(m_fd, line);
}

void Reporter::Status(const StatusEvent& event)
{
    if (m_json) {
        // Carries the time stored in the event, whereas Event stamps the moment of its call.
        JsonObject object = Head(event.time, "status", event.stage, LayerName(event.source),
                                 event.code, event.text);
        WriteLine(object.Text());
    } else if (m_verbose) {
        WriteLine(TerminalText(event.text));
    }
}

void Reporter::Event(std::string_view name, Stage stage, std::string_view layer, long long code,
                     std::string_view text, const JsonObject* extra)
{
    if (!m_json)
        return;
    std::string line =
        Head(std::chrono::steady_clock::now(), name, stage, layer, code, text).Text();
    // Joins two objects by dropping the closing brace of one and the opening brace of the other:
    // {"a":1} and {"b":2} give {"a":1,"b":2}. An empty extra is skipped, as it would leave a comma
    // before the brace.
    if (extra && extra->Text() != "{}") {
        line.pop_back();
        line += "," + extra->Text().substr(1);
    }
    WriteLine(std::move(line));
}

void Reporter::Failure(std::string_view message, Stage stage, std::string_view layer,
                       long long code, int exitStatus, std::string_view failureName)
{
    if (!m_json) {
        WriteLine("tavrel-probe: " + TerminalText(message));
        return;
    }
    JsonObject extra;
    // The cast is needed: an int converts equally well to long long and to bool, so the call would
    // be ambiguous.
    extra.Add("failure", failureName).Add("exit", static_cast<long long>(exitStatus));
    Event("error", stage, layer, code, message, &extra);
}

void Reporter::Note(std::string_view message, Stage stage)
{
    if (m_json)
        Event("note", stage, "connection", 0, message);
    else
        WriteLine("tavrel-probe: " + TerminalText(message));
}

void Reporter::Exit(int status, Stage stage)
{
    Event("exit", stage, "connection", status, "");
}

}  // namespace tavrel::probe
