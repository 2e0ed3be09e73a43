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

// How long the stop waits for tips already on their way.
constexpr std::chrono::seconds kStopTipWait{2};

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

void WriteBehind::trouble_locked(const storage::DbError& cause) {
    const auto now = std::chrono::steady_clock::now();
    if (!trouble_since_) trouble_since_ = now;
    cause_ = cause;
    if (failing_) {
        backoff_ = std::min(backoff_ * 2, kLastRetry);
        next_try_ = now + backoff_;
        QV_DEBUG(kTarget, "[Storage] Zapis nadal niemożliwy: {}", cause.display());
    } else if (!cause.is_busy() || now - *trouble_since_ >= kLockGrace) {
        start_episode_locked(cause);
    } else {
        next_try_ = now + kQuietRetry;
    }
    retry_wake_.notify_all();
}

void WriteBehind::send_notices(std::unique_lock<std::mutex>& lock) {
    if (!lock.owns_lock()) return;
    std::vector<std::string> notices = std::exchange(notices_, {});
    lock.unlock();
    for (const std::string& body : notices) platform::notify_desktop(notifications_, "Błąd Quorvane", body);
}

void WriteBehind::end_episode_locked(bool wrote) {
    // Every waiting write is made: the journal holds nothing the store lacks.
    if (journal_) {
        if (auto failed = journal_->clear()) {
            // Its writes must not come back over later ones: every write keeps
            // going through it until it can be emptied.
            if (!clear_told_) {
                QV_ERROR(kTarget, "[Storage] Nie można opróżnić pliku {}: {}", journal_->path().filename().string(),
                         util::os_error_text(failed.value()));
                clear_told_ = true;
            }
            uncleared_ = true;
            backoff_ = std::min(backoff_ * 2, kLastRetry);
            next_try_ = std::chrono::steady_clock::now() + backoff_;
            return;
        }
    }
    uncleared_ = false;
    clear_told_ = false;
    unrecorded_.clear();
    unrecorded_told_ = false;
    trouble_since_.reset();
    if (!failing_) {
        caught_up_.clear();
        return;
    }
    failing_ = false;
    backoff_ = kFirstRetry;
    if (!wrote) {
        // Nothing was written: the database is not known to take writes.
    } else if (caught_up_.empty()) {
        QV_INFO(kTarget, "[Storage] Zapis bazy danych znów działa.");
    } else {
        QV_INFO(kTarget, "[Storage] Zapis bazy danych znów działa; uzupełniono zapis {} alertów.", caught_up_.size());
    }
    caught_up_.clear();
}

bool WriteBehind::journal_locked(const storage::PendingWrite& write) {
    std::error_code failed = journal_ ? journal_->append(write) : std::make_error_code(std::errc::no_such_file_or_directory);
    if (!failed) return true;
    if (!journal_ || !journal_->holds(write.alert_id)) unrecorded_.insert(write.alert_id);
    if (unrecorded_told_) return false;
    unrecorded_told_ = true;
    const std::string file = storage::kWriteJournalFileName;
    QV_ERROR(kTarget,
             "[Storage] Nie można zapisać oczekujących zapisów w pliku {}: {}. Od teraz nadchodzące alerty nie są "
             "nigdzie zapisywane i czekają z wysyłką, dopóki baza danych nie przyjmie zapisu (przerwanie programu "
             "straci ich zapis; Tipply wyśle je ponownie).",
             file, util::os_error_text(failed.value()));
    notices_.push_back(
        "Brak miejsca na zapis alertów: od teraz nadchodzące alerty nie są nigdzie zapisywane i czekają z "
        "wysyłką, dopóki baza danych nie przyjmie zapisu.");
    return false;
}

bool WriteBehind::keep_locked(storage::PendingWrite write, bool ahead) {
    if (write.at.empty()) write.at = messages_.now_text();
    if (write.row && write.row->received_at.empty()) write.row->received_at = write.at;
    // Journaled under the mutex, so the emptying at the list's end never overtakes it.
    const bool recorded = journal_locked(write);
    // A claim recorded nowhere is not kept: its tip is not sent (a stop would
    // leave no trace of it, and the alert would go out again).
    if (!recorded && write.kind == storage::PendingWrite::Kind::claim) return false;
    claims_->hold_write(write.alert_id, settled_by(write));
    if (ahead) {
        pending_.push_front(std::move(write));
    } else {
        pending_.push_back(std::move(write));
    }
    retry_wake_.notify_all();
    return true;
}

bool WriteBehind::direct_locked() const {
    return !closing_ && !held_for_start_ && !uncleared_ && pending_.empty();
}

bool WriteBehind::write(storage::PendingWrite write) {
    std::unique_lock lock(mutex_);
    if (closing_ && write.kind == storage::PendingWrite::Kind::claim) return false;
    bool recorded = true;
    if (!direct_locked()) {
        recorded = keep_locked(std::move(write));
    } else if (auto done = messages_.apply({&write, 1}); !done) {
        trouble_locked(done.error());
        recorded = keep_locked(std::move(write));
    } else if (trouble_since_) {
        end_episode_locked(/*wrote=*/true);
    }
    send_notices(lock);
    return recorded;
}

void WriteBehind::write_all(std::vector<storage::PendingWrite> writes) {
    if (writes.empty()) return;
    std::unique_lock lock(mutex_);
    bool keep = !direct_locked();
    if (!keep) {
        if (auto done = messages_.apply(writes); !done) {
            trouble_locked(done.error());
            keep = true;
        } else if (trouble_since_) {
            end_episode_locked(/*wrote=*/true);
        }
    }
    if (keep)
        for (auto& write : writes) keep_locked(std::move(write));
    send_notices(lock);
}

bool WriteBehind::write_if_waiting(storage::PendingWrite write) {
    std::unique_lock lock(mutex_);
    if (direct_locked()) return false;
    (void)keep_locked(std::move(write));
    send_notices(lock);
    return true;
}

std::optional<storage::DbResult<bool>> WriteBehind::decide_now(
    const std::function<storage::DbResult<bool>()>& attempt) {
    std::unique_lock lock(mutex_);
    if (!direct_locked()) return std::nullopt;
    auto decided = attempt();
    if (!decided) {
        trouble_locked(decided.error());
    } else if (trouble_since_) {
        end_episode_locked(/*wrote=*/true);  // nothing waits, and the store took this write
    }
    send_notices(lock);
    return decided;
}

void WriteBehind::begin_in_trouble(const storage::DbError& cause) {
    std::unique_lock lock(mutex_);
    if (!trouble_since_) trouble_since_ = std::chrono::steady_clock::now();
    cause_ = cause;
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
    // A database found taking no writes at start is not tried again here: the
    // start goes on at once, and the retry thread makes these writes.
    storage::DbResult<void> done = cause_ ? storage::DbResult<void>(*cause_) : storage::DbResult<void>();
    if (!trouble_since_) done = messages_.apply(all);
    if (done) {
        for (const auto& write : pending_) claims_->release_write(write.alert_id);
        pending_.clear();
        end_episode_locked(/*wrote=*/true);
        return done;
    }
    if (!trouble_since_) {
        trouble_locked(done.error());
    } else {
        retry_wake_.notify_all();
    }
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
            trouble_locked(done.error());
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
        if (held_for_start_ || (pending_.empty() && !uncleared_)) {
            retry_wake_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < next_try_) {
            retry_wake_.wait_until(lock, next_try_);
            continue;
        }
        const bool any = !pending_.empty();
        if (drain_locked(lock)) end_episode_locked(any);
        if (!notices_.empty()) {
            send_notices(lock);
            lock.lock();
        }
    }
}

std::size_t WriteBehind::flush_and_report() {
    // First of all no tip begins any more; those that never began have their
    // claims released, so the next start delivers them instead of reporting
    // them as perhaps sent.
    const std::vector<std::string> unsent = claims_->close_for_stop();
    // A tip already on its way is given a moment to end, so that its outcome
    // is written rather than left to the next start as perhaps sent.
    claims_->wait_for_tips(kStopTipWait);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        closing_ = true;
    }
    retry_wake_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();

    std::unique_lock lock(mutex_);
    for (const std::string& id : unsent) {
        storage::PendingWrite release;
        release.kind = storage::PendingWrite::Kind::release;
        release.alert_id = id;
        keep_locked(std::move(release));
    }
    // One more attempt (it never waits for a lock).
    if (pending_.empty()) return 0;
    if (!held_for_start_ && drain_locked(lock)) {
        end_episode_locked(/*wrote=*/true);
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

DeliveryLedger make_delivery_ledger(bool notifications, storage::MessageStore messages,
                                    std::unique_ptr<storage::WriteJournal> journal) {
    auto claims = std::make_shared<ClaimRegistry>();
    auto writes = std::make_shared<WriteBehind>(claims, notifications, std::move(messages), std::move(journal));
    return DeliveryLedger{std::move(claims), std::move(writes)};
}

}  // namespace quorvane::services
