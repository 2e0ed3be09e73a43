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

// The writer's rhythm (see LogWriter::Impl::run): lines wait at most a round
// for the file, warnings and errors not at all, and this many queued lines
// start a round at once.
constexpr auto kWriteRound = std::chrono::milliseconds(100);
constexpr auto kQuietSpell = std::chrono::seconds(30);
constexpr std::size_t kPromptBatch = 512;

// -1 while no logger is installed; the threshold level otherwise.
std::atomic<int> g_threshold{-1};

struct Queue {
    std::mutex mutex;  // guards lines, write_soon, writer_asleep, writing, stop_queued, stopped
    std::condition_variable has_work;
    std::condition_variable has_room;  // also: a round was written
    std::condition_variable done;
    std::deque<std::string> lines;
    bool write_soon = false;     // a line that should not wait for the next round is queued
    bool writer_asleep = false;  // the writer waits for the next line, with no round due
    bool writing = false;        // the writer holds lines it has taken and not written yet
    bool stop_queued = false;
    bool stopped = false;  // the writer reached the stop message
    Queue* retired_next = nullptr;  // link in g_retired once released
};

// Whether the writer should write this line without waiting for its next
// round: a warning or an error goes to the file at once, as does a queue that
// grew long (a burst). Every other line waits for the round, so the thread
// that logs it (a relay on its way to a tip) pays for no wake-up. Called under
// the queue's mutex, after the line was queued.
bool writes_at_once(const Queue& q, Level level) {
    return level >= Level::warn || q.lines.size() >= kPromptBatch;
}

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

    // Writes in rounds kWriteRound apart, each taking everything queued;
    // writes_at_once decides what starts a round sooner. After kQuietSpell
    // without a line the writer sleeps until the next one, so an idle program
    // has no timer running here.
    void run() {
        auto last_line = std::chrono::steady_clock::now();
        std::deque<std::string> batch;
        for (;;) {
            {
                std::unique_lock lock(queue->mutex);
                const auto now = std::chrono::steady_clock::now();
                if (queue->lines.empty() && !queue->stop_queued && now - last_line >= kQuietSpell) {
                    queue->writer_asleep = true;
                    queue->has_work.wait(lock, [&] { return !queue->lines.empty() || queue->stop_queued; });
                    queue->writer_asleep = false;
                }
                queue->has_work.wait_until(lock, std::chrono::steady_clock::now() + kWriteRound,
                                           [&] { return queue->write_soon || queue->stop_queued; });
                if (queue->lines.empty() && queue->stop_queued) {
                    queue->stopped = true;
                    queue->done.notify_all();
                    return;
                }
                batch.swap(queue->lines);
                queue->write_soon = false;
                queue->writing = !batch.empty();
                queue->has_room.notify_all();
            }
            if (batch.empty()) continue;
            last_line = std::chrono::steady_clock::now();
            write_lines(batch);
            batch.clear();
            {
                std::lock_guard lock(queue->mutex);
                queue->writing = false;
            }
            queue->has_room.notify_all();
        }
    }

    // Lines of one day's file go out with one write.
    void write_lines(const std::deque<std::string>& batch) {
        std::string text;
        for (const auto& line : batch) {
            const auto now = clock();
            if (now >= next_switch) {
                write_text(text);
                text.clear();
                switch_file(now);
            }
            text += line;
        }
        write_text(text);
    }

    void write_text(const std::string& text) {
        if (fd >= 0 && !text.empty()) {
            [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
        }
    }

    void switch_file(system_clock::time_point now) {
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
        if (writes_at_once(*q, level)) {
            q->write_soon = true;
            q->has_work.notify_one();
        } else if (q->writer_asleep) {
            // The first line after a quiet spell starts the writer's rounds again.
            q->has_work.notify_one();
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

void write_queued(std::chrono::milliseconds limit) {
    Queue* q = g_queue.load(std::memory_order_acquire);
    if (!q) return;
    std::unique_lock lock(q->mutex);
    q->write_soon = true;
    q->has_work.notify_one();
    q->has_room.wait_for(lock, limit, [&] { return (q->lines.empty() && !q->writing) || q->stopped; });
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
