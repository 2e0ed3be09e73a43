#pragma once
// Captures the log lines written while one object lives: installs the
// process-wide log writer into a temporary directory at the given threshold;
// lines() releases it (flushing the queue) and returns the lines of its files.
// Only one capture may live at a time.

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/log.h"

namespace qvtest {

class LogCapture {
public:
    explicit LogCapture(quorvane::log::Level threshold = quorvane::log::Level::trace)
        : writer_(quorvane::log::start_log_writer(dir_.path(), threshold)) {}

    // Releases the writer and returns every line written (time stamps included).
    std::vector<std::string> lines() {
        writer_.release();
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            std::string text = read_file(entry.path());
            std::size_t start = 0;
            while (start < text.size()) {
                auto end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                out.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        return out;
    }

    // The lines without their time stamp: "WARN message", "DEBUG message".
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            // "2026-12-13T13:53:34.123456Z  WARN message"
            auto pos = line.find("Z ");
            std::string rest = pos == std::string::npos ? line : line.substr(pos + 2);
            rest.erase(0, rest.find_first_not_of(' '));
            out.push_back(rest);
        }
        return out;
    }

private:
    TempDir dir_;
    quorvane::log::LogWriter writer_;
};

}  // namespace qvtest
