#pragma once
// UUID values and their texts.
//
// parse_uuid accepts exactly four textual forms (hex digits of either case):
//   simple      32 hex digits                      67e5504410b1426f9247bb680e5fe0c8
//   hyphenated  8-4-4-4-12                         67e55044-10b1-426f-9247-bb680e5fe0c8
//   braced      {hyphenated}                       {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   urn         urn:uuid:hyphenated (prefix in any letter case)
// Nothing else (no surrounding white space, no other brackets) is a UUID.
// Written by hand: small, and the accepted forms must be exactly these.
// All functions are safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::util {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

std::optional<Uuid> parse_uuid(std::string_view text);
inline bool is_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

// 36-character lower-case hyphenated form.
std::string to_string(const Uuid& uuid);

// A random version-4 (variant RFC 4122) UUID from the OpenSSL generator.
Uuid random_uuid_v4();
// to_string(random_uuid_v4()).
std::string random_uuid_text();

// "00000000-0000-0000-0000-000000000000".
std::string nil_uuid_text();

}  // namespace quorvane::util
