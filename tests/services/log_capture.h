#pragma once
// The process's log lines, for tests that check what was logged.
//
// The first use starts the log writer at DEBUG into a private temporary
// directory; it lives until the process exits. When another logger was
// installed first (the writer refuses a second one), `active()` is false and the
// caller skips its log checks. Lines are read back from the log files; the
// writer is asynchronous, so callers wait for the line they expect.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/log.h"

namespace relaytest {

struct LogLine {
    std::string level;    // "DEBUG", "INFO", "WARN", "ERROR", "TRACE"
    std::string message;  // the text after the level
};

class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }

    bool active() const { return active_; }

    // Every line written so far, in order.
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string text = qvtest::read_file(file);
            std::size_t pos = 0;
            while (pos < text.size()) {
                std::size_t end = text.find('\n', pos);
                if (end == std::string::npos) break;  // a line still being written
                std::string line = text.substr(pos, end - pos);
                pos = end + 1;
                // "2026-12-13T13:53:34.123456Z  INFO message"
                auto z = line.find("Z ");
                if (z == std::string::npos || line.size() < z + 8) continue;
                std::string level = line.substr(z + 2, 5);
                level.erase(0, level.find_first_not_of(' '));
                out.push_back({level, line.substr(z + 8)});
            }
        }
        return out;
    }

    // Lines whose message contains `needle`.
    std::vector<LogLine> matching(const std::string& needle) const {
        std::vector<LogLine> out;
        for (auto& line : lines())
            if (line.message.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    // Waits until a line with exactly this level and message was written.
    bool wait_for(const std::string& level, const std::string& message,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return qvtest::wait_until(
            [&] {
                for (auto& line : lines())
                    if (line.level == level && line.message == message) return true;
                return false;
            },
            limit);
    }

    // Lets queued lines reach the file: writes a marker and waits for it.
    void sync() const {
        static std::atomic<int> counter{0};
        std::string marker = "log-capture-sync-" + std::to_string(++counter);
        QV_INFO("test", "{}", marker);
        wait_for("INFO", marker);
    }

private:
    LogCapture() {
        writer_ = std::make_unique<quorvane::log::LogWriter>(
            quorvane::log::start_log_writer(dir_.path(), quorvane::log::Level::debug));
        QV_INFO("test", "log-capture-probe");
        active_ = wait_for("INFO", "log-capture-probe", std::chrono::seconds(3));
    }

    qvtest::TempDir dir_;
    std::unique_ptr<quorvane::log::LogWriter> writer_;
    bool active_ = false;
};

}  // namespace relaytest
