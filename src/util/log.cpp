// The log writer is written by hand: the daily file must switch on the UTC date
// and a full queue must drop the newest line without blocking, which the packaged
// logging libraries do not offer together.
#include "util/log.h"

#include "util/private_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvane::log {
namespace {

using std::chrono::system_clock;

// -1 while no logger is installed; the threshold level otherwise.
std::atomic<int> g_threshold{-1};

struct Queue {
    std::mutex mutex;  // guards lines, stop_queued, stopped
    std::condition_variable has_work;
    std::condition_variable has_room;
    std::condition_variable done;
    std::deque<std::string> lines;
    bool stop_queued = false;
    bool stopped = false;  // the writer reached the stop message
    Queue* retired_next = nullptr;  // link in g_retired once released
};

// The queue of the installed logger, null while none is installed. A queue that
// was installed is never freed: an emitter may still hold it after the release
// (it then finds stop_queued and drops its line).
std::atomic<Queue*> g_queue{nullptr};
// Queues that were installed and released, linked through retired_next; kept
// reachable on purpose (never destroyed, so leak checkers see them as live).
std::atomic<Queue*> g_retired{nullptr};

void retire(Queue* q) {
    Queue* head = g_retired.load(std::memory_order_relaxed);
    do {
        q->retired_next = head;
    } while (!g_retired.compare_exchange_weak(head, q, std::memory_order_release, std::memory_order_relaxed));
}

const char* level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return " INFO";
}

system_clock::time_point next_utc_midnight(system_clock::time_point now) {
    auto day = std::chrono::floor<std::chrono::days>(now);
    return day + std::chrono::days(1);
}

// Opens the file of `now`'s UTC date in `dir` for appending, creating it; when
// that fails, creates `dir` with its parents and tries once more. Returns the
// descriptor, or -1 with `error` holding the text of the first failure: the
// retry usually fails only as a consequence of it (a folder that could not be
// made gives "No such file or directory" where the cause was, say, "Permission
// denied"). A text already in `error` is an earlier failure and is kept.
int open_day_file(const std::filesystem::path& dir, system_clock::time_point now, std::string& error) {
    auto note = [&error](std::string text) {
        if (error.empty()) error = std::move(text);
    };
    const auto path = dir / ("quorvane.log." + utc_date(now));
    const auto open_file = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); };
    int fd = open_file();
    if (fd >= 0) return fd;
    note(std::strerror(errno));
    if (auto ec = util::create_private_directories(dir)) note(ec.message());
    fd = open_file();
    if (fd < 0) note(std::strerror(errno));
    return fd;
}

}  // namespace

struct LogWriter::Impl {
    std::filesystem::path dir;
    Clock clock;
    Queue* queue = nullptr;  // leaked once installed (see g_queue), else owned by own_queue
    std::unique_ptr<Queue> own_queue;
    bool installed = false;  // this writer's queue is the process-wide one
    std::thread thread;
    int fd = -1;
    system_clock::time_point next_switch;

    void run() {
        for (;;) {
            std::string line;
            {
                std::unique_lock lock(queue->mutex);
                queue->has_work.wait(lock, [&] { return !queue->lines.empty() || queue->stop_queued; });
                if (queue->lines.empty()) {
                    queue->stopped = true;
                    queue->done.notify_all();
                    return;
                }
                line = std::move(queue->lines.front());
                queue->lines.pop_front();
                queue->has_room.notify_one();
            }
            write_line(line);
        }
    }

    void write_line(const std::string& line) {
        auto now = clock();
        if (now >= next_switch) {
            std::string error;
            int nfd = open_day_file(dir, now, error);
            if (nfd < 0) {
                std::string msg = "Couldn't create writer for logs: " + error + "\n";
                [[maybe_unused]] auto n = ::write(2, msg.data(), msg.size());
            } else {
                if (fd >= 0) ::close(fd);
                fd = nfd;
            }
            // Moves on even when the file could not be opened: one error line a day.
            next_switch = next_utc_midnight(now);
        }
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
        }
    }
};

Level threshold_from_env_value(const std::optional<std::string>& value) {
    if (!value || value->empty()) return Level::info;
    std::string v = *value;
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (v == "trace") return Level::trace;
    if (v == "debug") return Level::debug;
    if (v == "warn" || v == "warning") return Level::warn;
    if (v == "error") return Level::error;
    return Level::info;
}

bool enabled(Level level) {
    int t = g_threshold.load(std::memory_order_relaxed);
    return t >= 0 && static_cast<int>(level) >= t;
}

std::string utc_date(system_clock::time_point when) {
    auto day = std::chrono::floor<std::chrono::days>(when);
    std::chrono::year_month_day ymd{day};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::string format_line(system_clock::time_point when, Level level, std::string_view message) {
    auto day = std::chrono::floor<std::chrono::days>(when);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - day).count();
    long long secs = micros / 1000000;
    std::string line = utc_date(when);
    line += fmt::format("T{:02}:{:02}:{:02}.{:06}Z {} ", secs / 3600, (secs / 60) % 60, secs % 60, micros % 1000000,
                        level_text(level));
    line.append(message);
    line += '\n';
    return line;
}

void emit(Level level, std::string_view /*target*/, std::string message) {
    try {
        Queue* q = g_queue.load(std::memory_order_acquire);
        if (!q || !enabled(level)) return;
        std::string line = format_line(system_clock::now(), level, message);
        std::lock_guard lock(q->mutex);
        if (q->stop_queued || q->lines.size() >= kQueueCapacity) return;
        q->lines.push_back(std::move(line));
        q->has_work.notify_one();
    } catch (...) {
        // Logging never fails its caller.
    }
}

LogWriter::LogWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogWriter::LogWriter(LogWriter&&) noexcept = default;
LogWriter& LogWriter::operator=(LogWriter&& other) noexcept {
    if (this != &other) {
        release();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
LogWriter::~LogWriter() { release(); }

void LogWriter::release() {
    if (!impl_) return;
    auto impl = std::move(impl_);
    Queue* q = impl->queue;
    if (impl->installed) {
        // From here on events are rejected by the level check and go nowhere.
        g_threshold.store(-1, std::memory_order_release);
        Queue* expected = q;
        g_queue.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        retire(q);
    }
    bool queued = false;
    {
        std::unique_lock lock(q->mutex);
        queued = q->has_room.wait_for(lock, std::chrono::milliseconds(100),
                                      [&] { return q->lines.size() < kQueueCapacity; });
        if (queued) {
            q->stop_queued = true;
            q->has_work.notify_one();
        }
    }
    if (!queued) {
        std::fputs("Failed to send shutdown signal to logging worker. Error: the queue stayed full\n", stdout);
        std::fflush(stdout);
        impl->thread.detach();
        impl.release();  // the writer thread still uses it
        return;
    }
    bool confirmed;
    {
        std::unique_lock lock(q->mutex);
        confirmed = q->done.wait_for(lock, std::chrono::seconds(1), [&] { return q->stopped; });
    }
    if (confirmed) {
        impl->thread.join();
        if (impl->fd >= 0) ::close(impl->fd);
    } else {
        impl->thread.detach();
        impl.release();
    }
}

LogWriter start_log_writer(const std::filesystem::path& dir, Level threshold, Clock clock) {
    auto impl = std::make_unique<LogWriter::Impl>();
    impl->dir = dir;
    impl->clock = clock ? std::move(clock) : Clock([] { return system_clock::now(); });
    impl->own_queue = std::make_unique<Queue>();

    // A folder that cannot be made is reported only when the file then cannot be
    // opened, and then with this first failure's text.
    std::string error;
    if (auto ec = util::create_private_directories(dir)) error = ec.message();
    auto now = impl->clock();
    impl->fd = open_day_file(dir, now, error);
    if (impl->fd < 0) {
        // The run goes on; the writer tries again with the next day's file.
        std::string msg = "Couldn't create writer for logs: " + error + "\n";
        [[maybe_unused]] auto n = ::write(2, msg.data(), msg.size());
    }
    impl->next_switch = next_utc_midnight(now);

    Queue* expected = nullptr;
    bool installed = g_queue.compare_exchange_strong(expected, impl->own_queue.get(), std::memory_order_acq_rel);
    impl->installed = installed;
    if (installed) {
        impl->queue = impl->own_queue.release();
    } else {
        impl->queue = impl->own_queue.get();
        std::fputs("[Logging] Nie udało się zainicjalizować globalnego loggera\n", stderr);
    }
    try {
        LogWriter::Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn non-blocking log writer thread: %s\n", e.what());
        std::abort();
    }
    if (installed) g_threshold.store(static_cast<int>(threshold), std::memory_order_release);
    return LogWriter(std::move(impl));
}

}  // namespace quorvane::log
