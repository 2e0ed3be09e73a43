// The start decides from the journal's writes played over what the database
// shows (detail::play) before it makes them (MessageStore::apply). Both must
// mean the same for every kind of write, from every state an alert can be in.
#include "services/recovery.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/stores.h"
#include "storage/storage_fixture.h"
#include "support/test_support.h"

namespace {

using quorvane::storage::DedupStore;
using quorvane::storage::MessageRecord;
using quorvane::storage::PendingWrite;
using EntryState = DedupStore::EntryState;
using Kind = PendingWrite::Kind;

// Every seeded claim row, message row, write and read-back in one case uses this one id, so play,
// apply, entry_state and get_message all concern the same alert.
constexpr const char* kId = "0b7c8a52-1f3e-4c2d-9a61-3e5f7a9b1c01";

// The messages row seeded before the write: none inserts nothing; unsent and failed both store
// received_se 0, failed with error delivery_failed; sent stores received_se 1 with a NULL error.
enum class RowBefore { none, unsent, sent, failed };

// Labels for SCOPED_TRACE and failure text; the trailing return is reached only for a value
// outside the listed enumerators.
const char* name_of(EntryState state) {
    switch (state) {
    case EntryState::none: return "no claim";
    case EntryState::pending: return "pending";
    case EntryState::delivered: return "delivered";
    case EntryState::delivered_with_fingerprint: return "delivered with fingerprint";
    }
    return "?";
}

const char* name_of(RowBefore row) {
    switch (row) {
    case RowBefore::none: return "no row";
    case RowBefore::unsent: return "row unsent";
    case RowBefore::sent: return "row sent";
    case RowBefore::failed: return "row failed";
    }
    return "?";
}

// Text is filled only for delivered, failed, message_failed, expired and email, and a row only for
// message; every other kind leaves both at their defaults, so each kind is tested with the fields
// it carries.
PendingWrite write_of(Kind kind) {
    PendingWrite write;
    write.kind = kind;
    write.alert_id = kId;
    write.at = "2026-12-15T10:00:00+00:00";
    write.nickname = "Widz";
    write.amount = 1250;
    if (kind == Kind::delivered) write.text = "odcisk";
    if (kind == Kind::failed || kind == Kind::message_failed) write.text = "delivery_failed";
    if (kind == Kind::expired) write.text = "too_old";
    if (kind == Kind::email) write.text = "widz@example.com";
    if (kind == Kind::message) {
        MessageRecord row;
        row.id = kId;
        row.nickname = "Widz";
        row.message = "cześć";
        row.amount = "12.50";
        row.source = "tipply";
        write.row = row;
    }
    return write;
}

// Defaulted equality compares all three members; an empty received_se stands for no row, and error
// is then left empty as well, so two no-row outcomes compare equal.
struct Seen {
    EntryState claim;
    std::optional<bool> received_se;  // none: no row
    std::optional<std::string> error;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// For example, pending with a sent row and no error reads "pending, row sent, error NULL".
std::string describe(const Seen& seen) {
    std::string text = name_of(seen.claim);
    if (!seen.received_se) return text + ", no row";
    return text + (*seen.received_se ? ", row sent" : ", row unsent") + ", error " + seen.error.value_or("NULL");
}

// Every kind, from every claim state and row state: the database after
// apply shows what play says it will.
TEST(ReplayEffects, PlayMeansWhatTheDatabaseWriteDoes) {
    // 13 kinds over 4 claim states over 4 row states make 208 cases, each on its own fresh
    // database.
    const std::vector<EntryState> claims = {EntryState::none, EntryState::pending, EntryState::delivered,
                                            EntryState::delivered_with_fingerprint};
    const std::vector<RowBefore> rows = {RowBefore::none, RowBefore::unsent, RowBefore::sent, RowBefore::failed};
    const std::vector<Kind> kinds = {Kind::message,   Kind::email,          Kind::claim,   Kind::delivered,
                                     Kind::duplicate_locked, Kind::failed,  Kind::release, Kind::sent,
                                     Kind::message_failed,   Kind::resent,  Kind::interrupted, Kind::expired,
                                     Kind::reported};
    for (Kind kind : kinds) {
        for (EntryState claim : claims) {
            for (RowBefore row : rows) {
                const PendingWrite write = write_of(kind);
                SCOPED_TRACE(std::string(quorvane::storage::effect_of(kind).name) + " over " + name_of(claim) + ", " +
                             name_of(row));
                // A new directory and store per case keeps one case's rows from leaking into the
                // next.
                qvtest::TempDir dir;
                auto stores = quorvane::storage::open_stores(dir.path(), 30);
                ASSERT_TRUE(stores);
                const auto db = dir / quorvane::storage::kDatabaseFileName;
                // Seed rows go in through raw SQL, so the starting state is set directly rather
                // than through the stores under test.
                qvtest::RawDb raw(db);
                const std::string id = kId;
                // Both delivered states store state delivered and differ only in whether
                // donation_fingerprint is NULL; none inserts no claim row at all.
                if (claim != EntryState::none) {
                    const std::string state = claim == EntryState::pending ? "pending" : "delivered";
                    const std::string fingerprint =
                        claim == EntryState::delivered_with_fingerprint ? "'stary odcisk'" : "NULL";
                    raw.exec("INSERT INTO delivered_alerts (alert_id, delivered_at, state, claimed_at, "
                             "donation_fingerprint) VALUES ('" + id + "', '2026-12-15T09:00:00+00:00', '" + state +
                             "', NULL, " + fingerprint + ")");
                }
                if (row != RowBefore::none) {
                    const std::string sent = row == RowBefore::sent ? "1" : "0";
                    const std::string error = row == RowBefore::failed ? "'delivery_failed'" : "NULL";
                    raw.exec("INSERT INTO messages (message_id, received_at, nickname, amount, received_se, error) "
                             "VALUES ('" + id + "', '2026-12-15T09:00:00+00:00', 'Widz', '12.50', " + sent + ", " +
                             error + ")");
                }

                quorvane::services::detail::Known known;
                known.claim = claim;
                // The outer check is whether the read succeeded and the inner one whether a row
                // exists; only an existing row is handed to known.
                if (auto stored = stores->messages.get_message(id); stored && *stored) known.take(**stored);
                // play changes only the in-memory known, so the database still holds the seeded
                // state when apply runs below.
                quorvane::services::detail::play(known, write);
                // If play leaves no row, received_se and error stay empty, matching how applied is
                // built from a missing row.
                Seen played{known.claim, std::nullopt, std::nullopt};
                if (known.row) {
                    played.received_se = known.row->received_se;
                    played.error = known.row->error;
                }

                // apply takes a pointer and a count, here the single write.
                ASSERT_TRUE(stores->messages.apply({&write, 1}));
                auto state = stores->dedup.entry_state(id);
                ASSERT_TRUE(state);
                Seen applied{*state, std::nullopt, std::nullopt};
                auto stored = stores->messages.get_message(id);
                ASSERT_TRUE(stored);
                // A successful read with no row leaves applied's row fields empty, the no-row form
                // that played uses.
                if (*stored) {
                    applied.received_se = (*stored)->received_se;
                    applied.error = (*stored)->error;
                }
                // On a mismatch both outcomes are printed in describe's form next to the kind and
                // starting state from the trace.
                EXPECT_EQ(played, applied) << "played: " << describe(played) << "\napplied: " << describe(applied);
            }
        }
    }
}

}  // namespace
