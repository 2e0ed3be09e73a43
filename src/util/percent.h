#pragma once
// Percent-encoding for addresses the program builds. Written by hand: a few
// lines, and the kept set must be exactly the unreserved characters.
// Pure functions, any thread.

#include <string>
#include <string_view>

namespace quorvane::util {

// Every byte except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex), so the
// result is always exactly one path segment ("/" and "%" included in the escape).
std::string percent_encode_path_segment(std::string_view bytes);

// The same set for one query component (a space becomes %20, "+" becomes %2B).
std::string percent_encode_query_component(std::string_view bytes);

// Decodes %XX escapes (either hex case); a "%" not followed by two hex digits stays
// as it is. With plus_as_space, "+" becomes a space (form decoding of query strings).
// The result is bytes; check is_valid_utf8 where text is required.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace quorvane::util
