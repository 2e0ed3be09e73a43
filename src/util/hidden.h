#pragma once
// Hidden texts: built-in values (service addresses, host names, header values)
// that the program keeps only in an encoded, split form and turns back into
// text at the moment they are needed. Nothing is cached: each call reveals anew.
//
// A piece is Base64 (see base64.h for the rules) over the program's own alphabet
// kHiddenAlphabet; the decoded bytes are unmasked by XOR with kHiddenMaskKey
// (byte i with key byte i % 4, counted within the piece), then read as UTF-8
// with invalid sequences replaced by U+FFFD. A piece that does not decode gives
// empty text; so a broken hidden text shows up only where it is used.
// The texts themselves live in hidden_texts.h. Pure functions, any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::util {

// The encoding's 64 symbols (a permutation of the standard Base64 symbols) and
// the mask key. Published for the encoder that tests and tools/ use.
inline constexpr std::string_view kHiddenAlphabet =
    "Qm7xK2vTzR9bWcN4pLhJ0sYdF8gEaU3tXkB6nVyC1oM5eHiZqGfDjP+rSw/uAlIO";
inline constexpr std::array<std::uint8_t, 4> kHiddenMaskKey{0x5A, 0xC3, 0x17, 0x8E};

std::string reveal_piece(std::string_view piece);

// reveal_piece of every piece, concatenated in order; no pieces give "".
std::string reveal_pieces(std::span<const std::string_view> pieces);

}  // namespace quorvane::util
