#include "services/recovery.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "storage/claim_journal.h"
#include "util/log.h"
#include "util/number.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/time.h"

namespace quorvane::services {
namespace {

constexpr const char* kTarget = "quorvane::services::recovery";

using EntryState = storage::DedupStore::EntryState;

// The relay a stored message belongs to: the one whose user tag matches (no tag
// in single-user mode, stored as NULL).
std::optional<std::size_t> relay_of(const storage::MessageRecord& record,
                                    const std::vector<config::RelayConfig>& relays) {
    for (std::size_t i = 0; i < relays.size(); ++i) {
        if (relays[i].user_tag.value_or(std::string{}) == record.user_tag) return i;
    }
    return std::nullopt;
}

bool within_window(const storage::MessageRecord& record, std::chrono::system_clock::time_point now) {
    auto received = util::parse_timestamp(record.received_at);
    return received && now - *received <= kRecoveryWindow;
}

// "10 starszych niż 24 h, 1 z nieczytelną kwotą": the reasons that apply.
std::string reasons_text(const UndeliveredAtStart& undelivered) {
    std::string text;
    auto add = [&text](std::size_t count, std::string_view what) {
        if (count == 0) return;
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {}", count, what);
    };
    add(undelivered.too_old, fmt::format("starszych niż {} h", kRecoveryWindow.count()));
    add(undelivered.no_relay, "bez sekcji odbiorcy w konfiguracji");
    add(undelivered.unreadable_amount, "z nieczytelną kwotą");
    return text;
}

// One WARN line and one notification for every non-test alert that will not
// reach StreamElements on its own; nothing when there is none.
void report_undelivered(const RecoveryOutcome& outcome, bool notifications) {
    const std::size_t never_sent = outcome.undelivered.total();
    if (outcome.interrupted + never_sent == 0) return;
    std::string never_sent_text = fmt::format("{} nigdy niewysłanych", never_sent);
    if (never_sent > 0) never_sent_text += " (" + reasons_text(outcome.undelivered) + ")";
    QV_WARN(kTarget,
            "[Storage] Oznaczono jako \"interrupted\" alerty, których program sam nie przekaże: {} przerwanych w "
            "trakcie wysyłki (mogły dotrzeć do StreamElements), {}. Sprawdź je w panelu i w razie potrzeby wyślij "
            "ponownie.",
            outcome.interrupted, never_sent_text);
    platform::notify_desktop(notifications, "Błąd Quorvane",
                             fmt::format("Nieprzekazane alerty: {} przerwanych w trakcie wysyłki, {} niewysłanych. "
                                         "Sprawdź panel.",
                                         outcome.interrupted, never_sent));
}

}  // namespace

std::optional<domain::Alert> alert_from_record(const storage::MessageRecord& record, const std::string& receiver_id) {
    auto zloty = util::parse_finite_f64(util::trim_white_space(record.amount));
    if (!zloty) return std::nullopt;
    domain::Alert alert;
    alert.id = record.id;
    alert.receiver_id = receiver_id;
    alert.nickname = record.nickname;
    alert.short_nickname = domain::short_nickname(record.nickname);
    alert.message = record.message;
    alert.source = record.source;
    if (!record.goal_id.empty()) alert.goal_id = record.goal_id;
    if (!record.goal_title.empty()) alert.goal_title = record.goal_title;
    alert.amount = util::zloty_to_grosze(*zloty);
    alert.created_at = util::parse_timestamp(record.date_message);
    alert.test = record.test;
    alert.resent = record.resent;
    return alert;
}

RecoveryOutcome recover_unfinished(storage::DedupStore& dedup, storage::MessageStore& messages,
                                   const std::vector<config::RelayConfig>& relays, bool notifications,
                                   const std::filesystem::path& claim_journal, storage::Clock clock) {
    RecoveryOutcome outcome;
    outcome.to_deliver.resize(relays.size());
    auto unfinished = messages.unfinished_messages();
    if (!unfinished) {
        QV_ERROR(kTarget, "[Storage] Nie udało się sprawdzić nieprzekazanych alertów: {}", unfinished.error().display());
        return outcome;
    }
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    // The ids the earlier run took while the database could not record that.
    auto journal = storage::read_claims(claim_journal);
    if (!journal) {
        QV_ERROR(kTarget, "[Storage] Nie można odczytać pliku {}: {}", claim_journal.filename().string(),
                 util::os_error_text(journal.error().value()));
    }
    const std::vector<std::string> journaled = journal ? std::move(*journal) : std::vector<std::string>{};
    bool journal_done = journal.has_value();  // read, and every listed claim found unfinished is marked

    for (const storage::MessageRecord& record : *unfinished) {
        const bool in_journal = std::find(journaled.begin(), journaled.end(), record.id) != journaled.end();
        auto state = dedup.entry_state(record.id);
        if (!state) {
            if (in_journal) journal_done = false;
            QV_ERROR(kTarget, "[Storage] Nie udało się sprawdzić alertu {}: {}", domain::short_id(record.id),
                     state.error().display());
            continue;
        }
        if (*state == EntryState::delivered_with_fingerprint) {
            (void)messages.mark_message_sent(record.id);
            ++outcome.completed;
            continue;
        }
        if (*state == EntryState::delivered) {
            (void)messages.mark_message_failed(record.id, "duplicate_locked");
            ++outcome.completed;
            continue;
        }
        if (*state == EntryState::pending || in_journal) {
            // The delivery may have reached StreamElements: record it as delivered
            // for de-duplication, so no copy of it is sent on its own again.
            auto locked = dedup.mark_delivered(record.id, std::nullopt);
            auto marked = messages.mark_message_failed(record.id, kInterruptedError);
            if (in_journal && !(locked && marked)) journal_done = false;
            ++outcome.interrupted;
            continue;
        }

        auto relay = relay_of(record, relays);
        const bool recent = within_window(record, now);
        std::optional<domain::Alert> alert;
        if (!record.test && relay && recent) alert = alert_from_record(record, relays[*relay].receiver_id);
        if (alert) {
            outcome.to_deliver[*relay].push_back(std::move(*alert));
            ++outcome.redelivered;
            continue;
        }
        (void)messages.mark_message_failed(record.id, kInterruptedError);
        ++outcome.expired;
        if (record.test) continue;
        if (!relay) {
            ++outcome.undelivered.no_relay;
        } else if (!recent) {
            ++outcome.undelivered.too_old;
        } else {
            ++outcome.undelivered.unreadable_amount;
        }
    }

    if (outcome.redelivered + outcome.interrupted + outcome.expired + outcome.completed > 0) {
        QV_INFO(kTarget,
                "[Storage] Odzyskiwanie po przerwanym działaniu: {} alertów do przekazania, {} przerwanych w trakcie "
                "wysyłki, {} oznaczonych jako przerwane bez wysyłki, {} uzupełnionych.",
                outcome.redelivered, outcome.interrupted, outcome.expired, outcome.completed);
    }
    report_undelivered(outcome, notifications);
    if (journal_done) {
        if (auto failed = storage::remove_claims(claim_journal)) {
            QV_WARN(kTarget, "[Storage] Nie można usunąć pliku {}: {}", claim_journal.filename().string(),
                    util::os_error_text(failed.value()));
        }
    }
    return outcome;
}

}  // namespace quorvane::services
