/*
 * Turns raw config.ini and environment texts into typed values. The number parsers only trim and
 * hand the text to util's parsers. `env_or_ini` lets an environment variable override the file
 * value. `seconds_to_duration` clamps a double before it becomes a nanosecond count.
 */
#include "config/value_parsing.h"

#include <cmath>

#include <fmt/format.h>

#include "util/number.h"
#include "util/text.h"

namespace quorvane::config {

// An absent value returns `fallback` unchecked, while a present blank one trims to "" and fails.
// The error text quotes the value untrimmed, e.g. " maybe ".
boost::system::result<bool, ConfigError> parse_bool_setting(const std::optional<std::string>& value, bool fallback) {
    if (!value) return fallback;
    // Full lower-casing lets "TRUE" or " Yes " match the same words as "true".
    const std::string word = util::to_lower_full(util::trim_white_space(*value));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "off" || word == "no" || word == "false") return false;
    return ConfigError::invalid_value("bool",
                                      fmt::format("Wartość '{}' nie jest poprawnym bool (użyj on/off)", *value));
}

std::optional<std::int64_t> parse_i64_setting(std::string_view text) {
    return util::parse_i64(util::trim_white_space(text));
}

std::optional<std::uint16_t> parse_u16_setting(std::string_view text) {
    return util::parse_u16(util::trim_white_space(text));
}

std::optional<std::uint32_t> parse_u32_setting(std::string_view text) {
    return util::parse_u32(util::trim_white_space(text));
}

std::optional<double> parse_f64_setting(std::string_view text) {
    return util::parse_f64(util::trim_white_space(text));
}

std::string env_or_ini(const platform::EnvLookup& env, const std::string& first, const std::string& second,
                       const std::optional<std::string>& file_value) {
    // Tries `first`, then `second`. A variable that is set but blank, or not valid UTF-8, falls
    // through to the next one instead of overriding the file with nothing. For example, first=""
    // and second=" x " give "x".
    for (const std::string* name : {&first, &second}) {
        const std::optional<std::string> value = env ? env(*name) : std::nullopt;
        if (!value || !util::is_valid_utf8(*value)) continue;
        const std::string_view trimmed = util::trim_white_space(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // The file value is trimmed but not checked for UTF-8.
    return file_value ? util::trimmed(*file_value) : std::string();
}

std::string env_name_part(std::string_view user) {
    std::string out;
    std::size_t pos = 0;
    while (pos < user.size()) {
        const std::size_t start = pos;
        // `next_char` decodes one character and moves `pos` past its bytes, so a multi-byte letter
        // is copied whole and a multi-byte symbol becomes a single '_'. For example, "Ala Kot-1"
        // gives "Ala_Kot_1".
        const char32_t c = util::next_char(user, pos);
        if (util::is_alphanumeric(c)) {
            out.append(user.substr(start, pos - start));
        } else {
            out += '_';
        }
    }
    return out;
}

std::optional<std::string> keep_if_email(const std::optional<std::string>& text) {
    // Only the presence of '@' is checked, so "a@" is kept.
    if (text && text->find('@') != std::string::npos) return text;
    return std::nullopt;
}

std::string default_fallback_email() { return "donor@quorvane.app"; }

std::chrono::nanoseconds seconds_to_duration(double seconds) {
    // Capped before conversion: a larger double (or infinity) has no nanosecond
    // count in 64 bits, and no delay or timeout of the program needs more.
    if (std::isnan(seconds) || seconds <= 0.0) return std::chrono::nanoseconds::zero();
    // Once past the check above, 1.5 gives 1500000000 ns and 2e6 is cut to 1e6, which gives 1e15
    // ns; zero, negatives and NaN give zero.
    if (seconds >= kMaxDurationSeconds) seconds = kMaxDurationSeconds;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace quorvane::config
