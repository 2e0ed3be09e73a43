#include "util/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace log = quorvane::log;
using log::Level;
using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr const char* kTarget = "quorvane::tests::log";

system_clock::time_point at(std::chrono::year_month_day day, std::chrono::microseconds since_midnight) {
    return std::chrono::sys_days(day) + since_midnight;
}

constexpr std::chrono::year_month_day kDay1{std::chrono::year(2026), std::chrono::December, std::chrono::day(13)};
constexpr std::chrono::year_month_day kDay2{std::chrono::year(2026), std::chrono::December, std::chrono::day(14)};
constexpr std::chrono::year_month_day kDay3{std::chrono::year(2026), std::chrono::December, std::chrono::day(15)};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The message part of a written line (after the 27-character stamp and the level).
std::vector<std::string> messages_in(const std::filesystem::path& file) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(qvtest::read_file(file))) out.push_back(line.size() > 34 ? line.substr(34) : line);
    return out;
}

// A clock the test moves by hand.
struct ManualClock {
    std::atomic<system_clock::rep> ticks{0};
    void set(system_clock::time_point t) { ticks = t.time_since_epoch().count(); }
    log::Clock fn() {
        return [this] { return system_clock::time_point(system_clock::duration(ticks.load())); };
    }
};

// A clock that holds the writer inside its next reading until opened: the first
// reading (at start) passes, every later one waits for the gate.
struct GateClock {
    std::mutex mutex;
    std::condition_variable cv;
    int readings = 0;
    bool writer_waiting = false;
    bool open = false;
    system_clock::time_point now = at(kDay1, 12h);

    log::Clock fn() {
        return [this] {
            std::unique_lock lock(mutex);
            if (readings++ > 0) {
                writer_waiting = true;
                cv.notify_all();
                cv.wait(lock, [&] { return open; });
            }
            return now;
        };
    }
    bool wait_for_writer() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return writer_waiting; });
    }
    void release_writer() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(LogThreshold, ValueOfTheVariable) {
    struct Case {
        std::optional<std::string> value;
        Level expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, Level::info},
        {"", Level::info},
        {"trace", Level::trace},
        {"TRACE", Level::trace},
        {"DEBUG", Level::debug},
        {"Debug", Level::debug},
        {"info", Level::info},
        {"warn", Level::warn},
        {"Warning", Level::warn},
        {"ERROR", Level::error},
        {"debug ", Level::info},
        {" debug", Level::info},
        {"debug,hyper=info", Level::info},
        {"quorvane=debug", Level::info},
        {"off", Level::info},
        {"err", Level::info},
        {"\xff\xfe", Level::info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(log::threshold_from_env_value(c.value), c.expected);
    }
}

TEST(LogLine, Format) {
    const auto when = at(kDay1, 13h + 53min + 34s + 123456us);
    struct Case {
        Level level;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {Level::trace, "2026-12-13T13:53:34.123456Z TRACE m\n"},
        {Level::debug, "2026-12-13T13:53:34.123456Z DEBUG m\n"},
        {Level::info, "2026-12-13T13:53:34.123456Z  INFO m\n"},
        {Level::warn, "2026-12-13T13:53:34.123456Z  WARN m\n"},
        {Level::error, "2026-12-13T13:53:34.123456Z ERROR m\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::format_line(when, c.level, "m"), c.expected);
    EXPECT_EQ(log::format_line(at(kDay2, 7us), Level::info, "[Program] Uruchomiono 1 relayów."),
              "2026-12-14T00:00:00.000007Z  INFO [Program] Uruchomiono 1 relayów.\n");
    EXPECT_EQ(log::utc_date(at(kDay1, 24h - 1us)), "2026-12-13");
}

TEST(LogWriter, WritesEventsAtOrAboveTheThresholdWithoutTargets) {
    struct Case {
        Level threshold;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {Level::info, {"info", "warn", "error"}},
        {Level::warn, {"warn", "error"}},
        {Level::trace, {"trace", "debug", "info", "warn", "error"}},
        {Level::error, {"error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.threshold));
        qvtest::TempDir dir;
        ManualClock clock;
        clock.set(at(kDay1, 10h));
        auto writer = log::start_log_writer(dir / "logs", c.threshold, clock.fn());
        int formatted = 0;
        auto counted = [&] {
            ++formatted;
            return "";
        };
        QV_TRACE(kTarget, "trace{}", counted());
        QV_DEBUG(kTarget, "debug{}", counted());
        QV_INFO(kTarget, "info{}", counted());
        QV_WARN(kTarget, "warn{}", counted());
        QV_ERROR(kTarget, "error{}", counted());
        writer.release();
        // Events below the threshold are not even formatted.
        EXPECT_EQ(formatted, static_cast<int>(c.written.size()));
        auto file = dir / "logs" / "quorvane.log.2026-12-13";
        EXPECT_EQ(messages_in(file), c.written);
        auto text = qvtest::read_file(file);
        EXPECT_EQ(text.find(kTarget), std::string::npos);
        for (const auto& line : lines_of(text)) {
            ASSERT_GE(line.size(), 28u);
            EXPECT_EQ(line[10], 'T');
            EXPECT_EQ(line[26], 'Z');
        }
    }
}

TEST(LogWriter, ReleaseWritesEveryQueuedLineAndLaterEventsGoNowhere) {
    qvtest::TempDir dir;
    ManualClock clock;
    clock.set(at(kDay1, 10h));
    auto writer = log::start_log_writer(dir.path(), Level::info, clock.fn());
    std::vector<std::string> expected;
    for (int i = 0; i < 2000; ++i) {
        QV_INFO(kTarget, "line {}", i);
        expected.push_back("line " + std::to_string(i));
    }
    writer.release();
    QV_ERROR(kTarget, "after release");
    writer.release();  // a second release does nothing
    EXPECT_EQ(messages_in(dir / "quorvane.log.2026-12-13"), expected);
    EXPECT_FALSE(log::enabled(Level::error));
}

// A killed process never releases its writer: what it logged must already be
// in the file. Each line goes out while the writer is idle, the ordinary ones
// after it had just written the line before.
TEST(LogWriter, LinesReachTheFileWithoutARelease) {
    qvtest::TempDir dir;
    ManualClock clock;
    clock.set(at(kDay1, 10h));
    auto writer = log::start_log_writer(dir.path(), Level::info, clock.fn());
    const auto file = dir / "quorvane.log.2026-12-13";
    const std::pair<Level, std::string> lines[] = {
        {Level::info, "first after start"}, {Level::info, "next"}, {Level::warn, "warning"}, {Level::info, "last"}};
    std::vector<std::string> expected;
    for (const auto& [level, text] : lines) {
        QV_LOG_AT(level, kTarget, "{}", text);
        expected.push_back(text);
        ASSERT_TRUE(qvtest::wait_until([&] { return messages_in(file) == expected; }, 2s)) << text;
    }
    writer.release();
    EXPECT_EQ(messages_in(file), expected);
}

TEST(LogWriter, CrossingUtcMidnightStartsTheNewDaysFile) {
    qvtest::TempDir dir;
    ManualClock clock;
    clock.set(at(kDay1, 24h - 500ms));
    auto writer = log::start_log_writer(dir.path(), Level::info, clock.fn());
    QV_INFO(kTarget, "before");
    auto old_file = dir / "quorvane.log.2026-12-13";
    ASSERT_TRUE(qvtest::wait_until([&] { return messages_in(old_file).size() == 1; }, 10s));
    clock.set(at(kDay2, 100ms));
    QV_INFO(kTarget, "after");
    QV_INFO(kTarget, "later");
    writer.release();
    EXPECT_EQ(messages_in(old_file), std::vector<std::string>{"before"});
    EXPECT_EQ(messages_in(dir / "quorvane.log.2026-12-14"), (std::vector<std::string>{"after", "later"}));
}

TEST(LogWriter, SecondRunOnTheSameDayAppendsAndKeepsAnExistingDirectory) {
    qvtest::TempDir dir;
    auto logs = dir / "logs";
    std::filesystem::create_directory(logs);
    qvtest::write_file(logs / "keep.txt", "x");
    ManualClock clock;
    clock.set(at(kDay1, 9h));
    {
        auto writer = log::start_log_writer(logs, Level::info, clock.fn());
        QV_INFO(kTarget, "first run");
    }
    clock.set(at(kDay1, 23h));
    {
        auto writer = log::start_log_writer(logs, Level::info, clock.fn());
        QV_INFO(kTarget, "second run");
    }
    EXPECT_EQ(messages_in(logs / "quorvane.log.2026-12-13"), (std::vector<std::string>{"first run", "second run"}));
    EXPECT_EQ(qvtest::read_file(logs / "keep.txt"), "x");
}

// Log lines name donors and their messages: the folder made for them and each
// day's file are for the user alone.
TEST(LogWriter, FolderAndFilesItCreatesArePrivate) {
    qvtest::TempDir dir;
    ManualClock clock;
    clock.set(at(kDay1, 24h - 500ms));
    auto writer = log::start_log_writer(dir / "logs", Level::info, clock.fn());
    QV_INFO(kTarget, "before");
    auto first = dir / "logs" / "quorvane.log.2026-12-13";
    ASSERT_TRUE(qvtest::wait_until([&] { return messages_in(first).size() == 1; }, 10s));
    clock.set(at(kDay2, 100ms));
    QV_INFO(kTarget, "after");
    writer.release();
    const std::pair<std::filesystem::path, unsigned> expected[] = {
        {dir / "logs", 0700u}, {first, 0600u}, {dir / "logs" / "quorvane.log.2026-12-14", 0600u}};
    for (const auto& [path, mode] : expected) {
        auto perms = std::filesystem::status(path).permissions();
        EXPECT_EQ(static_cast<unsigned>(perms), mode) << path;
    }
}

TEST(LogWriter, FullQueueDropsTheNewestLines) {
    qvtest::TempDir dir;
    GateClock clock;
    auto writer = log::start_log_writer(dir.path(), Level::info, clock.fn());
    QV_INFO(kTarget, "line 0");
    // The writer has taken line 0 and is held before writing it: the queue is empty.
    ASSERT_TRUE(clock.wait_for_writer());
    const int extra = 10;
    for (int i = 1; i <= static_cast<int>(log::kQueueCapacity) + extra; ++i) QV_INFO(kTarget, "line {}", i);
    clock.release_writer();
    auto file = dir / "quorvane.log.2026-12-13";
    const std::size_t expected_lines = log::kQueueCapacity + 1;
    EXPECT_TRUE(qvtest::wait_until([&] { return messages_in(file).size() >= expected_lines; }, 120s));
    writer.release();
    auto messages = messages_in(file);
    ASSERT_EQ(messages.size(), expected_lines);
    EXPECT_EQ(messages.front(), "line 0");
    EXPECT_EQ(messages.back(), "line " + std::to_string(log::kQueueCapacity));
}

TEST(LogWriter, NewDaysFileThatCannotBeOpenedKeepsThePreviousFileAndMovesOn) {
    qvtest::TempDir dir;
    // A directory where the second day's file belongs: opening it fails.
    std::filesystem::create_directory(dir / "quorvane.log.2026-12-14");
    ManualClock clock;
    clock.set(at(kDay1, 23h));
    testing::internal::CaptureStderr();
    auto writer = log::start_log_writer(dir.path(), Level::info, clock.fn());
    QV_INFO(kTarget, "day one");
    auto day1 = dir / "quorvane.log.2026-12-13";
    bool first_written = qvtest::wait_until([&] { return messages_in(day1).size() == 1; }, 10s);
    clock.set(at(kDay2, 1h));
    QV_INFO(kTarget, "day two a");
    QV_INFO(kTarget, "day two b");
    auto wrote_day2 = qvtest::wait_until([&] { return messages_in(day1).size() == 3; }, 10s);
    clock.set(at(kDay3, 1h));
    QV_INFO(kTarget, "day three");
    writer.release();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first_written);
    ASSERT_TRUE(wrote_day2);

    EXPECT_EQ(messages_in(day1), (std::vector<std::string>{"day one", "day two a", "day two b"}));
    EXPECT_EQ(messages_in(dir / "quorvane.log.2026-12-15"), std::vector<std::string>{"day three"});
    const std::string error_line = "Couldn't create writer for logs: ";
    ASSERT_NE(err.find(error_line), std::string::npos) << err;
    // One error line for the failed day, not one per line written that day.
    EXPECT_EQ(err.find(error_line, err.find(error_line) + 1), std::string::npos) << err;
    EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
}

TEST(LogWriter, StartWithoutAWritableDirectoryDoesNotStopTheRun) {
    qvtest::TempDir dir;
    qvtest::write_file(dir / "logs", "a file where the directory belongs");
    testing::internal::CaptureStderr();
    {
        auto writer = log::start_log_writer(dir / "logs", Level::info);
        QV_ERROR(kTarget, "lost");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Couldn't create writer for logs: "), std::string::npos) << err;
    EXPECT_EQ(qvtest::read_file(dir / "logs"), "a file where the directory belongs");
}

TEST(LogWriter, SecondLoggerWhileOneIsInstalledIsRefused) {
    qvtest::TempDir first_dir;
    qvtest::TempDir second_dir;
    ManualClock clock;
    clock.set(at(kDay1, 8h));
    auto first = log::start_log_writer(first_dir.path(), Level::info, clock.fn());
    testing::internal::CaptureStderr();
    auto second = log::start_log_writer(second_dir.path(), Level::trace, clock.fn());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[Logging] Nie udało się zainicjalizować globalnego loggera\n");
    QV_DEBUG(kTarget, "below the first threshold");
    QV_INFO(kTarget, "to the first");
    second.release();
    first.release();
    EXPECT_EQ(messages_in(first_dir / "quorvane.log.2026-12-13"), std::vector<std::string>{"to the first"});
    EXPECT_EQ(qvtest::read_file(second_dir / "quorvane.log.2026-12-13"), "");
}

}  // namespace
