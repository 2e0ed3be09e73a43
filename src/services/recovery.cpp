#include "services/recovery.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "util/log.h"
#include "util/number.h"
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
                                   storage::Clock clock) {
    RecoveryOutcome outcome;
    outcome.to_deliver.resize(relays.size());
    auto unfinished = messages.unfinished_messages();
    if (!unfinished) {
        QV_ERROR(kTarget, "[Storage] Nie udało się sprawdzić nieprzekazanych alertów: {}", unfinished.error().display());
        return outcome;
    }
    const auto now = clock ? clock() : std::chrono::system_clock::now();

    for (const storage::MessageRecord& record : *unfinished) {
        auto state = dedup.entry_state(record.id);
        if (!state) {
            QV_ERROR(kTarget, "[Storage] Nie udało się sprawdzić alertu {}: {}", domain::short_id(record.id),
                     state.error().display());
            continue;
        }
        switch (*state) {
        case EntryState::delivered_with_fingerprint:
            (void)messages.mark_message_sent(record.id);
            ++outcome.completed;
            continue;
        case EntryState::delivered:
            (void)messages.mark_message_failed(record.id, "duplicate_locked");
            ++outcome.completed;
            continue;
        case EntryState::pending:
            // The delivery may have reached StreamElements: record it as delivered
            // for de-duplication, so no copy of it is sent on its own again.
            (void)dedup.mark_delivered(record.id, std::nullopt);
            (void)messages.mark_message_failed(record.id, kInterruptedError);
            ++outcome.interrupted;
            continue;
        case EntryState::none: break;
        }

        auto relay = relay_of(record, relays);
        std::optional<domain::Alert> alert;
        if (!record.test && relay && within_window(record, now)) alert = alert_from_record(record, relays[*relay].receiver_id);
        if (alert) {
            outcome.to_deliver[*relay].push_back(std::move(*alert));
            ++outcome.redelivered;
        } else {
            (void)messages.mark_message_failed(record.id, kInterruptedError);
            ++outcome.expired;
        }
    }

    if (outcome.redelivered + outcome.interrupted + outcome.expired + outcome.completed > 0) {
        QV_INFO(kTarget,
                "[Storage] Odzyskiwanie po przerwanym działaniu: {} alertów do przekazania, {} przerwanych w trakcie "
                "wysyłki, {} oznaczonych jako przerwane bez wysyłki, {} uzupełnionych.",
                outcome.redelivered, outcome.interrupted, outcome.expired, outcome.completed);
    }
    if (outcome.interrupted > 0) {
        QV_WARN(kTarget,
                "[Storage] Przekazywanie {} alertów zostało przerwane i mogły one nie dotrzeć do StreamElements; "
                "oznaczono je jako \"interrupted\". Sprawdź je w panelu i w razie potrzeby wyślij ponownie.",
                outcome.interrupted);
        platform::notify_desktop(notifications, "Błąd Quorvane",
                                 fmt::format("Przerwano przekazywanie alertów: {}. Sprawdź panel.", outcome.interrupted));
    }
    return outcome;
}

}  // namespace quorvane::services
