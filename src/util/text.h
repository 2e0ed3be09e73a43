#pragma once
// Unicode text helpers shared by every area.
//
// All texts are UTF-8 in std::string / std::string_view. Functions that need
// Unicode properties or case mappings use ICU; the rest work on bytes.
// Unless a function says otherwise, input is expected to be valid UTF-8; an
// invalid sequence is treated as one character U+FFFD (not white space) and is
// kept as it is where the function returns parts of its input.
// All functions are pure and safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::util {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the character that starts at byte `pos` and advances `pos` past it.
// An invalid or truncated sequence yields kReplacementChar and advances past its
// maximal invalid subsequence (at least one byte), as to_utf8_lossy replaces it.
// Requires pos < text.size().
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c` (a surrogate or a value above U+10FFFF
// appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space property (the definition trimming uses everywhere).
bool is_white_space(char32_t c);

// Unicode Alphabetic property or general category Nd/Nl/No.
bool is_alphanumeric(char32_t c);

// `text` without White_Space characters at both ends. The view points into `text`.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
inline std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Full Unicode case mappings without a locale (ß -> SS, final sigma handled).
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

// Only A-Z become a-z; every other byte stays.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Number of Unicode scalar values (for invalid input: characters as next_char counts them).
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of `text` (whole characters; never splits a sequence).
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quorvane::util
