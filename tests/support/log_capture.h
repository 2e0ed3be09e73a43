#pragma once
// The log lines of one test.
//
// A capture installs the process-wide log writer into a directory of its own
// and releases it when it ends, so it holds exactly the lines written while it
// lived: nothing from an earlier test, nor from an earlier round of the same
// test under --gtest_repeat. Either hold one as a local of the test (at the
// threshold the test needs), or use `LogCapture::instance()`, the running
// test's shared capture at DEBUG: made at its first use in a test and ended when
// that test ends, so a harness and the test's own checks see the same lines.
// Take it before the code under test logs.
//
// Only one writer is installed at a time: when another logger is installed
// already, `active()` is false and the caller skips its log checks.
//
// The writer is asynchronous: `lines()`, `messages()` and `matching()` first
// wait until every line emitted before the call is in the file; `wait_for`
// waits for a line that another thread is still to write. Call everything from
// the test's thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/log.h"

namespace qvtest {

struct LogLine {
    std::string level;    // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
    std::string message;  // the text after the level
};

class LogCapture {
public:
    explicit LogCapture(quorvane::log::Level threshold = quorvane::log::Level::trace)
        : writer_(quorvane::log::start_log_writer(dir_.path(), threshold)) {
        // ERROR passes every threshold; the capture's own lines are left out of lines().
        QV_ERROR("test", "{}", kProbe);
        active_ = wait_written(kProbe, std::chrono::seconds(3));
    }
    ~LogCapture() { writer_.release(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The running test's capture (see the top of this file).
    static LogCapture& instance() {
        static const bool registered = [] {
            ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithTheTest);
            return true;
        }();
        (void)registered;
        if (!current()) current() = std::make_unique<LogCapture>(quorvane::log::Level::debug);
        return *current();
    }

    bool active() const { return active_; }

    // Every line emitted so far, in order.
    std::vector<LogLine> lines() const {
        sync();
        return written();
    }

    // The same as "LEVEL message".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& line : lines()) out.push_back(line.level + " " + line.message);
        return out;
    }

    // Lines whose message contains `needle`.
    std::vector<LogLine> matching(std::string_view needle) const {
        std::vector<LogLine> out;
        for (auto& line : lines())
            if (line.message.find(needle) != std::string::npos) out.push_back(std::move(line));
        return out;
    }

    // Waits until a line with exactly this level and message was written.
    bool wait_for(const std::string& level, const std::string& message,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return wait_until(
            [&] {
                auto all = written();
                return std::any_of(all.begin(), all.end(),
                                   [&](const LogLine& l) { return l.level == level && l.message == message; });
            },
            limit);
    }

    // Waits until every line emitted before the call is in the file.
    void sync() const {
        if (!active_) return;
        static std::atomic<int> counter{0};
        const std::string marker = std::string(kMarkerPrefix) + "sync-" + std::to_string(++counter);
        QV_ERROR("test", "{}", marker);
        wait_written(marker, std::chrono::seconds(5));
    }

private:
    static constexpr std::string_view kMarkerPrefix = "log-capture-";
    static constexpr std::string_view kProbe = "log-capture-probe";

    struct EndWithTheTest : ::testing::EmptyTestEventListener {
        void OnTestEnd(const ::testing::TestInfo&) override { current().reset(); }
    };

    static std::unique_ptr<LogCapture>& current() {
        static std::unique_ptr<LogCapture> capture;
        return capture;
    }

    bool wait_written(std::string_view marker, std::chrono::milliseconds limit) const {
        return wait_until(
            [&] {
                auto all = read_all();
                return std::any_of(all.begin(), all.end(), [&](const LogLine& l) { return l.message == marker; });
            },
            limit);
    }

    // The complete lines in the files now, the capture's own markers left out.
    std::vector<LogLine> written() const {
        auto all = read_all();
        std::erase_if(all, [](const LogLine& l) { return l.message.starts_with(kMarkerPrefix); });
        return all;
    }

    std::vector<LogLine> read_all() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<LogLine> out;
        for (const auto& file : files) {
            const std::string text = read_file(file);
            std::size_t pos = 0;
            while (pos < text.size()) {
                const std::size_t end = text.find('\n', pos);
                if (end == std::string::npos) break;  // a line still being written
                const std::string line = text.substr(pos, end - pos);
                pos = end + 1;
                // "2026-12-13T13:53:34.123456Z  INFO message"
                const auto z = line.find("Z ");
                if (z == std::string::npos || line.size() < z + 8) continue;
                std::string level = line.substr(z + 2, 5);
                level.erase(0, level.find_first_not_of(' '));
                out.push_back({std::move(level), line.substr(z + 8)});
            }
        }
        return out;
    }

    TempDir dir_;  // first: outlives the writer that writes into it
    quorvane::log::LogWriter writer_;
    bool active_ = false;
};

}  // namespace qvtest
