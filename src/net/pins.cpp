// THE BUILT-IN PUBLIC-KEY PINS. This file is the only place that holds them.
//
// Every entry is the SPKI SHA-256 (standard Base64) of a root CA certificate of
// the Mozilla bundle that the public certificates of the services chain to; the
// verifier compares pins with the leaf and with every certificate of the chain
// validation built, root included, so pinning roots keeps working across
// intermediate and leaf renewals. Both services sit behind CDNs whose certificates
// come from several public CAs (Let's Encrypt, Google Trust Services, SSL.com,
// DigiCert, Sectigo; StreamElements also Amazon), so each list names all of them.
// tests/net/pins_test.cpp recomputes every entry from the named bundle file.
//
// To change a pin: take the root's file from /usr/share/ca-certificates/mozilla/
// and run
//   openssl x509 -in F.crt -noout -pubkey | openssl pkey -pubin -outform DER |
//     openssl dgst -sha256 -binary | base64
#include "net/pins.h"

#include "util/hidden.h"
#include "util/hidden_texts.h"

namespace quorvane::net {
namespace {

constexpr BuiltinPin kStreamElementsPins[] = {
    {"++MBgDH5WGvL9Bcn5Be30cRcL0f5O+NyoXuWtQdX1aI=", "Amazon_Root_CA_1.crt"},
    {"mEflZT5enoR1FuXLgYYGqnVEoZvmf9c2bVBpiOjYQ0c=", "GTS_Root_R4.crt"},
    {"C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M=", "ISRG_Root_X1.crt"},
    {"diGVwiVYbubAI3RW4hB9xU8e/CH2GnkuvVFZE8zmgzI=", "ISRG_Root_X2.crt"},
    {"hxqRlPTu1bMS/0DITB1SSu0vd4u/8l8TjPgfaAp63Gc=", "GTS_Root_R1.crt"},
    {"K87oWBWM9UZfyddvDfoxL+8lpNyoUB2ptGtn0fv6G2Q=", "GlobalSign_Root_CA.crt"},
    {"0cRTd+vc1hjNFlHcLgLCHXUeWqn80bNDH/bs9qMTSPo=", "SSL.com_Root_Certification_Authority_RSA.crt"},
    {"oyD01TTXvpfBro3QSZc1vIlcMjrdLTiL/M9mLCPX+Zo=", "SSL.com_Root_Certification_Authority_ECC.crt"},
    {"r/mIkG3eEpVdm+u/ko/cwxzOMo1bk4TyHIlByibiA5E=", "DigiCert_Global_Root_CA.crt"},
    {"i7WTqTvh0OioIruIfFR4kMPnBqrS2rdiVPl/s2uC/CY=", "DigiCert_Global_Root_G2.crt"},
    {"x4QzPSC810K5/cMjb05Qm4k3Bw5zBn4lTdO/nEW/Td4=", "USERTrust_RSA_Certification_Authority.crt"},
    {"ICGRfpgmOUXIWcQ/HXPLQTkFPEFPoDyjvH7ohhQpjzs=", "USERTrust_ECC_Certification_Authority.crt"},
    {"NqvDJlas/GRcYbcWE8S/IceH9cq77kg0jVhZeAPXq8k=", "Amazon_Root_CA_3.crt"},
};

constexpr BuiltinPin kTipplyPins[] = {
    {"C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M=", "ISRG_Root_X1.crt"},
    {"mEflZT5enoR1FuXLgYYGqnVEoZvmf9c2bVBpiOjYQ0c=", "GTS_Root_R4.crt"},
    {"diGVwiVYbubAI3RW4hB9xU8e/CH2GnkuvVFZE8zmgzI=", "ISRG_Root_X2.crt"},
    {"hxqRlPTu1bMS/0DITB1SSu0vd4u/8l8TjPgfaAp63Gc=", "GTS_Root_R1.crt"},
    {"K87oWBWM9UZfyddvDfoxL+8lpNyoUB2ptGtn0fv6G2Q=", "GlobalSign_Root_CA.crt"},
    {"0cRTd+vc1hjNFlHcLgLCHXUeWqn80bNDH/bs9qMTSPo=", "SSL.com_Root_Certification_Authority_RSA.crt"},
    {"oyD01TTXvpfBro3QSZc1vIlcMjrdLTiL/M9mLCPX+Zo=", "SSL.com_Root_Certification_Authority_ECC.crt"},
    {"r/mIkG3eEpVdm+u/ko/cwxzOMo1bk4TyHIlByibiA5E=", "DigiCert_Global_Root_CA.crt"},
    {"i7WTqTvh0OioIruIfFR4kMPnBqrS2rdiVPl/s2uC/CY=", "DigiCert_Global_Root_G2.crt"},
    {"x4QzPSC810K5/cMjb05Qm4k3Bw5zBn4lTdO/nEW/Td4=", "USERTrust_RSA_Certification_Authority.crt"},
    {"ICGRfpgmOUXIWcQ/HXPLQTkFPEFPoDyjvH7ohhQpjzs=", "USERTrust_ECC_Certification_Authority.crt"},
};

}  // namespace

std::span<const BuiltinPin> streamelements_pins() { return kStreamElementsPins; }
std::span<const BuiltinPin> tipply_pins() { return kTipplyPins; }

std::string tipply_pin_host() { return util::reveal_piece(util::kTipplyPinHostPiece); }

}  // namespace quorvane::net
