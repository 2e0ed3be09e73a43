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

constexpr std::array<std::pair<Kind, std::string_view>, 12> kKindNames{{
    {Kind::message, "message"},
    {Kind::email, "email"},
    {Kind::claim, "claim"},
    {Kind::delivered, "delivered"},
    {Kind::duplicate_locked, "duplicate_locked"},
    {Kind::failed, "failed"},
    {Kind::release, "release"},
    {Kind::sent, "sent"},
    {Kind::message_failed, "message_failed"},
    {Kind::resent, "resent"},
    {Kind::interrupted, "interrupted"},
    {Kind::expired, "expired"},
}};

// The kind's name in a journal line ("message", "claim", ...).
std::string_view kind_name(Kind kind) {
    for (const auto& [known, text] : kKindNames)
        if (known == kind) return text;
    return "message";
}

std::optional<Kind> kind_named(std::string_view name) {
    for (const auto& [kind, text] : kKindNames)
        if (text == name) return kind;
    return std::nullopt;
}

bool read_text(const nlohmann::json& object, const char* name, std::string& out) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return false;
    out = member->get<std::string>();
    return true;
}

bool read_flag(const nlohmann::json& object, const char* name, bool& out) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_boolean()) return false;
    out = member->get<bool>();
    return true;
}

std::optional<MessageRecord> read_row(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    MessageRecord row;
    const bool complete = read_text(object, "id", row.id) && read_text(object, "nickname", row.nickname) &&
                          read_text(object, "email", row.email) && read_text(object, "message", row.message) &&
                          read_text(object, "date_message", row.date_message) &&
                          read_text(object, "received_at", row.received_at) && read_flag(object, "test", row.test) &&
                          read_flag(object, "resent", row.resent) && read_text(object, "amount", row.amount) &&
                          read_text(object, "goal_title", row.goal_title) &&
                          read_text(object, "goal_id", row.goal_id) && read_text(object, "user_tag", row.user_tag) &&
                          read_text(object, "source", row.source);
    if (!complete) return std::nullopt;
    auto error = object.find("error");
    if (error == object.end()) return std::nullopt;
    if (error->is_string()) {
        row.error = error->get<std::string>();
    } else if (!error->is_null()) {
        return std::nullopt;
    }
    return row;
}

}  // namespace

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
    return kind == Kind::delivered || kind == Kind::resent || kind == Kind::sent;
}

std::string journal_line(const PendingWrite& write) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["kind"] = kind_name(write.kind);
    object["id"] = write.alert_id;
    object["at"] = write.at;
    object["text"] = write.text;
    object["nickname"] = write.nickname;
    object["amount"] = write.amount;
    if (write.row) object["row"] = detail::message_record_object(*write.row);
    return util::dump_compact(object);
}

std::optional<PendingWrite> parse_journal_line(std::string_view line) {
    auto parsed = util::parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& object = *parsed;
    PendingWrite write;
    std::string kind;
    if (!read_text(object, "kind", kind) || !read_text(object, "id", write.alert_id) ||
        !read_text(object, "at", write.at) || !read_text(object, "text", write.text) ||
        !read_text(object, "nickname", write.nickname))
        return std::nullopt;
    auto named = kind_named(kind);
    if (!named || write.alert_id.empty()) return std::nullopt;
    write.kind = *named;
    auto amount = object.find("amount");
    if (amount == object.end() || !amount->is_number_integer()) return std::nullopt;
    write.amount = amount->get<std::int64_t>();
    if (write.kind == Kind::message) {
        auto row = object.find("row");
        if (row == object.end()) return std::nullopt;
        write.row = read_row(*row);
        if (!write.row || write.row->id != write.alert_id) return std::nullopt;
    }
    return write;
}

}  // namespace quorvane::storage
