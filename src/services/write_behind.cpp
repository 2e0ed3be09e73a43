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

using Kind = storage::PendingWrite::Kind;
using Outcome = ClaimRegistry::Outcome;

// What a waiting write settles about its alert's delivery, as this run knows it.
std::optional<Outcome> settled_by(const storage::PendingWrite& write) {
    switch (write.kind) {
    case Kind::delivered:
    case Kind::duplicate_locked:
    case Kind::resent:
    case Kind::interrupted: return Outcome::delivered;
    case Kind::failed: return Outcome::released;
    default: return std::nullopt;
    }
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
    }
    retry_thread_ = std::thread([this] { retry_loop(); });
}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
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
    wake_.notify_all();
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
    unrecorded_.insert(write.alert_id);
    if (unrecorded_told_) return;
    unrecorded_told_ = true;
    const std::string file = storage::kWriteJournalFileName;
    const std::string cause = util::os_error_text(failed.value());
    const std::size_t count = unrecorded_.size();
    QV_ERROR(kTarget,
             "[Storage] Nie można zapisać oczekujących zapisów w pliku {}: {}. Przerwanie programu teraz zostawi bez "
             "zapisu {} alertów; przekazywanie trwa dalej.",
             file, cause, count);
    notices_.push_back(fmt::format("Brak miejsca na zapis alertów: przerwanie programu teraz zostawi bez zapisu {} "
                                   "alertów.",
                                   count));
}

void WriteBehind::keep_locked(storage::PendingWrite write) {
    if (write.at.empty()) write.at = messages_.now_text();
    if (write.row && write.row->received_at.empty()) write.row->received_at = write.at;
    // Journaled under the mutex, so the emptying at the list's end never overtakes it.
    journal_locked(write);
    claims_->hold_write(write.alert_id, settled_by(write));
    pending_.push_back(std::move(write));
    wake_.notify_all();
}

void WriteBehind::write(storage::PendingWrite write) {
    std::unique_lock lock(mutex_);
    if (!failing_ && pending_.empty()) {
        auto done = messages_.apply({&write, 1});
        if (done) return;
        start_episode_locked(done.error());
    }
    keep_locked(std::move(write));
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
    if (!pending_.empty()) return std::nullopt;
    auto decided = attempt();
    if (!decided) {
        if (!failing_) start_episode_locked(decided.error());
    } else {
        end_episode_locked();  // nothing waits, and the store took this write
    }
    send_notices(lock);
    return decided;
}

std::vector<storage::PendingWrite> WriteBehind::left_behind() const {
    std::lock_guard lock(mutex_);
    return {pending_.begin(), pending_.end()};
}

storage::DbResult<void> WriteBehind::settle_start(std::vector<storage::PendingWrite> marks) {
    std::unique_lock lock(mutex_);
    std::vector<storage::PendingWrite> all(pending_.begin(), pending_.end());
    all.insert(all.end(), marks.begin(), marks.end());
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
        if (!failing_ || pending_.empty()) {
            wake_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < next_try_) {
            wake_.wait_until(lock, next_try_);
            continue;
        }
        if (drain_locked(lock)) end_episode_locked();
    }
}

std::size_t WriteBehind::flush_and_report() {
    // A foreign lock must not hold the stop for the busy timeout: one short
    // attempt, and what it cannot write stays in the journal.
    storage::abandon_busy_waits();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();

    std::unique_lock lock(mutex_);
    if (drain_locked(lock)) {
        end_episode_locked();
        return 0;
    }
    // One line per alert, in the order of its first waiting write.
    std::vector<const storage::PendingWrite*> unwritten;
    std::set<std::string> delivered;
    for (const storage::PendingWrite& pending : pending_) {
        if (pending.records_tip()) delivered.insert(pending.alert_id);
        auto known = std::find_if(unwritten.begin(), unwritten.end(), [&](const storage::PendingWrite* w) {
            return w->alert_id == pending.alert_id;
        });
        if (known == unwritten.end()) unwritten.push_back(&pending);
    }
    QV_ERROR(kTarget, "[Storage] Zamknięcie programu: nie zapisano w bazie danych {} alertów.", unwritten.size());
    for (const storage::PendingWrite* alert : unwritten) {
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
