/*
 * Converts bytes to and from base64 text, with the standard alphabet or any 64-character one the
 * caller gives. Encoding packs every three bytes into four characters. Decoding maps each
 * character through a 256-entry table of 6-bit values, with -1 for characters outside the
 * alphabet, and emits a byte whenever eight bits have gathered.
 */
#include "util/base64.h"

#include <array>

namespace quorvane::util {
namespace {

using Table = std::array<int, 256>;

// A character repeated in the alphabet decodes to its last index; characters past the 64th are
// ignored.
Table make_table(std::string_view alphabet) {
    Table table;
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size() && i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return table;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const Table& table) {
    // Padding: up to two "=" at the very end, completing the last group of four.
    std::size_t pads = 0;
    // Taking up to three '=' lets a run of three be rejected just below.
    while (!text.empty() && text.back() == '=' && pads < 3) {
        text.remove_suffix(1);
        ++pads;
    }
    // Padded text must form whole groups of four characters. Unpadded text may have any length
    // except one leaving a lone last character, whose 6 bits make no byte.
    if (pads > 2 || (pads > 0 && (text.size() + pads) % 4 != 0)) return std::nullopt;
    if (text.size() % 4 == 1) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char ch : text) {
        const int v = table[static_cast<unsigned char>(ch)];
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        bit_count += 6;
        // For example, "TWE" holds 18 bits: two bytes come out and 2 bits are dropped.
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    return out;
}

std::string encode(const std::uint8_t* data, std::size_t size, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    // A single leftover byte gives two characters and "=="; two leftover bytes give three
    // characters and "=".
    const std::size_t left = size - i;
    if (left == 1) {
        const std::uint32_t n = std::uint32_t{data[i]} << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (pad) out += "==";
    } else if (left == 2) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kStandardBase64Alphabet, true);
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    return encode(bytes.data(), bytes.size(), kStandardBase64Alphabet, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Built once, on the first call.
    static const Table table = make_table(kStandardBase64Alphabet);
    return decode(text, table);
}

std::optional<std::vector<std::uint8_t>> base64_decode_with_alphabet(std::string_view text, std::string_view alphabet) {
    if (alphabet.size() != 64) return std::nullopt;
    return decode(text, make_table(alphabet));
}

std::string base64_encode_with_alphabet(const std::vector<std::uint8_t>& bytes, std::string_view alphabet, bool pad) {
    // Any other length gives an empty string, the same result as empty input.
    if (alphabet.size() != 64) return {};
    return encode(bytes.data(), bytes.size(), alphabet, pad);
}

}  // namespace quorvane::util
