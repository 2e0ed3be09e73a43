/*
 * Works out, at start, what became of every alert the last run left unfinished, and settles each
 * one. It joins the database's unfinished message rows with the ids the write-behind journal
 * names, reads each id's de-duplication claim, then replays the journal over both with
 * detail::play so that the journal's writes land last. Each id is then skipped, marked
 * interrupted, completed, queued for redelivery to its relay or marked expired. The marks go to
 * settle_start in one call, and only after that does report_unreported warn about every mark still
 * unreported.
 */
#include "services/recovery.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <unordered_set>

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
    // The first matching relay wins; an untagged relay compares as an empty tag.
    for (std::size_t i = 0; i < relays.size(); ++i) {
        if (relays[i].user_tag.value_or(std::string{}) == record.user_tag) return i;
    }
    return std::nullopt;
}

bool within_window(const storage::MessageRecord& record, std::chrono::system_clock::time_point now) {
    auto received = util::parse_timestamp(record.received_at);
    // An unparseable timestamp counts as outside the window; a time in the future gives a negative
    // age and counts as inside.
    return received && now - *received <= kRecoveryWindow;
}

// "10 starszych niż 24 h, 1 z nieczytelną kwotą": the reasons that apply.
std::string reasons_text(const UndeliveredAtStart& undelivered) {
    std::string text;
    // Zero counts are left out, so a single reason has no comma and no reason gives an empty text.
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

// The reasons an expired mark remembers for the report.
constexpr const char* kTooOld = "too_old";
// These exact strings are written as an expired mark's text and compared back in
// report_unreported; changing one leaves marks already stored with the old string counted under no
// reason.
constexpr const char* kNoRelay = "no_relay";
constexpr const char* kUnreadableAmount = "unreadable_amount";

using Kind = storage::PendingWrite::Kind;

// The reason a mark is remembered as unreported with; empty: none.
std::string_view remembered_reason(const storage::PendingWrite& mark) {
    // Interruption marks report the shared interrupted error, marks that keep their reason in the
    // text report that text, and the rest report nothing; an empty text also counts as nothing at
    // the caller.
    switch (storage::effect_of(mark.kind).mark) {
    case storage::WriteEffect::Mark::interrupted: return storage::kInterruptedError;
    case storage::WriteEffect::Mark::reason_in_text: return mark.text;
    case storage::WriteEffect::Mark::none:
    case storage::WriteEffect::Mark::forget: break;
    }
    return {};
}

// One WARN line and one notification for every mark of a non-test alert not
// reported yet: those the database holds (this start's and any earlier
// start's that was stopped before its report) and `unwritten`, this start's
// marks the database could not take yet. Nothing when there is none. Each is
// then forgotten through the write-behind list (journaled while the database
// takes no writes), so no later start reports it again.
void report_unreported(storage::MessageStore& messages, WriteBehind& writes,
                       const std::vector<storage::PendingWrite>& unwritten, bool notifications) {
    // Keyed by id, so a mark both stored and unwritten is reported once, with the unwritten reason
    // assigned last; the map also puts the forget writes in id order.
    std::map<std::string, std::string> reasons;  // by alert id
    auto stored = messages.unreported_marks();
    // A failed read is logged and the unwritten marks are still reported.
    if (!stored) {
        QV_ERROR(kTarget, "[Storage] Nie udało się odczytać oznaczonych alertów: {}", stored.error().display());
    } else {
        for (auto& mark : *stored) reasons[mark.message_id] = std::move(mark.reason);
    }
    for (const storage::PendingWrite& mark : unwritten)
        if (auto reason = remembered_reason(mark); !reason.empty()) reasons[mark.alert_id] = std::string(reason);
    if (reasons.empty()) return;
    UndeliveredAtStart undelivered;
    std::size_t interrupted = 0;
    // A reason matching none of these strings counts toward neither number but is still forgotten
    // below.
    for (const auto& [id, reason] : reasons) {
        if (reason == storage::kInterruptedError) ++interrupted;
        if (reason == kNoRelay) ++undelivered.no_relay;
        if (reason == kTooOld) ++undelivered.too_old;
        if (reason == kUnreadableAmount) ++undelivered.unreadable_amount;
    }
    const std::size_t never_sent = undelivered.total();
    std::string never_sent_text = fmt::format("{} nigdy niewysłanych", never_sent);
    // E.g. too_old 2 and unreadable_amount 1 give "3 nigdy niewysłanych (2 starszych niż … h, 1 z
    // nieczytelną kwotą)"; with a total of 0 the parenthesis is dropped.
    if (never_sent > 0) never_sent_text += " (" + reasons_text(undelivered) + ")";
    QV_WARN(kTarget,
            "[Storage] Oznaczono jako \"interrupted\" alerty, których program sam nie przekaże: {} przerwanych w "
            "trakcie wysyłki (mogły dotrzeć do StreamElements), {}. Sprawdź je w panelu i w razie potrzeby wyślij "
            "ponownie.",
            interrupted, never_sent_text);
    platform::notify_desktop(notifications, "Błąd Quorvane",
                             fmt::format("Nieprzekazane alerty: {} przerwanych w trakcie wysyłki, {} niewysłanych. "
                                         "Sprawdź panel.",
                                         interrupted, never_sent));
    // One reported write per remembered id, carrying only the kind and the id, handed over
    // together in one write_all call.
    std::vector<storage::PendingWrite> forget;
    forget.reserve(reasons.size());
    for (const auto& [id, reason] : reasons) {
        storage::PendingWrite reported;
        reported.kind = Kind::reported;
        reported.alert_id = id;
        forget.push_back(std::move(reported));
    }
    writes.write_all(std::move(forget));
}


using detail::Known;

bool is_delivered(EntryState state) {
    return state == EntryState::delivered || state == EntryState::delivered_with_fingerprint;
}

// A mark about the alert: from its row, else from what a journaled write
// tells of it (`told`, may be null), so that the mark adds the row its
// message record lost to damage.
storage::PendingWrite mark(Kind kind, std::string_view id, const Known& known,
                           const storage::PendingWrite* told, std::string text = {}) {
    // With a known row the mark is built from it; otherwise only kind, id and text are set, plus
    // nickname and amount from told when there is one.
    if (known.row) return storage::PendingWrite::about(kind, *known.row, std::move(text));
    storage::PendingWrite write;
    write.kind = kind;
    write.alert_id = std::string(id);
    write.text = std::move(text);
    if (told) {
        write.nickname = told->nickname;
        write.amount = told->amount;
    }
    return write;
}

}  // namespace

// Called once per journaled write, in journal order, so each write's effect lands on top of the
// earlier ones; the claim and the row are updated independently.
void detail::play(Known& known, const storage::PendingWrite& write) {
    using Claim = storage::WriteEffect::Claim;
    using Row = storage::WriteEffect::Row;
    const storage::WriteEffect& effect = storage::effect_of(write.kind);
    switch (effect.claim) {
    case Claim::keep: break;
    case Claim::pending:
        // A delivered claim stays delivered and is not reopened by a later pending write.
        if (!is_delivered(known.claim)) {
            known.claim = EntryState::pending;
            known.open_claim = true;
        }
        break;
    case Claim::deliver:
    case Claim::deliver_fingerprinted:
        // E.g. a fingerprinted delivery with text followed by a plain delivery leaves
        // delivered_with_fingerprint; a fingerprinted delivery with empty text counts as plain.
        if (effect.claim == Claim::deliver_fingerprinted && !write.text.empty()) {
            known.claim = EntryState::delivered_with_fingerprint;
        } else if (known.claim != EntryState::delivered_with_fingerprint) {
            known.claim = EntryState::delivered;
        }
        known.open_claim = false;
        break;
    case Claim::release:
        // Only a pending claim is dropped; a delivered one survives a release, and either way the
        // claim is no longer open.
        if (known.claim == EntryState::pending) known.claim = EntryState::none;
        known.open_claim = false;
        break;
    }
    switch (effect.row) {
    case Row::keep:
    case Row::email: break;
    case Row::insert:
        // A row already read from the database is kept; an inserted row with no receipt time takes
        // the write's time.
        if (!known.row && write.row) {
            known.take(*write.row);
            if (known.row->received_at.empty()) known.row->received_at = write.at;
        }
        break;
    case Row::sent:
    case Row::failed:
        // With no row from the database or an insert, the row may be rebuilt from the outcome
        // write itself so the sent or failed state has a row to land on.
        if (!known.row) {
            if (auto row = storage::row_from_outcome(write)) known.take(std::move(*row));
        }
        if (known.row) {
            known.row->received_se = effect.row == Row::sent;
            known.row->error = effect.row == Row::sent ? std::nullopt
                                                       : std::optional<std::string>(storage::row_error_of(write));
        }
        break;
    }
}

std::optional<domain::Alert> alert_from_record(const storage::MessageRecord& record, const std::string& receiver_id) {
    // White space is trimmed before parsing; an unparseable or non-finite amount gives no alert,
    // which the caller counts as an unreadable amount.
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
    // An unparseable date leaves created_at without a value instead of dropping the alert.
    alert.created_at = util::parse_timestamp(record.date_message);
    alert.test = record.test;
    alert.resent = record.resent;
    return alert;
}

RecoveryOutcome recover_unfinished(storage::DedupStore& dedup, storage::MessageStore& messages,
                                   const DeliveryLedger& ledger, const std::vector<config::RelayConfig>& relays,
                                   bool notifications, storage::Clock clock) {
    RecoveryOutcome outcome;
    // One list per relay, indexed like relays, so relay_of's index is used directly.
    outcome.to_deliver.resize(relays.size());
    // A supplied clock replaces the system clock for the window test.
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    const std::vector<storage::PendingWrite> journaled = ledger.writes->left_behind();

    // What the database shows: its unfinished rows, then every other id the
    // journal names; in this order, which is the order of arrival. The ids are
    // views of the rows read and of the journal's writes, which stay put.
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, Known> known;
    auto unfinished = messages.unfinished_messages();
    // After a failed read only the journal's ids are recovered.
    if (!unfinished) {
        QV_ERROR(kTarget, "[Storage] Nie udało się sprawdzić nieprzekazanych alertów: {}", unfinished.error().display());
    } else {
        known.reserve(unfinished->size() + journaled.size());
        order.reserve(unfinished->size());
        for (storage::MessageRecord& record : *unfinished) {
            order.push_back(record.id);
            // The address stays valid because unfinished is not resized after this loop.
            known[record.id].row = &record;
        }
    }
    std::unordered_set<std::string_view> unreadable;
    auto read_state = [&](std::string_view id, Known& entry) {
        auto state = dedup.entry_state(id);
        if (!state) {
            QV_ERROR(kTarget, "[Storage] Nie udało się sprawdzić alertu {}: {}", domain::short_id(id),
                     state.error().display());
            unreadable.insert(id);
            return;
        }
        entry.claim = *state;
    };
    // The unfinished rows' claims in one read; one by one only when that
    // fails, so that an id whose claim cannot be read is named alone.
    auto states = dedup.entry_states(order);
    // The batch result is indexed like order; if the batch read fails each id is read alone, and
    // only those that fail become unreadable.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (states) {
            known[order[i]].claim = (*states)[i];
        } else {
            read_state(order[i], known[order[i]]);
        }
    }
    for (const storage::PendingWrite& write : journaled) {
        // Skips ids the database showed and ids repeated in the journal, so each id enters order
        // once, at its first appearance.
        if (known.count(write.alert_id) != 0) continue;
        order.push_back(write.alert_id);
        Known& entry = known[write.alert_id];
        auto row = messages.get_message(write.alert_id);
        // A failed lookup makes the id unreadable; a missing row leaves it without one, for play
        // to rebuild from the journal.
        if (row) {
            if (*row) entry.take(std::move(**row));
        } else {
            unreadable.insert(write.alert_id);
        }
        // The claim is read even when the row read failed, so a failing claim read is logged too.
        read_state(write.alert_id, entry);
    }
    // Per alert, the last journaled write that names its donor.
    std::unordered_map<std::string_view, const storage::PendingWrite*> told;
    // Runs after every database claim is read, so the journal's writes are applied on top of what
    // the database shows.
    for (const storage::PendingWrite& write : journaled) {
        detail::play(known[write.alert_id], write);
        // Later writes overwrite earlier ones, so told keeps the last write naming a donor; the
        // pointers stay valid because journaled lives until return.
        if (!write.nickname.empty()) told[write.alert_id] = &write;
    }
    auto told_of = [&told](std::string_view id) -> const storage::PendingWrite* {
        auto found = told.find(id);
        return found == told.end() ? nullptr : found->second;
    };

    std::vector<storage::PendingWrite> marks;
    marks.reserve(order.size());
    for (std::string_view id : order) {
        const Known& entry = known[id];
        if (unreadable.count(id) != 0) {
            // Nothing can be decided for it; a claim the journal left open must
            // still keep Tipply's copies from being sent again in this run.
            if (entry.open_claim) ledger.claims->hold_write(id, ClaimRegistry::Outcome::delivered);
            continue;
        }
        // A claim the journal left open that is still pending means a send may have begun; it is
        // marked interrupted before the row is checked, even when no row is known.
        if (entry.open_claim && entry.claim == EntryState::pending) {
            marks.push_back(mark(Kind::interrupted, id, entry, told_of(id)));
            ++outcome.interrupted;
            continue;
        }
        // No row, a row already received, or a row with an error: nothing is left to settle.
        if (!entry.row || entry.row->received_se || entry.row->error) continue;
        const storage::MessageRecord& record = *entry.row;
        if (entry.claim == EntryState::delivered_with_fingerprint) {
            marks.push_back(mark(Kind::sent, id, entry, told_of(id)));
            ++outcome.completed;
            continue;
        }
        if (entry.claim == EntryState::delivered) {
            // Delivered without a fingerprint: the message is closed as failed with the
            // duplicate-lock error instead of as sent.
            marks.push_back(mark(Kind::message_failed, id, entry, told_of(id), std::string(storage::kDuplicateLockedError)));
            ++outcome.completed;
            continue;
        }
        if (entry.claim == EntryState::pending) {
            marks.push_back(mark(Kind::interrupted, id, entry, told_of(id)));
            ++outcome.interrupted;
            continue;
        }

        auto relay = relay_of(record, relays);
        const bool recent = within_window(record, now);
        std::optional<domain::Alert> alert;
        // Only a non-test record with a relay, inside the window and with a readable amount is
        // queued again.
        if (!record.test && relay && recent) alert = alert_from_record(record, relays[*relay].receiver_id);
        if (alert) {
            outcome.to_deliver[*relay].push_back(std::move(*alert));
            ++outcome.redelivered;
            continue;
        }
        ++outcome.expired;
        std::string reason;
        // The first failing check picks the reason: a record with no relay that is also too old
        // counts only under no_relay.
        if (record.test) {
            // a test message is marked, never reported
        } else if (!relay) {
            ++outcome.undelivered.no_relay;
            reason = kNoRelay;
        } else if (!recent) {
            ++outcome.undelivered.too_old;
            reason = kTooOld;
        } else {
            ++outcome.undelivered.unreadable_amount;
            reason = kUnreadableAmount;
        }
        marks.push_back(mark(Kind::expired, id, entry, told_of(id), std::move(reason)));
    }

    const std::size_t mark_count = marks.size();
    // All marks go in one call; on failure they stay in marks for the report below.
    auto settled = ledger.writes->settle_start(marks);
    outcome.written = settled.has_value();
    if (!settled) {
        QV_ERROR(kTarget,
                 "[Storage] Nie udało się zapisać wyników odzyskiwania po przerwanym działaniu: {}. Na zapis czeka {} "
                 "oznaczeń ({} przerwanych w trakcie wysyłki, {} niewysłanych) i {} zapisów z pliku {}; alerty "
                 "przerwane w trakcie wysyłki nie zostaną wysłane ponownie.",
                 settled.error().display(), mark_count, outcome.interrupted, outcome.undelivered.total(),
                 journaled.size(), storage::kWriteJournalFileName);
    } else if (outcome.redelivered + outcome.interrupted + outcome.expired + outcome.completed > 0) {
        QV_INFO(kTarget,
                "[Storage] Odzyskiwanie po przerwanym działaniu: {} alertów do przekazania, {} przerwanych w trakcie "
                "wysyłki, {} oznaczonych jako przerwane bez wysyłki, {} uzupełnionych.",
                outcome.redelivered, outcome.interrupted, outcome.expired, outcome.completed);
    }
    // On success only the marks the database reports are warned about; on failure this start's
    // marks are passed as unwritten so they are still reported.
    if (settled) marks.clear();
    report_unreported(messages, *ledger.writes, marks, notifications);
    return outcome;
}

}  // namespace quorvane::services
