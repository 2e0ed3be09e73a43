/*
 * Turns one decoded feed payload into an `Alert`, or the first failed check, and derives the
 * per-alert labels and the duplicate-lock fingerprint. The member readers are lenient: a missing
 * or wrongly typed text reads as empty or none. Type problems therefore show up only through the
 * UUID, integer, flag and time-stamp checks. Text clean-up runs only after every check has passed.
 */
#include "domain/alert.h"

#include <limits>

#include <fmt/format.h>

#include "domain/alert_text.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvane::domain {
namespace {

using Kind = AlertValidationError::Kind;

// `field` stays empty except for InvalidUuid.
AlertValidationError error_of(Kind kind, std::string field = {}) {
    return AlertValidationError{kind, std::move(field)};
}

// The member's value, or null when the object has no such member.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The member's text when it is a JSON string, else empty text.
std::string_view string_or_empty(const nlohmann::json& object, const char* name) {
    const auto* value = member(object, name);
    if (value == nullptr || !value->is_string()) return {};
    // A view into `payload`; `validate_alert` copies it into a std::string before the payload can
    // go away.
    return value->get_ref<const std::string&>();
}

// The member's text when it is a JSON string; none when absent or of another type.
std::optional<std::string> optional_string(const nlohmann::json& object, const char* name) {
    const auto* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get_ref<const std::string&>();
}

// A JSON number written as an integer that fits a signed 64-bit integer.
// nlohmann keeps non-negative integers as unsigned, so the upper limit is ours.
std::optional<std::int64_t> as_i64(const nlohmann::json& value) {
    // A non-negative value above the signed limit, e.g. 9223372036854775808, gives none. A float
    // such as 100.0 takes neither branch and is also rejected.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// "absent: false; a bool: its value; anything else (null included): an error".
std::optional<bool> read_flag(const nlohmann::json& object, const char* name) {
    const auto* value = member(object, name);
    // A missing flag counts as false.
    if (value == nullptr) return false;
    if (!value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// The words of `text` (split at Unicode white space, empty ones dropped),
// joined with one space. Invalid bytes stay as they are.
std::string join_words(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    // Spaces go only between words, so the result has no leading or trailing space.
    auto flush = [&](std::size_t end) {
        if (word_start == std::string_view::npos) return;
        if (!out.empty()) out.push_back(' ');
        out.append(text.substr(word_start, end - word_start));
        word_start = std::string_view::npos;
    };
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = util::next_char(text, pos);
        if (util::is_white_space(c)) {
            flush(start);
        } else if (word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    // Emits the last word, which ends at the end of the text.
    flush(text.size());
    return out;
}

}  // namespace

std::string fmt_alert_error(const AlertValidationError& error) {
    switch (error.kind) {
        case Kind::NotObject: return "Alert nie jest obiektem";
        case Kind::InvalidUuid: return fmt::format("Pole {} nie jest poprawnym UUID", error.field);
        case Kind::ForeignReceiver: return "Alert pochodzi z innego receiver_id";
        case Kind::AmountNotInteger: return "Pole amount musi być liczbą całkowitą w groszach";
        case Kind::AmountOutOfRange: return "Pole amount jest poza dozwolonym zakresem";
        case Kind::CommissionNotInteger: return "Pole commission musi być liczbą całkowitą lub null";
        case Kind::FlagsNotBool: return "Pola test i resent muszą być wartościami logicznymi";
        case Kind::CreatedAtNotIso: return "Pole created_at nie ma formatu ISO 8601";
    }
    // Reached only for a `kind` value outside the enumerators.
    return {};
}

AlertOrError validate_alert(const nlohmann::json& payload, std::string_view configured_receiver_id) {
    if (!payload.is_object()) return error_of(Kind::NotObject);

    Alert alert;

    // A `receiver_id` that is missing or not a string reads as "" and is reported as InvalidUuid.
    // Only the payload side is trimmed before the comparison.
    auto receiver = util::trim_white_space(string_or_empty(payload, "receiver_id"));
    if (!util::is_uuid(receiver)) return error_of(Kind::InvalidUuid, "receiver_id");
    // Checked before `id`, so an alert for another receiver is ForeignReceiver even when its `id`
    // is malformed.
    if (receiver != configured_receiver_id) return error_of(Kind::ForeignReceiver);
    alert.receiver_id = std::string(receiver);

    auto id = util::trim_white_space(string_or_empty(payload, "id"));
    if (!util::is_uuid(id)) return error_of(Kind::InvalidUuid, "id");
    alert.id = std::string(id);

    const auto* amount = member(payload, "amount");
    // A missing `amount` fails the same way as a non-integer one.
    std::optional<std::int64_t> grosze = amount != nullptr ? as_i64(*amount) : std::nullopt;
    if (!grosze) return error_of(Kind::AmountNotInteger);
    // Both ends are inclusive: 0 and 100000000 pass, while -1 and 100000001 give AmountOutOfRange.
    if (*grosze < kAmountMin || *grosze > kAmountMax) return error_of(Kind::AmountOutOfRange);
    alert.amount = *grosze;

    // A null `commission` counts as absent and leaves `commission` empty.
    if (const auto* commission = member(payload, "commission"); commission != nullptr && !commission->is_null()) {
        alert.commission = as_i64(*commission);
        if (!alert.commission) return error_of(Kind::CommissionNotInteger);
    }

    // Unlike `commission`, a null flag is an error.
    auto test = read_flag(payload, "test");
    if (!test) return error_of(Kind::FlagsNotBool);
    auto resent = read_flag(payload, "resent");
    if (!resent) return error_of(Kind::FlagsNotBool);
    alert.test = *test;
    alert.resent = *resent;

    // A non-string or blank `created_at` is ignored and `created_at` stays empty. Only non-blank
    // text that `parse_timestamp` rejects fails.
    if (auto created = optional_string(payload, "created_at")) {
        auto text = util::trim_white_space(*created);
        if (!text.empty()) {
            alert.created_at = util::parse_timestamp(text);
            if (!alert.created_at) return error_of(Kind::CreatedAtNotIso);
        }
    }

    // Any JSON type is accepted here. A bool, null, array, object or blank string gives no goal id
    // rather than an error.
    if (const auto* goal_id = member(payload, "goal_id")) alert.goal_id = json_value_to_text(*goal_id);

    alert.nickname = sanitize_alert_text(optional_string(payload, "nickname"), "anonymous", kNicknameLimit);
    // Derived from the cleaned nickname, so a missing nickname gives "anonymous".
    alert.short_nickname = short_nickname(alert.nickname);
    alert.message = sanitize_alert_text(optional_string(payload, "message"), "", kMessageLimit);
    alert.source = sanitize_alert_text(optional_string(payload, "source"), "unknown", kSourceLimit);
    auto goal_title = sanitize_alert_text(optional_string(payload, "goal_title"), "", kGoalTitleLimit);
    // A title that is empty after clean-up stays none rather than "".
    if (!goal_title.empty()) alert.goal_title = std::move(goal_title);

    return alert;
}

std::string short_id(std::string_view id) {
    // `substr` clamps, so for a UUID text such as "123e4567-e89b-..." the result is "123e4567".
    return std::string(id.substr(0, kShortIdLength));
}

std::string short_nickname(std::string_view nickname) {
    // Counts scalar values, so a multi-byte nickname is never cut inside a character.
    return std::string(util::truncate_chars(nickname, kShortNicknameLength));
}

std::string build_fingerprint(const Alert& alert) {
    // Only the nickname is lower-cased; the message keeps its case, and the id and goal are left
    // out. For example, receiver R, nickname " Ala  Kot", amount 500 and message "Hej  !" give
    // "R|ala kot|500|Hej !".
    return fmt::format("{}|{}|{}|{}", alert.receiver_id, util::to_lower_full(join_words(alert.nickname)),
                       alert.amount, join_words(alert.message));
}

}  // namespace quorvane::domain
