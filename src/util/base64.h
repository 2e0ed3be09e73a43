#pragma once
// Base64 (RFC 4648) with the standard alphabet, and decoding over any 64-symbol
// alphabet (used by the hidden texts). Written by hand: the hidden texts need a
// caller-given alphabet that library codecs do not take. Pure, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

inline constexpr std::string_view kStandardBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// Decoding rules (standard and custom alphabets alike): each symbol is 6 bits,
// four symbols give three bytes; up to two "=" may end the text (padding is
// optional, and when given it must complete the last group of four). A symbol
// outside the alphabet, "=" elsewhere, or a length that leaves one symbol over
// is a failure (none). Unused low bits of the last symbol are ignored.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// `alphabet` must hold 64 distinct ASCII symbols, none of them "=".
std::optional<std::vector<std::uint8_t>> base64_decode_with_alphabet(std::string_view text, std::string_view alphabet);
std::string base64_encode_with_alphabet(const std::vector<std::uint8_t>& bytes, std::string_view alphabet,
                                        bool pad = true);

}  // namespace quorvane::util
