#pragma once
// Levelled log events of the whole process.
//
// Any thread may emit an event through QV_LOG_* at any time. Events below the
// threshold are dropped after one comparison, before their text is formatted.
// Formatted lines go to a bounded queue (128 000 lines, a full queue drops the
// newest line) that one writer thread appends to daily files
// `quorvane.log.YYYY-MM-DD` (UTC date). Nothing is written to the console.
//
// When lines reach the file: the writer sleeps on a timer that logging sets;
// setting it wakes no thread, so an ordinary line costs its caller no
// wake-up. A WARN or ERROR line is written at once, with everything queued
// before it. Other lines are written about 4 ms after the first of them was
// logged; but once lines have kept coming for 100 ms with no pause of 100 ms
// (a burst, alerts in quick succession), they are written in rounds 100 ms
// apart until such a pause. Releasing the writer writes everything queued.
// So a process killed without the release (SIGKILL, a crash) loses the lines
// of its last few milliseconds, in such a stretch those of its last 100 ms
// at most. Lines are not synced: what the kernel holds for the file survives
// a kill of the process, not a power cut.
//
// Before start_log_writer() and after the writer is released, events go nowhere.
// One writer is installed at a time; once it is released another may be started
// (the program starts one; tests start one per case).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvane::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// The environment variable whose value chooses the threshold.
inline constexpr const char* kLevelVariable = "QUORVANE_LOG";
// Lines that may wait for the writer; one more is dropped.
inline constexpr std::size_t kQueueCapacity = 128000;

// The threshold a value of kLevelVariable chooses (none or unusable text: info).
Level threshold_from_env_value(const std::optional<std::string>& value);

// Is an event of this level written? Cheap; safe from any thread.
bool enabled(Level level);

// Formats and queues one event (never blocks, never throws).
void emit(Level level, std::string_view target, std::string message);

// Formats the message and emits it; a failure to format (out of memory) loses
// the event instead of reaching the caller.
template <typename... T>
void log_event(Level level, std::string_view target, fmt::format_string<T...> format, T&&... args) noexcept {
    try {
        emit(level, target, fmt::format(format, std::forward<T>(args)...));
    } catch (...) {
    }
}

// Has the installed writer write what is queued at once, and waits until it
// is in the file, at most `limit`: for an end of the process that skips the
// writer's release (_exit), so the lines logged before it are not lost. Any
// thread; returns at once when no writer is installed.
void write_queued(std::chrono::milliseconds limit);

// The time stamp and level prefix of a line: "2026-12-13T13:53:34.123456Z  INFO ".
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message);

// The UTC date of `when` as YYYY-MM-DD.
std::string utc_date(std::chrono::system_clock::time_point when);

// Owns the writer thread. Destroying it (or calling release()) writes what is
// queued, waiting at most 100 ms to queue the stop and 1 s for the writer; a
// second release does nothing. Assigning to a writer releases the one it held.
class LogWriter {
public:
    struct Impl;
    explicit LogWriter(std::unique_ptr<Impl> impl);
    ~LogWriter();
    LogWriter(LogWriter&&) noexcept;
    LogWriter& operator=(LogWriter&&) noexcept;
    void release();

private:
    std::unique_ptr<Impl> impl_;
};

// Where the writer takes the time from; tests pass their own clock to cross midnight.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Starts the writer into `dir` with `threshold` and installs it as the process-wide
// logger. `dir` is created with its parents when missing (a failure is ignored);
// a day's file that cannot be opened is tried once more after creating `dir`
// again. When that fails too, "Couldn't create writer for logs: {}" goes to
// stderr with the text of the first failure (the folder's, when it could not be
// made); lines are lost until the next UTC day's file opens (at start) or go on
// into the previous day's file (at a change of day), and the run goes on. When a
// logger is installed already, prints
// "[Logging] Nie udało się zainicjalizować globalnego loggera" on stderr and the
// run goes on without log lines. Aborts when the writer thread or its timer
// cannot be made.
// `clock` decides which day's file a line goes to (the line's own time stamp is
// always the system clock at the event).
LogWriter start_log_writer(const std::filesystem::path& dir, Level threshold, Clock clock = {});

}  // namespace quorvane::log

#define QV_LOG_AT(level, target, ...)                                              \
    do {                                                                            \
        if (::quorvane::log::enabled(level))                                       \
            ::quorvane::log::log_event(level, target, __VA_ARGS__);                \
    } while (0)

#define QV_TRACE(target, ...) QV_LOG_AT(::quorvane::log::Level::trace, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG_AT(::quorvane::log::Level::debug, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG_AT(::quorvane::log::Level::info, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG_AT(::quorvane::log::Level::warn, target, __VA_ARGS__)
#define QV_ERROR(target, ...) QV_LOG_AT(::quorvane::log::Level::error, target, __VA_ARGS__)
