/*
 * Cleans alert texts and turns JSON members into text. `sanitize_alert_text` works in a fixed
 * order: it replaces img tags with their alt text, drops control characters, trims, falls back and
 * truncates. Because tags go first, '<img src="a" alt="x">' alone becomes "x" rather than falling
 * back.
 */
#include "domain/alert_text.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "util/number.h"
#include "util/text.h"

namespace quorvane::domain {
namespace {

// RE2's \s is ASCII only; the tag's white space is every Unicode White_Space character.
constexpr std::string_view kUnicodeWhiteSpaceClass =
    R"([\x{09}-\x{0D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

// Requires the pattern to contain `\s`; only its first occurrence is replaced, by the class.
std::string re2_pattern() {
    std::string pattern(kImgAltPattern);
    const auto at = pattern.find(R"(\s)");
    pattern.replace(at, 2, kUnicodeWhiteSpaceClass);
    return pattern;
}

// Compiled on first use (thread-safe static initialisation), then only read.
const RE2& img_alt_regex() {
    // Quiet keeps RE2 from logging; a failed compile is handled just below.
    static const RE2 regex(re2_pattern(), RE2::Quiet);
    // A bad pattern ends the process instead of letting texts through unfiltered.
    if (!regex.ok()) {
        std::fputs("regex compile failed\n", stderr);
        std::abort();
    }
    return regex;
}

bool is_dropped_control(char32_t c) {
    // TAB and LF are kept, while CR, DEL and U+0080..U+009F go, so "a\r\nb" gives "a\nb".
    return (c <= 0x1F && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F);
}

std::string drop_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = util::next_char(text, pos);
        // Copies the character's original bytes.
        if (!is_dropped_control(c)) out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace

std::string sanitize_alert_text(const std::optional<std::string>& value, std::string_view fallback,
                                std::size_t limit) {
    // The fallback is truncated too: "anonymous" with limit 5 gives "anony".
    if (!value) return std::string(util::truncate_chars(fallback, limit));
    std::string text = *value;
    // Every match starts with "<": most texts, which have none, skip the
    // regular expression (three texts on each alert's way to its tip).
    if (text.find('<') != std::string::npos) RE2::GlobalReplace(&text, img_alt_regex(), R"(\1)");
    text = drop_control_characters(text);
    std::string_view result = util::trim_white_space(text);
    // The fallback itself is neither cleaned nor trimmed, and "\x01 " ends up as the fallback.
    if (result.empty()) result = fallback;
    return std::string(util::truncate_chars(result, limit));
}

std::optional<std::string> json_value_to_text(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        // Non-negative integers normally arrive as number_unsigned; both branches give plain
        // decimal, e.g. 42 gives "42".
        return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return util::format_json_f64(value.get<double>());
    case nlohmann::json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (util::trim_white_space(text).empty()) return std::nullopt;
        // Returns the original string, blanks included.
        return text;
    }
    default:
        return std::nullopt;
    }
}

}  // namespace quorvane::domain
