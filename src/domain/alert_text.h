#pragma once
// Clean-up of the text members of an incoming alert, before they enter an Alert.
//
// sanitize_alert_text(value, fallback, limit):
//   no value                -> the first `limit` characters of `fallback`;
//   otherwise: every <img ... alt="X" ...> tag (case-insensitive; the alt attribute
//   after a white-space character, its value in double quotes) becomes its alt
//   text X; characters U+0000..U+001F except TAB and LF, and U+007F..U+009F, are
//   dropped; white space (Unicode) is trimmed at both ends; an empty result takes
//   `fallback`; the result is cut to its first `limit` characters (scalar values).
// Runs in linear time (RE2); the expression is compiled once, on first use,
// thread-safely, and then shared without locking.
//
// json_value_to_text(value):
//   a number -> its JSON text (integers in decimal, others as format_json_f64);
//   a string that is not blank -> the string unchanged (surrounding blanks kept);
//   anything else (blank string, bool, null, array, object) -> none.
//
// Pure functions of their arguments; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::domain {

// The expression, character for character as written (before the Unicode
// white-space class is written out for RE2).
inline constexpr std::string_view kImgAltPattern = R"re((?i)<img[^>]*\salt="([^"]+)"[^>]*>)re";

std::string sanitize_alert_text(const std::optional<std::string>& value, std::string_view fallback,
                                std::size_t limit);

std::optional<std::string> json_value_to_text(const nlohmann::json& value);

}  // namespace quorvane::domain
