// The log writer is written by hand: the daily file must switch on the UTC date
// and a full queue must drop the newest line without blocking, which the packaged
// logging libraries do not offer together.
#include "util/log.h"

#include "util/private_dirs.h"

#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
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

using Deadline = std::chrono::steady_clock::time_point;

// How long a line waits for the file after a pause in logging: long enough to
// gather the lines of one alert (logged before and after its tip) into one
// write and to keep the writer's wake-up off the tip's path, short enough that
// a kill loses only the last moments.
constexpr auto kGatherDelay = std::chrono::milliseconds(4);
// Lines that keep coming for longer than this, with no pause as long, are
// written in rounds this far apart: a burst or a quick run of alerts costs the
// process ten writer wake-ups a second, not one or two per alert.
constexpr auto kBusyRound = std::chrono::milliseconds(100);
constexpr Deadline kNoDeadline = Deadline::max();

// -1 while no logger is installed; the threshold level otherwise.
std::atomic<int> g_threshold{-1};

// The writer sleeps on a timer of its own rather than on a condition variable:
// an emitter only sets the timer (a system call that wakes no thread) and the
// kernel wakes the writer when it expires, kGatherDelay later for an ordinary
// line. So the thread that logs (a relay on its way to a tip) does not hand
// its core to the writer at that moment, as a notified condition variable may.
struct Queue {
    std::mutex mutex;  // guards lines, deadline, writing, stop_queued, stopped and setting the timer
    std::condition_variable has_room;  // also: the writer wrote what it had taken
    std::condition_variable done;
    std::deque<std::string> lines;
    // When the writer's timer expires; kNoDeadline while it is not set. Set
    // again only to an earlier moment, and cleared when the writer takes the
    // lines: a set deadline means the writer will take every line queued now.
    Deadline deadline = kNoDeadline;
    Deadline last_take{};      // when the writer last took lines
    Deadline stretch_start{};  // when logging resumed after a pause of kBusyRound
    bool writing = false;  // the writer holds lines it has taken and not written yet
    bool stop_queued = false;
    bool stopped = false;  // the writer reached the stop message
    int timer_fd = -1;     // the writer's timer; closed once the writer has stopped
    Queue* retired_next = nullptr;  // link in g_retired once released
};

// Has the writer take the queue at `when` at the latest. Called under the
// queue's mutex.
void wake_writer_by(Queue& q, Deadline when) {
    if (when >= q.deadline) return;
    q.deadline = when;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
    ::timerfd_settime(q.timer_fd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

// When the writer should take the queue, now that this line was queued: a
// warning or an error at once; a line that joins others with them; the first
// line of an empty queue after kGatherDelay, or in the next busy round once
// lines have kept coming for kBusyRound. Called under the queue's mutex.
Deadline deadline_for_line(Queue& q, Level level) {
    if (level < Level::warn && q.lines.size() > 1) return kNoDeadline;
    const auto now = std::chrono::steady_clock::now();
    if (level >= Level::warn) return now;
    if (now - q.last_take >= kBusyRound) q.stretch_start = now;
    if (now - q.stretch_start < kBusyRound) return now + kGatherDelay;
    return std::max(now + kGatherDelay, q.last_take + kBusyRound);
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

    // Each time its timer expires, the writer takes every queued line and
    // writes it; between deadlines it sleeps, however long the program is idle.
    void run() {
        std::deque<std::string> batch;
        for (;;) {
            wait_for_deadline();
            bool stopping;
            {
                std::lock_guard lock(queue->mutex);
                batch.swap(queue->lines);
                queue->deadline = kNoDeadline;
                if (!batch.empty()) queue->last_take = std::chrono::steady_clock::now();
                queue->writing = !batch.empty();
                stopping = queue->stop_queued;
            }
            queue->has_room.notify_all();
            write_lines(batch);
            batch.clear();
            {
                std::lock_guard lock(queue->mutex);
                queue->writing = false;
                queue->stopped = stopping;
            }
            queue->has_room.notify_all();
            if (stopping) {
                queue->done.notify_all();
                return;
            }
        }
    }

    void wait_for_deadline() {
        std::uint64_t expirations = 0;
        while (::read(queue->timer_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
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
        wake_writer_by(*q, deadline_for_line(*q, level));
    } catch (...) {
        // Logging never fails its caller.
    }
}

void write_queued(std::chrono::milliseconds limit) {
    Queue* q = g_queue.load(std::memory_order_acquire);
    if (!q) return;
    std::unique_lock lock(q->mutex);
    if (!q->stop_queued && !q->lines.empty()) wake_writer_by(*q, std::chrono::steady_clock::now());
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
            wake_writer_by(*q, std::chrono::steady_clock::now());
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
        // Nothing sets the timer once the stop is queued.
        std::lock_guard lock(q->mutex);
        ::close(q->timer_fd);
        q->timer_fd = -1;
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
    impl->own_queue->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (impl->own_queue->timer_fd >= 0 && impl->own_queue->timer_fd <= STDERR_FILENO) {
        // A closed standard stream must stay closed: a prompt reading standard
        // input would otherwise wait on the timer.
        const int moved = ::fcntl(impl->own_queue->timer_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(impl->own_queue->timer_fd);
        impl->own_queue->timer_fd = moved;
    }
    if (impl->own_queue->timer_fd < 0) {
        std::fprintf(stderr, "failed to create the timer of the non-blocking log writer thread: %s\n",
                     std::strerror(errno));
        std::abort();
    }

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
