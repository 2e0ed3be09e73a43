/*
 * Decodes and encodes UTF-8 by hand and builds the trimming, counting, truncating, validating and
 * lossy-repair helpers on one strict decoder, decode_at. All of them therefore agree on where a
 * character ends and how many bytes an invalid sequence spans. Unicode properties and full case
 * mappings come from ICU, and lower-casing pure ASCII text skips ICU.
 */
#include "util/text.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvane::util {
namespace {

struct Decoded {
    char32_t c;
    std::size_t length;  // bytes consumed (maximal invalid subsequence when invalid)
    // When false, c is kReplacementChar.
    bool valid;
};

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Well-formed sequences after Unicode Table 3-7; on failure the length is the
// maximal subpart (lead byte plus the continuation bytes that still fit).
Decoded decode_at(std::string_view s, std::size_t pos) {
    // Precondition: pos < s.size(). The narrowed second-byte ranges reject overlong forms (E0
    // below A0, F0 below 90), surrogates (ED above 9F) and code points above U+10FFFF (F4 above
    // 8F).
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c = 0;
    if (in_range(b0, 0xC2, 0xDF)) {
        need = 1;
        c = b0 & 0x1F;
    } else if (in_range(b0, 0xE0, 0xEF)) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in_range(b0, 0xF0, 0xF4)) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF never start a character and count as one
        // invalid byte.
        return {kReplacementChar, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A truncated sequence spans the bytes present, so "E2 82" at the end of the text gives
        // length 2.
        if (pos + i >= s.size()) return {kReplacementChar, i, false};
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        // The failing byte is not consumed, so it is decoded again as the start of the next
        // character.
        if (!in_range(b, l, h)) return {kReplacementChar, i, false};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, need + 1, true};
}

}  // namespace

char32_t next_char(std::string_view text, std::size_t& pos) {
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    return d.c;
}

void append_utf8(std::string& out, char32_t c) {
    // Code points that UTF-8 cannot encode are replaced rather than written as invalid bytes.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_white_space(char32_t c) {
    // ASCII white space is the space and tab through carriage return; every other character is
    // looked up in ICU.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphanumeric(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        if (!d.valid || !is_white_space(d.c)) break;
        pos += d.length;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Find the start of the last character: step back over continuation bytes (at most 3).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // Stops at an invalid tail or at one whose decoded sequence does not end exactly at end,
        // such as a lone continuation byte, so invalid bytes are never trimmed.
        const Decoded d = decode_at(text, start);
        if (!d.valid || start + d.length != end || !is_white_space(d.c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_white_space_end(trim_white_space_start(text));
}

std::string to_upper_full(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale avoids language-specific rules such as the Turkish dotted i.
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string to_lower_full(std::string_view text) {
    // ASCII text (most nicknames and addresses, lowered on every alert's way
    // to its tip) maps only A-Z: no round trip through UTF-16 for it.
    if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        return ascii_lower(text);
    }
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Texts of different lengths never match. Only A-Z are folded, so non-ASCII bytes must be equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Each invalid subsequence counts as one character, so "\xE2\x82" counts as 1.
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
    return count;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    // Cuts after whole decoded units, so an invalid subsequence is kept or dropped as a whole. A
    // max_chars of 0 gives an empty view.
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) pos += decode_at(text, pos).length;
    return text.substr(0, pos);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

// Valid sequences are copied byte for byte, and each invalid subsequence becomes the three bytes
// of U+FFFD, so the result may be longer than the input.
std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            append_utf8(out, kReplacementChar);
        }
        pos += d.length;
    }
    return out;
}

}  // namespace quorvane::util
