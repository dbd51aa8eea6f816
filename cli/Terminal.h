// Questions to the user on the controlling terminal (/dev/tty), never on standard input or
// output, which may carry the connection's data. Answers are read through the run loop, so the
// connection and the time limits go on while the user thinks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tavrel/RunLoop.h"

namespace tavrel::probe {

enum class Answer { Yes, No, Always };

class TerminalQuestion {
public:
    TerminalQuestion() = default;
    ~TerminalQuestion();
    TerminalQuestion(const TerminalQuestion&) = delete;
    TerminalQuestion& operator=(const TerminalQuestion&) = delete;

    // Opens the controlling terminal: false when the process has none.
    bool Open();
    // Writes the question (already made safe to show) and reads a line: "yes"/"y", "no"/"n" and,
    // when offered, "always"/"a", in any case. Anything else is asked again, three times at
    // most; the end of the terminal's input means no. `done` is called once, from the loop.
    void Ask(RunLoop& loop, const std::string& question, bool offerAlways,
             std::function<void(Answer)> done);
    // Stops asking (the run ends meanwhile): `done` is not called.
    void Cancel();

    // Reads a password with echo off, before the run starts (blocking); nullopt without a
    // terminal or when the input ends.
    std::optional<std::string> AskPassword(const std::string& prompt);

private:
    void OnReadable();
    void Prompt();
    void Finish(Answer answer);

    int m_fd = -1;
    RunLoop* m_loop = nullptr;
    bool m_offerAlways = false;
    int m_attempts = 0;
    std::string m_line;
    std::function<void(Answer)> m_done;
};

}  // namespace tavrel::probe
