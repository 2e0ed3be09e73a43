#pragma once
// UTC time stamps as RFC 3339 text, and saturating time arithmetic.
//
// Time points are std::chrono::system_clock::time_point (nanoseconds, years
// 1678..2261). Written by hand: the exact layouts below and the relaxed
// reading rules are the program's own. All functions are pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::util {

using TimePoint = std::chrono::system_clock::time_point;

// How the sub-second part is written.
enum class FractionDigits {
    automatic,  // none when zero; else 3, 6 or 9 digits (the fewest that keep the value exact)
    none,       // always cut to whole seconds
    milli,      // always 3 digits (truncated)
    micro,      // always 6 digits (truncated)
    nano,       // always 9 digits
};

enum class UtcOffsetStyle {
    plus_zero,  // "+00:00"
    zulu,       // "Z"
};

// YYYY-MM-DDTHH:MM:SS[.fraction]<offset> in UTC.
std::string format_rfc3339(TimePoint when, FractionDigits fraction = FractionDigits::automatic,
                           UtcOffsetStyle offset = UtcOffsetStyle::plus_zero);

// The store's time-stamp text: automatic fraction and "+00:00",
// e.g. 2024-05-01T12:00:00.120+00:00. Such texts sort as bytes in time order.
inline std::string timestamp_text(TimePoint when) { return format_rfc3339(when); }

// Strict RFC 3339 date-time: YYYY-MM-DD, "T", HH:MM:SS, optional "." and 1+ digits
// (digits after the ninth are ignored), then "Z"/"z" or +HH:MM / -HH:MM (at most 23:59).
// Second 60 is read as the first second of the next minute. The result is in UTC.
// None when the text does not match or the time is outside the TimePoint range.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// The relaxed form: like RFC 3339, but also a space or "t" between date and time,
// white space before each number and before the offset, 1..4-digit years (or a
// sign and any digits), 1..2-digit fields, the offset as the letters UTC in any
// case, and a numeric offset without a colon (+0100) or with spaces/colons
// between hours and minutes. Trailing white space is allowed.
std::optional<TimePoint> parse_relaxed_timestamp(std::string_view text);

// parse_rfc3339, failing that parse_relaxed_timestamp (the rule for alert creation times).
std::optional<TimePoint> parse_timestamp(std::string_view text);

// `when` moved by `days` whole days, or none when the result leaves the TimePoint
// range (the caller decides what an unrepresentable date means, e.g. purge nothing).
std::optional<TimePoint> add_days(TimePoint when, std::int64_t days);

// Longest duration that any configured or server-sent value may take.
inline constexpr std::chrono::seconds kMaxConfiguredDuration{1'000'000};

// Seconds as a duration, capped to [0, kMaxConfiguredDuration]; NaN gives 0.
std::chrono::nanoseconds seconds_to_duration(double seconds);

}  // namespace quorvane::util
