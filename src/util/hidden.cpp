/*
 * Decodes each piece over kHiddenAlphabet, XOR-unmasks its bytes, repairs its UTF-8 and joins the
 * pieces in order.
 */
#include "util/hidden.h"

#include "util/base64.h"
#include "util/text.h"

namespace quorvane::util {

std::string reveal_piece(std::string_view piece) {
    auto bytes = base64_decode_with_alphabet(piece, kHiddenAlphabet);
    if (!bytes) return {};
    std::string raw;
    raw.reserve(bytes->size());
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        // The key position counts from the start of this piece, so each piece is unmasked on its
        // own.
        raw.push_back(static_cast<char>((*bytes)[i] ^ kHiddenMaskKey[i % kHiddenMaskKey.size()]));
    }
    return to_utf8_lossy(raw);
}

std::string reveal_pieces(std::span<const std::string_view> pieces) {
    std::string out;
    for (const std::string_view piece : pieces) out += reveal_piece(piece);
    return out;
}

}  // namespace quorvane::util
