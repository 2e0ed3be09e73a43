/*
 * Describes what each kind of pending write does through one constant table indexed by kind, and
 * builds writes from an alert or from a stored record. It also turns writes into a compact JSON
 * journal line and parses such lines back. A compile-time check keeps the table in enum order, so
 * effect_of can index it directly; apply_one reads the claim, row and mark steps of each write
 * from it. row_error_of and row_from_outcome derive a failed row's error text and a minimal
 * replacement row from a write. parse_journal_line accepts a line only when its kind name is known
 * and its id is not empty, and, for a message, only with a row of the same id.
 */
#include "storage/pending_write.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "storage/store_common.h"
#include "util/json.h"
#include "util/number.h"
#include "util/time.h"

namespace quorvane::storage {
namespace {

using Kind = PendingWrite::Kind;
using Claim = WriteEffect::Claim;
using Row = WriteEffect::Row;
using Settles = WriteEffect::Settles;
using Mark = WriteEffect::Mark;

// The one table of what each kind of write does, in the order of Kind.
constexpr std::array<WriteEffect, 13> kEffects{{
    {Kind::message, "message", Claim::keep, Row::insert, {}, Mark::none, Settles::nothing, false},
    {Kind::email, "email", Claim::keep, Row::email, {}, Mark::none, Settles::nothing, false},
    {Kind::claim, "claim", Claim::pending, Row::keep, {}, Mark::none, Settles::nothing, false},
    {Kind::delivered, "delivered", Claim::deliver_fingerprinted, Row::sent, {}, Mark::none, Settles::delivered, true},
    {Kind::duplicate_locked, "duplicate_locked", Claim::deliver, Row::failed, kDuplicateLockedError, Mark::none,
     Settles::delivered, false},
    {Kind::failed, "failed", Claim::release, Row::failed, {}, Mark::none, Settles::released, false},
    // A re-send that failed: what the run knew of the alert before stays.
    {Kind::release, "release", Claim::release, Row::keep, {}, Mark::none, Settles::nothing, false},
    {Kind::sent, "sent", Claim::keep, Row::sent, {}, Mark::none, Settles::nothing, true},
    {Kind::message_failed, "message_failed", Claim::keep, Row::failed, {}, Mark::none, Settles::nothing, false},
    {Kind::resent, "resent", Claim::deliver, Row::sent, {}, Mark::none, Settles::delivered, true},
    {Kind::interrupted, "interrupted", Claim::deliver, Row::failed, kInterruptedError, Mark::interrupted,
     Settles::delivered, false},
    {Kind::expired, "expired", Claim::keep, Row::failed, kInterruptedError, Mark::reason_in_text, Settles::nothing,
     false},
    {Kind::reported, "reported", Claim::keep, Row::keep, {}, Mark::forget, Settles::nothing, false},
}};

// Entry i must hold kind i, so swapping two rows of kEffects stops the build.
constexpr bool table_in_kind_order() {
    for (std::size_t i = 0; i < kEffects.size(); ++i)
        if (static_cast<std::size_t>(kEffects[i].kind) != i) return false;
    return true;
}
static_assert(table_in_kind_order(), "kEffects lists every kind once, in the order of PendingWrite::Kind");

// A linear search by name. An unknown name gives none; every name journal_line writes comes from
// this same table and maps back.
std::optional<Kind> kind_named(std::string_view name) {
    for (const WriteEffect& effect : kEffects)
        if (effect.name == name) return effect.kind;
    return std::nullopt;
}

// Uses the member names message_record_object writes, except received_se, which is not among the
// fields, so a row read back keeps received_se false.
std::optional<util::JsonError> read_row(const util::JsonNode& node, const std::string& path, MessageRecord& row) {
    const util::FieldSpec fields[] = {
        util::field("id", row.id),
        util::field("nickname", row.nickname),
        util::field("email", row.email),
        util::field("message", row.message),
        util::field("date_message", row.date_message),
        util::field("received_at", row.received_at),
        util::field("test", row.test),
        util::field("resent", row.resent),
        util::field("amount", row.amount),
        util::field("goal_title", row.goal_title),
        util::field("goal_id", row.goal_id),
        util::field("user_tag", row.user_tag),
        util::field("source", row.source),
        util::field("error", row.error),
    };
    return util::read_record(node, path, "MessageRow", fields);
}

}  // namespace

// at is left empty, so apply stamps the write with its own time.
PendingWrite PendingWrite::about(Kind kind, const domain::Alert& alert, std::string text) {
    PendingWrite write;
    write.kind = kind;
    write.alert_id = alert.id;
    write.text = std::move(text);
    write.nickname = alert.short_nickname;
    write.amount = alert.amount;
    return write;
}

PendingWrite PendingWrite::message(const domain::Alert& alert, const std::optional<std::string>& user_tag,
                                   std::optional<std::string> error) {
    // received_at stays empty for insert_row to fill, and date_message is empty when the alert has
    // no creation time; absent goal and tag texts become empty strings, which insert_row binds as
    // no value.
    PendingWrite write = about(Kind::message, alert);
    MessageRecord row;
    row.id = alert.id;
    row.nickname = alert.short_nickname;
    row.message = alert.message;
    if (alert.created_at) row.date_message = util::timestamp_text(*alert.created_at);
    row.test = alert.test;
    row.resent = alert.resent;
    row.amount = util::zloty_text(alert.amount);
    row.goal_title = alert.goal_title.value_or(std::string{});
    row.goal_id = alert.goal_id.value_or(std::string{});
    row.user_tag = user_tag.value_or(std::string{});
    row.source = alert.source;
    row.error = std::move(error);
    write.row = std::move(row);
    return write;
}

// The amount is parsed back from the record's text; a text that is no finite number leaves amount
// at its default.
PendingWrite PendingWrite::about(Kind kind, const MessageRecord& record, std::string text) {
    PendingWrite write;
    write.kind = kind;
    write.alert_id = record.id;
    write.text = std::move(text);
    write.nickname = record.nickname;
    if (auto zloty = util::parse_finite_f64(record.amount)) write.amount = util::zloty_to_grosze(*zloty);
    return write;
}

bool PendingWrite::records_tip() const {
    return effect_of(kind).records_tip;
}

const WriteEffect& effect_of(Kind kind) {
    // at() throws std::out_of_range for a kind value past the table's end.
    return kEffects.at(static_cast<std::size_t>(kind));
}

std::string_view row_error_of(const PendingWrite& write) {
    const WriteEffect& effect = effect_of(write.kind);
    // A fixed error in the table wins: duplicate_locked, interrupted and expired store it, so an
    // expired write's text becomes only its mark reason. failed and message_failed store the
    // write's text instead.
    return effect.error.empty() ? std::string_view(write.text) : effect.error;
}

std::optional<MessageRecord> row_from_outcome(const PendingWrite& write) {
    const Row row_effect = effect_of(write.kind).row;
    // A replacement row needs a nickname, since the column is NOT NULL, and applies only to
    // sending or failing outcomes.
    if (write.nickname.empty() || (row_effect != Row::sent && row_effect != Row::failed)) return std::nullopt;
    // Only id, nickname, amount, time and the resent flag are set; insert_row fills received_at,
    // and then date_message, when the time is empty.
    MessageRecord row;
    row.id = write.alert_id;
    row.nickname = write.nickname;
    row.amount = util::zloty_text(write.amount);
    row.received_at = write.at;
    row.resent = write.kind == Kind::resent;
    return row;
}

std::string journal_line(const PendingWrite& write) {
    // Members are written in a fixed order, with "row" present only when the write carries one.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["kind"] = effect_of(write.kind).name;
    object["id"] = write.alert_id;
    object["at"] = write.at;
    object["text"] = write.text;
    object["nickname"] = write.nickname;
    object["amount"] = write.amount;
    if (write.row) object["row"] = detail::message_record_object(*write.row);
    return util::dump_compact(object);
}

std::optional<PendingWrite> parse_journal_line(std::string_view line) {
    auto tree = util::parse_json_tree(line);
    if (!tree) return std::nullopt;
    PendingWrite write;
    std::string kind;
    MessageRecord row;
    bool has_row = false;
    auto take_row = [&](const util::JsonNode& node, const std::string& path) {
        has_row = true;
        return read_row(node, path, row);
    };
    const util::FieldSpec fields[] = {
        util::field("kind", kind),
        util::field("id", write.alert_id),
        util::field("at", write.at),
        util::field("text", write.text),
        util::field("nickname", write.nickname),
        util::field("amount", write.amount),
        util::record_field("row", take_row, /*may_be_missing=*/true),
    };
    // Any field read error rejects the whole line.
    if (util::read_record(*tree, "", "JournalRecord", fields)) return std::nullopt;
    auto named = kind_named(kind);
    if (!named || write.alert_id.empty()) return std::nullopt;
    write.kind = *named;
    // Only a message keeps its row, and only when the row's id matches the line's id; any other
    // kind drops a row it was given.
    if (write.kind == Kind::message) {
        if (!has_row || row.id != write.alert_id) return std::nullopt;
        write.row = std::move(row);
    }
    return write;
}

}  // namespace quorvane::storage
