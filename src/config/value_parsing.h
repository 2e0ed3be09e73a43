#pragma once
// The value rules of config.ini and its environment overrides. Pure functions.
//
// Trimming removes Unicode White_Space at both ends; case mapping is the full
// Unicode mapping. Numbers that cannot be parsed give none and the caller uses
// its default silently; only bools can fail (with a ConfigError).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "config/config_error.h"
#include "platform/dirs.h"

namespace quorvane::config {

// Absent: `fallback`. Present: trimmed and lower-cased, "1"/"on"/"yes"/"true" are
// true, "0"/"off"/"no"/"false" false; anything else (the empty text included)
// is InvalidValue("bool", "Wartość '{value}' nie jest poprawnym bool (użyj on/off)")
// with the value as given.
boost::system::result<bool, ConfigError> parse_bool_setting(const std::optional<std::string>& value, bool fallback);

// Optional sign ('+', or '-' for the signed type only) and one or more decimal
// digits, after trimming; the number must fit the type.
std::optional<std::int64_t> parse_i64_setting(std::string_view text);
std::optional<std::uint16_t> parse_u16_setting(std::string_view text);
std::optional<std::uint32_t> parse_u32_setting(std::string_view text);

// A decimal floating-point number after trimming: optional sign, digits with an
// optional fraction and exponent, or inf/infinity/nan in any case. No comma.
std::optional<double> parse_f64_setting(std::string_view text);

// The first variable whose value is valid UTF-8 and non-empty after trimming
// gives its trimmed value; else the file value trimmed; else "".
std::string env_or_ini(const platform::EnvLookup& env, const std::string& first, const std::string& second,
                       const std::optional<std::string>& file_value);

// Every character that is neither alphabetic nor numeric becomes one '_'.
std::string env_name_part(std::string_view user);

// The text when it contains '@'; else none.
std::optional<std::string> keep_if_email(const std::optional<std::string>& text);

// The built-in fallback donor e-mail address (line 18 of the template).
std::string default_fallback_email();

// Seconds as a duration: NaN and negatives are the caller's business; values at
// or above the cap (10^6 s, infinities included) become the cap.
std::chrono::nanoseconds seconds_to_duration(double seconds);
inline constexpr double kMaxDurationSeconds = 1e6;

}  // namespace quorvane::config
