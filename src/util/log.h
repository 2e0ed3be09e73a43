#pragma once
// Levelled log events of the whole process.
//
// Any thread may emit an event through QV_LOG_* at any time. Events below the
// threshold are dropped after one comparison, before their text is formatted.
// Formatted lines go to a bounded queue (128 000 lines, a full queue drops the
// newest line) that one writer thread appends to daily files
// `quorvane.log.YYYY-MM-DD` (UTC date). Nothing is written to the console.
//
// Before start_log_writer() and after the writer is released, events go nowhere.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The time stamp and level prefix of a line: "2026-12-13T13:53:34.123456Z  INFO ".
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message);

// The UTC date of `when` as YYYY-MM-DD.
std::string utc_date(std::chrono::system_clock::time_point when);

// Owns the writer thread. Destroying it (or calling release()) writes what is
// queued, waiting at most 100 ms to queue the stop and 1 s for the writer.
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
// logger. When a logger is installed already, prints
// "[Logging] Nie udało się zainicjalizować globalnego loggera" on stderr and the
// run goes on without log lines. Aborts when the writer thread cannot start.
LogWriter start_log_writer(const std::filesystem::path& dir, Level threshold, Clock clock = {});

}  // namespace quorvane::log

#define QV_LOG_AT(level, target, ...)                                              \
    do {                                                                            \
        if (::quorvane::log::enabled(level))                                       \
            ::quorvane::log::emit(level, target, ::fmt::format(__VA_ARGS__));      \
    } while (0)

#define QV_TRACE(target, ...) QV_LOG_AT(::quorvane::log::Level::trace, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG_AT(::quorvane::log::Level::debug, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG_AT(::quorvane::log::Level::info, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG_AT(::quorvane::log::Level::warn, target, __VA_ARGS__)
#define QV_ERROR(target, ...) QV_LOG_AT(::quorvane::log::Level::error, target, __VA_ARGS__)
