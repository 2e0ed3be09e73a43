// The console prompt that reads one credential and stores it.
//
// Used by the set-up wizard (--login) and the browser-assisted login
// (--login-alternative). Runs on the main routine before any task exists, so a
// blocking console read holds up nothing else.
//
// Secrets: the typed value goes only to the secret store; it is never logged and
// never echoed back (when the input is a terminal, echo is off while it is typed).
#pragma once

#include <cstdio>
#include <string_view>

namespace quorvane::platform {
class SecretStore;
}

namespace quorvane::core {

// The three console streams a console command talks through. The program passes
// its own standard streams; tests pass pipes, a pty or memory files. The streams
// stay owned by the caller and must stay open while the command runs.
struct ConsoleIo {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// Asks for the credential `key` on the console and stores it under that key.
//   1. Prints "Wprowadź {label} (naciśnij Enter, aby pominąć): " and flushes.
//   2. Reads one line. When `io.in` is a terminal, echo is off while the line is
//      typed and a line end is printed afterwards. End of input, and a read that
//      fails (standard input closed), read as an empty line; a line that is not
//      valid UTF-8 ends the prompt silently (the line is consumed, nothing is
//      stored).
//   3. Trims Unicode white space (which also removes "\n" and "\r\n").
//   4. Blank: "  -> Pominięto {key}" and an empty line; an existing entry stays.
//   5. Otherwise stores the trimmed text: "  -> Zapisano pomyślnie {key}" and an
//      empty line, or "  -> Błąd zapisu {key}" on the error stream (the store's
//      own text is not shown).
// Never fails.
void prompt_credential(std::string_view key, std::string_view label,
                       platform::SecretStore& store, const ConsoleIo& io = {});

}  // namespace quorvane::core
