/*
 * Percent-encodes every byte outside the unreserved set and decodes %XX escapes. Both encoders
 * share encode_unreserved, and decoding is a single lenient pass that never fails.
 */
#include "util/percent.h"

namespace quorvane::util {
namespace {

bool is_unreserved(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '_' || b == '~';
}

// Each byte is judged on its own, so a multi-byte UTF-8 character becomes one escape per byte; "é"
// (C3 A9) gives "%C3%A9". Reserving three bytes per input byte covers the worst case.
std::string encode_unreserved(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (is_unreserved(b)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0F]);
        }
    }
    return out;
}

// -1 marks a non-hex character, so the caller leaves the '%' as it is.
int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_encode_path_segment(std::string_view bytes) { return encode_unreserved(bytes); }

std::string percent_encode_query_component(std::string_view bytes) { return encode_unreserved(bytes); }

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // The escape is decoded only when both following characters exist and are hex. Otherwise
        // the '%' is copied and scanning goes on at the next character.
        if (ch == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                // Skips the two hex digits; the loop's ++i then steps past them.
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && ch == '+' ? ' ' : ch);
    }
    return out;
}

}  // namespace quorvane::util
