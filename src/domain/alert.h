#pragma once
// One validated donation (`Alert`) and the rules that turn a raw feed payload into
// one: `validate_alert` checks the members in a fixed order and returns the first
// failure as an `AlertValidationError` with its Polish display text.
//
// Also the small derived values the relay keeps while it handles one alert:
// `short_id` (the alert's label in log lines and notifications), `short_nickname`
// and the donation fingerprint of the duplicate lock (`build_fingerprint`).
//
// Everything here is a pure function of its arguments; any thread may call it.
// Nothing throws across this header except std::bad_alloc.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvane::domain {

// Limits of the cleaned-up text members, in characters (Unicode scalar values).
inline constexpr std::size_t kNicknameLimit = 200;
inline constexpr std::size_t kShortNicknameLength = 25;
inline constexpr std::size_t kMessageLimit = 2000;
inline constexpr std::size_t kSourceLimit = 50;
inline constexpr std::size_t kGoalTitleLimit = 200;
// Length of `short_id`, in bytes.
inline constexpr std::size_t kShortIdLength = 8;
// Accepted amounts, in grosze (both ends inclusive).
inline constexpr std::int64_t kAmountMin = 0;
inline constexpr std::int64_t kAmountMax = 100000000;

// One validated donation. Alerts built by `validate_alert` carry cleaned-up texts;
// alerts built elsewhere (test tips, re-sent messages) fill the same fields as they are.
struct Alert {
    std::string id;              // UUID text as received, trimmed; message id and de-duplication key
    std::string receiver_id;     // Tipply receiver UUID text as received, trimmed
    std::string nickname;        // cleaned up, at most 200 characters, "anonymous" when none
    std::string short_nickname;  // the first 25 characters of `nickname`
    std::string message;         // cleaned up, at most 2000 characters (+ " #tag" in multi-user mode)
    std::string source;          // cleaned up, at most 50 characters, "unknown" when none
    std::optional<std::string> goal_id;
    std::optional<std::string> goal_title;  // absent when empty after clean-up
    std::int64_t amount = 0;                // grosze, 0 to 100000000
    std::optional<std::int64_t> commission; // as received; nothing reads it later
    std::optional<std::chrono::system_clock::time_point> created_at;  // UTC
    bool test = false;
    bool resent = false;
};

// Why a payload was rejected; the kinds are listed in the order the checks run.
struct AlertValidationError {
    enum class Kind {
        NotObject,             // the payload is not a JSON object
        InvalidUuid,           // `field` ("receiver_id" or "id") is not a UUID text
        ForeignReceiver,       // receiver_id differs from the relay's configured one
        AmountNotInteger,      // amount absent, not an integer, or above the 64-bit limit
        AmountOutOfRange,      // amount below 0 or above 100000000
        CommissionNotInteger,  // commission present, not null and not a 64-bit integer
        FlagsNotBool,          // test or resent present and not a bool (null included)
        CreatedAtNotIso,       // created_at is a non-blank text that is no time stamp
    };
    Kind kind;
    std::string field;  // only for InvalidUuid: the member's name

    friend bool operator==(const AlertValidationError&, const AlertValidationError&) = default;
};

// The Polish display text of a validation error, e.g. "Pole id nie jest poprawnym UUID".
std::string fmt_alert_error(const AlertValidationError& error);

using AlertOrError = std::variant<Alert, AlertValidationError>;

// Validates one feed payload for the relay whose configured receiver id is
// `configured_receiver_id` (compared byte for byte, untrimmed). The first failing
// check decides the error; members not named by the checks are ignored.
AlertOrError validate_alert(const nlohmann::json& payload, std::string_view configured_receiver_id);

// The first 8 bytes of an alert id (the whole id when shorter).
std::string short_id(std::string_view id);

// The first 25 characters (Unicode scalar values) of a nickname.
std::string short_nickname(std::string_view nickname);

// The donation fingerprint of the duplicate lock:
// "receiver_id|nickname words, lower-cased|amount|message words", where the
// words are split at Unicode white space and joined with single spaces.
std::string build_fingerprint(const Alert& alert);

}  // namespace quorvane::domain
