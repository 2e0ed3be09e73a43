#include "services/write_behind.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "storage/claim_journal.h"
#include "util/log.h"
#include "util/number.h"
#include "util/os_error.h"

namespace quorvane::services {
namespace {

constexpr const char* kTarget = "quorvane::services::write_behind";

}  // namespace

WriteBehind::WriteBehind(std::shared_ptr<ClaimRegistry> claims, bool notifications,
                         std::filesystem::path claim_journal)
    : claims_(std::move(claims)),
      notifications_(notifications),
      claim_journal_(std::move(claim_journal)),
      retry_thread_([this] { retry_loop(); }) {}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (retry_thread_.joinable()) retry_thread_.join();
}

void WriteBehind::start_episode_locked(const storage::DbError& cause, std::unique_lock<std::mutex>& lock) {
    failing_ = true;
    backoff_ = kFirstRetry;
    next_try_ = std::chrono::steady_clock::now() + backoff_;
    QV_WARN(kTarget,
            "[Storage] Nie można zapisać bazy danych: {}. Alerty są przekazywane dalej, a ich zapis zostanie "
            "uzupełniony, gdy baza znów przyjmie zapis.",
            cause.display());
    wake_.notify_all();
    // The notification is a blocking call: never under the mutex.
    lock.unlock();
    platform::notify_desktop(notifications_, "Błąd Quorvane",
                             fmt::format("Nie można zapisać bazy danych: {}. Alerty są przekazywane dalej.",
                                         cause.display()));
    lock.lock();
}

void WriteBehind::end_episode_locked() {
    // Every waiting write is made: the store shows each journaled claim now.
    if (journaled_) {
        if (auto failed = storage::remove_claims(claim_journal_)) {
            QV_WARN(kTarget, "[Storage] Nie można usunąć pliku {}: {}", claim_journal_.filename().string(),
                    util::os_error_text(failed.value()));
        }
        journaled_ = false;
    }
    journal_failure_told_ = false;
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

void WriteBehind::write(const WriteSubject& subject, Write write) {
    write_or_keep(subject, std::move(write), false);
}

void WriteBehind::write_claim(const WriteSubject& subject, Write write) {
    write_or_keep(subject, std::move(write), true);
}

void WriteBehind::write_or_keep(const WriteSubject& subject, Write write, bool journal) {
    std::unique_lock lock(mutex_);
    if (!failing_ && pending_.empty()) {
        auto done = write();
        if (done) return;
        start_episode_locked(done.error(), lock);
    }
    pending_.push_back(Pending{subject, std::move(write)});
    claims_->hold_write(subject.alert_id);
    if (journal) {
        // Under the mutex, so the removal at the list's end never overtakes it.
        journaled_ = true;
        if (auto failed = storage::append_claim(claim_journal_, subject.alert_id); failed && !journal_failure_told_) {
            journal_failure_told_ = true;
            QV_ERROR(kTarget,
                     "[Storage] Nie można zapisać alertu {} w pliku {}: {}. Jeśli program zostanie przerwany przed "
                     "zapisem bazy danych, alert może zostać wysłany ponownie.",
                     domain::short_id(subject.alert_id), claim_journal_.filename().string(),
                     util::os_error_text(failed.value()));
        }
    }
    wake_.notify_all();
}

std::optional<storage::DbResult<bool>> WriteBehind::decide_now(
    const std::function<storage::DbResult<bool>()>& attempt) {
    std::unique_lock lock(mutex_);
    if (!pending_.empty()) return std::nullopt;
    auto decided = attempt();
    if (!decided) {
        if (!failing_) start_episode_locked(decided.error(), lock);
    } else {
        end_episode_locked();  // nothing waits, and the store took this write
    }
    return decided;
}

bool WriteBehind::drain_locked(std::unique_lock<std::mutex>& lock) {
    while (!pending_.empty()) {
        // Writers only append while the list is not empty, and only this side
        // pops, so the front stays put while the mutex is released.
        Pending& front = pending_.front();
        lock.unlock();
        auto done = front.write();
        lock.lock();
        if (!done) {
            backoff_ = std::min(backoff_ * 2, kLastRetry);
            next_try_ = std::chrono::steady_clock::now() + backoff_;
            QV_DEBUG(kTarget, "[Storage] Zapis nadal niemożliwy: {}", done.error().display());
            return false;
        }
        claims_->release_write(front.subject.alert_id);
        caught_up_.insert(front.subject.alert_id);
        pending_.pop_front();
    }
    return true;
}

void WriteBehind::retry_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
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
    std::vector<WriteSubject> unwritten;
    for (const Pending& pending : pending_) {
        auto known = std::find_if(unwritten.begin(), unwritten.end(), [&](const WriteSubject& s) {
            return s.alert_id == pending.subject.alert_id;
        });
        if (known == unwritten.end()) {
            unwritten.push_back(pending.subject);
        } else {
            known->tip_delivered = known->tip_delivered || pending.subject.tip_delivered;
        }
    }
    QV_ERROR(kTarget, "[Storage] Zamknięcie programu: nie zapisano w bazie danych {} alertów.", unwritten.size());
    for (const WriteSubject& alert : unwritten) {
        QV_ERROR(kTarget, "[Storage] Niezapisany alert {}: {}, {} PLN, {}.", alert.alert_id, alert.nickname,
                 util::zloty_text(alert.amount),
                 alert.tip_delivered ? "przekazany do StreamElements" : "nieprzekazany do StreamElements");
    }
    return unwritten.size();
}

std::size_t WriteBehind::waiting() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

DeliveryLedger make_delivery_ledger(bool notifications, std::filesystem::path claim_journal) {
    auto claims = std::make_shared<ClaimRegistry>();
    auto writes = std::make_shared<WriteBehind>(claims, notifications, std::move(claim_journal));
    return DeliveryLedger{std::move(claims), std::move(writes)};
}

}  // namespace quorvane::services
