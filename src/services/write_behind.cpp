#include "services/write_behind.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "util/log.h"
#include "util/number.h"
#include "util/os_error.h"

namespace quorvane::services {
namespace {

constexpr const char* kTarget = "quorvane::services::write_behind";

using Outcome = ClaimRegistry::Outcome;

// What a waiting write settles about its alert's delivery, as this run knows it.
std::optional<Outcome> settled_by(const storage::PendingWrite& write) {
    switch (storage::effect_of(write.kind).settles) {
    case storage::WriteEffect::Settles::delivered: return Outcome::delivered;
    case storage::WriteEffect::Settles::released: return Outcome::released;
    case storage::WriteEffect::Settles::nothing: break;
    }
    return std::nullopt;
}

// How long the stop waits for a write being made (the busy waits are given up
// by then, so it ends within a disk's time).
constexpr std::chrono::seconds kStopWait{5};

}  // namespace

WriteBehind::WriteBehind(std::shared_ptr<ClaimRegistry> claims, bool notifications, storage::MessageStore messages,
                         std::unique_ptr<storage::WriteJournal> journal)
    : claims_(std::move(claims)),
      notifications_(notifications),
      messages_(std::move(messages)),
      journal_(std::move(journal)) {
    if (journal_) {
        for (auto& write : journal_->take_left_behind()) {
            claims_->hold_write(write.alert_id, settled_by(write));
            pending_.push_back(std::move(write));
        }
        held_for_start_ = !pending_.empty();
    }
    retry_thread_ = std::thread([this] { retry_loop(); });
}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    retry_wake_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();
}

void WriteBehind::start_episode_locked(const storage::DbError& cause) {
    failing_ = true;
    backoff_ = kFirstRetry;
    next_try_ = std::chrono::steady_clock::now() + backoff_;
    QV_WARN(kTarget,
            "[Storage] Nie można zapisać bazy danych: {}. Alerty są przekazywane dalej, a ich zapis zostanie "
            "uzupełniony, gdy baza znów przyjmie zapis.",
            cause.display());
    retry_wake_.notify_all();
    notices_.push_back(fmt::format("Nie można zapisać bazy danych: {}. Alerty są przekazywane dalej.", cause.display()));
}

void WriteBehind::send_notices(std::unique_lock<std::mutex>& lock) {
    if (notices_.empty()) return;
    std::vector<std::string> notices = std::exchange(notices_, {});
    // A notification is a blocking call: never under the mutex.
    lock.unlock();
    for (const std::string& body : notices) platform::notify_desktop(notifications_, "Błąd Quorvane", body);
}

void WriteBehind::end_episode_locked() {
    // Every waiting write is made: the journal holds nothing the store lacks.
    if (journal_) {
        if (auto failed = journal_->clear()) {
            QV_ERROR(kTarget, "[Storage] Nie można opróżnić pliku {}: {}", journal_->path().filename().string(),
                     util::os_error_text(failed.value()));
        }
    }
    unrecorded_.clear();
    unrecorded_told_ = false;
    if (!failing_) return;
    failing_ = false;
    backoff_ = kFirstRetry;
    if (caught_up_.empty()) {
        QV_INFO(kTarget, "[Storage] Zapis bazy danych znów działa.");
    } else {
        QV_INFO(kTarget, "[Storage] Zapis bazy danych znów działa; uzupełniono zapis {} alertów.", caught_up_.size());
    }
    caught_up_.clear();
}

void WriteBehind::journal_locked(const storage::PendingWrite& write) {
    std::error_code failed = journal_ ? journal_->append(write) : std::make_error_code(std::errc::no_such_file_or_directory);
    if (!failed) return;
    if (!journal_ || !journal_->holds(write.alert_id)) unrecorded_.insert(write.alert_id);
    if (unrecorded_told_) return;
    unrecorded_told_ = true;
    const std::string file = storage::kWriteJournalFileName;
    QV_ERROR(kTarget,
             "[Storage] Nie można zapisać oczekujących zapisów w pliku {}: {}. Od teraz nadchodzące alerty nie są "
             "nigdzie zapisywane, dopóki baza danych nie przyjmie zapisu (przerwanie programu straci ich zapis); "
             "przekazywanie trwa dalej.",
             file, util::os_error_text(failed.value()));
    notices_.push_back(
        "Brak miejsca na zapis alertów: od teraz nadchodzące alerty nie są nigdzie zapisywane, dopóki baza danych "
        "nie przyjmie zapisu.");
}

void WriteBehind::keep_locked(storage::PendingWrite write, bool ahead) {
    if (write.at.empty()) write.at = messages_.now_text();
    if (write.row && write.row->received_at.empty()) write.row->received_at = write.at;
    // Journaled under the mutex, so the emptying at the list's end never overtakes it.
    journal_locked(write);
    claims_->hold_write(write.alert_id, settled_by(write));
    if (ahead) {
        pending_.push_front(std::move(write));
    } else {
        pending_.push_back(std::move(write));
    }
    retry_wake_.notify_all();
}

bool WriteBehind::direct_turn_locked(std::unique_lock<std::mutex>& lock, bool in_episode) {
    // The write being made is waited for only briefly: one that meets a lock
    // takes its whole first attempt, and the writes behind it are journaled.
    if (in_flight_) turn_free_.wait_for(lock, kJoinWait, [this] { return !in_flight_; });
    return !in_flight_ && !closing_ && pending_.empty() && (in_episode || !failing_);
}

template <typename Make>
auto WriteBehind::make_unlocked(std::unique_lock<std::mutex>& lock, Make make) {
    in_flight_ = true;
    lock.unlock();
    struct Done {
        WriteBehind* self;
        std::unique_lock<std::mutex>& lock;
        ~Done() {
            lock.lock();
            self->in_flight_ = false;
            // The writes waiting for a turn, and those that joined meanwhile.
            self->turn_free_.notify_all();
            if (!self->pending_.empty()) self->retry_wake_.notify_all();
        }
    } done{this, lock};
    return make();
}

void WriteBehind::write(storage::PendingWrite write) {
    std::unique_lock lock(mutex_);
    if (!direct_turn_locked(lock, /*in_episode=*/false)) {
        keep_locked(std::move(write));
    } else if (auto done = make_unlocked(lock, [&] { return messages_.apply({&write, 1}); }); !done) {
        if (!failing_) start_episode_locked(done.error());
        // Writes that joined while it was being made are newer: it goes first.
        keep_locked(std::move(write), /*ahead=*/true);
    }
    send_notices(lock);
}

bool WriteBehind::write_if_waiting(storage::PendingWrite write) {
    std::unique_lock lock(mutex_);
    if (!failing_ && pending_.empty()) return false;
    keep_locked(std::move(write));
    send_notices(lock);
    return true;
}

std::optional<storage::DbResult<bool>> WriteBehind::decide_now(
    const std::function<storage::DbResult<bool>()>& attempt) {
    std::unique_lock lock(mutex_);
    if (!direct_turn_locked(lock, /*in_episode=*/true)) return std::nullopt;
    auto decided = make_unlocked(lock, attempt);
    if (!decided) {
        if (!failing_) start_episode_locked(decided.error());
    } else if (pending_.empty()) {
        end_episode_locked();  // nothing waits, and the store took this write
    }
    send_notices(lock);
    return decided;
}

void WriteBehind::begin_in_trouble(const storage::DbError& cause) {
    std::unique_lock lock(mutex_);
    if (!failing_) start_episode_locked(cause);
    send_notices(lock);
}

std::vector<storage::PendingWrite> WriteBehind::left_behind() const {
    std::lock_guard lock(mutex_);
    return {pending_.begin(), pending_.end()};
}

storage::DbResult<void> WriteBehind::settle_start(std::vector<storage::PendingWrite> marks) {
    std::unique_lock lock(mutex_);
    held_for_start_ = false;
    std::vector<storage::PendingWrite> all(pending_.begin(), pending_.end());
    all.insert(all.end(), marks.begin(), marks.end());
    if (all.empty()) return {};  // nothing to write says nothing of the database
    auto done = messages_.apply(all);
    if (done) {
        for (const auto& write : pending_) claims_->release_write(write.alert_id);
        pending_.clear();
        end_episode_locked();
        return done;
    }
    if (!failing_) start_episode_locked(done.error());
    for (auto& mark : marks) keep_locked(std::move(mark));
    send_notices(lock);
    return done;
}

bool WriteBehind::drain_locked(std::unique_lock<std::mutex>& lock) {
    while (!pending_.empty()) {
        // Writers only append while the list is not empty, and only this side
        // pops, so the front stays put while the mutex is released.
        const std::size_t count = std::min(pending_.size(), kCatchUpBatch);
        std::vector<storage::PendingWrite> batch(pending_.begin(), std::next(pending_.begin(), count));
        lock.unlock();
        auto done = messages_.apply(batch);
        lock.lock();
        if (!done) {
            if (!failing_) {
                // Writes that joined behind a write made at once meet the trouble first.
                start_episode_locked(done.error());
                return false;
            }
            backoff_ = std::min(backoff_ * 2, kLastRetry);
            next_try_ = std::chrono::steady_clock::now() + backoff_;
            QV_DEBUG(kTarget, "[Storage] Zapis nadal niemożliwy: {}", done.error().display());
            return false;
        }
        for (const auto& write : batch) {
            claims_->release_write(write.alert_id);
            caught_up_.insert(write.alert_id);
            pending_.pop_front();
        }
    }
    return true;
}

void WriteBehind::retry_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty() || in_flight_ || held_for_start_) {
            retry_wake_.wait(lock);
            continue;
        }
        if (failing_ && std::chrono::steady_clock::now() < next_try_) {
            retry_wake_.wait_until(lock, next_try_);
            continue;
        }
        if (drain_locked(lock)) end_episode_locked();
        if (!notices_.empty()) {
            send_notices(lock);
            lock.lock();
        }
    }
}

std::size_t WriteBehind::flush_and_report() {
    // A foreign lock must not hold the stop for the busy timeout: one short
    // attempt, and what it cannot write stays in the journal.
    storage::abandon_busy_waits();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        closing_ = true;
    }
    retry_wake_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();

    std::unique_lock lock(mutex_);
    // A write being made ends at once now; when it fails it is journaled.
    turn_free_.wait_for(lock, kStopWait, [this] { return !in_flight_; });
    if (drain_locked(lock)) {
        end_episode_locked();
        return 0;
    }
    // One entry per alert, in the order of its first waiting write.
    std::vector<const storage::PendingWrite*> unwritten;
    std::set<std::string> seen, delivered;
    for (const storage::PendingWrite& pending : pending_) {
        if (pending.records_tip()) delivered.insert(pending.alert_id);
        if (seen.insert(pending.alert_id).second) unwritten.push_back(&pending);
    }
    std::size_t nowhere = 0;
    for (const storage::PendingWrite* alert : unwritten) nowhere += unrecorded_.count(alert->alert_id);
    const std::string file = storage::kWriteJournalFileName;
    if (unwritten.size() > nowhere) {
        QV_WARN(kTarget,
                "[Storage] Zamknięcie programu: {} alertów czeka w pliku {} na zapis w bazie danych przy następnym "
                "uruchomieniu.",
                unwritten.size() - nowhere, file);
    }
    if (nowhere > 0) {
        QV_ERROR(kTarget, "[Storage] Zamknięcie programu: {} alertów nie zapisano ani w bazie danych, ani w pliku {}.",
                 nowhere, file);
    }
    for (const storage::PendingWrite* alert : unwritten) {
        if (unrecorded_.count(alert->alert_id) == 0) continue;
        QV_ERROR(kTarget, "[Storage] Niezapisany alert {}: {}, {} PLN, {}.", alert->alert_id, alert->nickname,
                 util::zloty_text(alert->amount),
                 delivered.count(alert->alert_id) != 0 ? "przekazany do StreamElements"
                                                       : "nieprzekazany do StreamElements");
    }
    return unwritten.size();
}

std::size_t WriteBehind::waiting() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

DeliveryLedger make_delivery_ledger(bool notifications, storage::MessageStore messages,
                                    std::unique_ptr<storage::WriteJournal> journal) {
    auto claims = std::make_shared<ClaimRegistry>();
    auto writes = std::make_shared<WriteBehind>(claims, notifications, std::move(messages), std::move(journal));
    return DeliveryLedger{std::move(claims), std::move(writes)};
}

}  // namespace quorvane::services
