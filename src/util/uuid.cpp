/*
 * Parses the four UUID texts into 16 bytes, writes the 36-character lower-case form, and makes
 * random version-4 values. parse_uuid picks the form from the text's length alone, then strips
 * braces or the urn prefix so parse_digits always sees 32 bare or 36 hyphenated characters.
 */
#include "util/uuid.h"

#include <stdexcept>

#include <openssl/rand.h>

#include "util/text.h"

namespace quorvane::util {
namespace {

// Any non-hex character gives -1, which parse_digits treats as failure.
int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// 32 hex digits, with hyphens exactly at 8, 13, 18 and 23 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    Uuid uuid;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        // Two digits per byte: an even digit sets the high nibble and clears the low one, the next
        // ORs into the low nibble, so "4f" gives 0x40 then 0x4f.
        auto& byte = uuid.bytes[digit / 2];
        byte = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : byte | v);
        ++digit;
    }
    // Callers pass only 32- or 36-character texts, so passing the per-character checks yields
    // exactly 32 digits.
    if (digit != 32) return std::nullopt;
    return uuid;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    constexpr std::string_view urn_prefix = "urn:uuid:";
    switch (text.size()) {
    case 32:
        return parse_digits(text, false);
    case 36:
        return parse_digits(text, true);
    case 38:
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        return parse_digits(text.substr(1, 36), true);
    case 45:
        // 45 is the 9-character prefix plus the 36-character hyphenated form.
        if (!ascii_iequals(text.substr(0, urn_prefix.size()), urn_prefix)) return std::nullopt;
        return parse_digits(text.substr(urn_prefix.size()), true);
    default:
        return std::nullopt;
    }
}

std::string to_string(const Uuid& uuid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit layout.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[uuid.bytes[i] >> 4]);
        out.push_back(digits[uuid.bytes[i] & 0x0F]);
    }
    return out;
}

Uuid random_uuid_v4() {
    Uuid uuid;
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1) {
        // The OpenSSL generator only fails when the system has no entropy source at all.
        throw std::runtime_error("RAND_bytes failed");
    }
    // High nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become 10 (the
    // variant).
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::string random_uuid_text() { return to_string(random_uuid_v4()); }

std::string nil_uuid_text() { return to_string(Uuid{}); }

}  // namespace quorvane::util
