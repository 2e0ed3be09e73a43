#pragma once
// The built-in public-key pin lists (values in src/net/pins.cpp, the one place
// that holds them). Each entry is the standard Base64 of the SHA-256 of a CA
// certificate's SubjectPublicKeyInfo, with the bundle file it was computed from.

#include <span>
#include <string>
#include <string_view>

namespace quorvane::net {

struct BuiltinPin {
    std::string_view base64;       // 44 characters
    std::string_view root_file;    // the certificate in /usr/share/ca-certificates/mozilla/
};

// Pins of kStreamElementsApiHost.
std::span<const BuiltinPin> streamelements_pins();
// Pins of the Tipply pin host and its subdomains.
std::span<const BuiltinPin> tipply_pins();

// The Tipply pin host, revealed from its hidden text on every call.
std::string tipply_pin_host();

}  // namespace quorvane::net
