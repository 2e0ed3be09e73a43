#pragma once
// TLS client configuration of every outgoing connection to an outside service
// (Tipply feed, Tipply e-mail look-up, StreamElements tips), with public-key
// pinning for the known service hosts, and the reaction to a failed certificate.
//
// Trust: the anchors are the Mozilla root set of Debian's ca-certificates package,
// embedded when the program is built (never the system store). Tests pass their
// own `TrustPolicy` (a CA made at test time) instead.
//
// A configuration is an `asio::ssl::context` (TLS 1.2/1.3, ALPN "http/1.1",
// peer verification on). For a host with a non-empty pin set its certificate
// verification is a `PinnedVerifier`: standard validation first, then the SPKI
// SHA-256 of the leaf and of the certificates of the chain that validation built
// (root included) must match a pin. Extra certificates the server sent that the
// built chain does not use never count.
//
// The configuration does not hold the server name: every connection made with it
// must call `prepare_client_connection` on its SSL handle before the handshake
// (SNI for names, host or IP check). A connection that did not is refused by the
// verifier. After a failed handshake `verification_failure_causes` gives the
// texts to add to the connection error's causes (e.g. the PIN_MISMATCH text).
//
// Sharing: trust material is prepared once per process. One root store per set
// of anchors is shared by every configuration that uses it, and one
// configuration per (anchors, pin set) is shared by every client and feed
// connection that asks for it: callers get the same handle and must never change
// it. The server name and the verification result of a handshake live on the
// connection's SSL handle, so connections sharing a configuration never see each
// other's names or failures.
//
// Threads: everything here may be called from any thread; a configuration and
// its verifier are read-only once built and may serve several handshakes at once.
//
// Clients take their configuration lazily (`LazyTlsConfig`): at their first
// connection, from the shared material the start-up began preparing at once.
//
// Failure: `pinned_client_config` never reports to its caller; when the
// configuration cannot be built (a failure is not kept: every later call for it
// tries again) it prints
// "Nie udało się przygotować weryfikatora TLS dla {host}: {error}" on stderr and
// ends the process with status 8. `exit_on_tls_interception` ends the process
// with status 7 when an error text shows a certificate or pin failure.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// OpenSSL and Asio types, declared here so that this header pulls in neither.
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;
namespace boost::asio::ssl {
class context;
}

namespace quorvane::net {

// The host of the StreamElements tips interface (22 lower-case characters).
inline constexpr std::string_view kStreamElementsApiHost = "api.streamelements.com";

// The name under which our certificate verifier signs its error texts; a text
// carrying it is a certificate failure (no library text contains it).
inline constexpr std::string_view kVerifierName = "qv-cert-verifier";

// The text of a chain that passed validation but matches no pin (64 bytes).
inline constexpr std::string_view kPinMismatchText =
    "PIN_MISMATCH: certyfikat endpointu nie pasuje do zapisanego pinu";

// The stderr line before status 7 (without its line feed).
inline constexpr std::string_view kInterceptionLine =
    "Wykryto niezaufany certyfikat TLS — możliwe przechwytywanie ruchu. Zamykam program.";

inline constexpr int kExitTlsInterception = 7;
inline constexpr int kExitTlsSetupFailed = 8;

// SHA-256 of the DER SubjectPublicKeyInfo of a certificate.
using PinDigest = std::array<unsigned char, 32>;

// One row of a pin table: which hosts it covers and their pins.
struct PinRule {
    std::string host;                // lower case, no trailing dot
    bool include_subdomains = false; // also every "x." + host
    std::vector<std::string> pins;   // standard Base64 of one PinDigest each
};

// Where a client sends its requests. Production passes the built-in service
// addresses; tests pass a local server on 127.0.0.1.
struct Endpoint {
    // Scheme, authority and optional path prefix, e.g. "https://api.streamelements.com".
    std::string base_url;
    // The host that chooses the pin set (normally the host of base_url, which
    // also gives SNI and the Host header).
    std::string host;
    // "ip:port" to connect to instead of base_url's authority (the name of
    // base_url is still sent and checked); none = resolve base_url's host.
    std::optional<std::string> connect_to;
};

// What a configuration trusts: anchors and the host -> pins table.
struct TrustPolicy {
    // PEM text of the trust anchors (one or more certificates); none = the
    // built-in Mozilla root set.
    std::optional<std::string> anchors_pem;
    // Tried in order; the first rule covering the host gives its pins.
    std::vector<PinRule> pin_rules;
};

// The production policy: built-in roots, the Tipply list for the Tipply pin
// host and its subdomains (the host is revealed anew on every call), the
// StreamElements list for kStreamElementsApiHost.
TrustPolicy builtin_trust_policy();

// A policy for local tests: the anchors of `anchors_pem`, the given pin rules.
TrustPolicy local_trust_policy(std::string anchors_pem, std::vector<PinRule> pin_rules = {});

// Trailing dots removed, ASCII letters lower-cased, other bytes unchanged.
std::string normalize_host(std::string_view host);

// The pin set `policy` gives `host`: the first covering rule's entries that
// decode to exactly 32 bytes, in order. Empty = no pinning.
std::vector<PinDigest> choose_pins(std::string_view host, const TrustPolicy& policy);

// Standard Base64 (with padding) of exactly 32 bytes; none otherwise.
std::optional<PinDigest> decode_pin(std::string_view base64);
std::string encode_pin(const PinDigest& digest);

// Shared handle of a client TLS configuration. Shared by every holder of the
// same anchors and pins: never change the context behind it.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// The fallible builder under `pinned_client_config`: the shared configuration
// for the policy's anchors and the pins `host` gets, built on first use. The
// error is the display text "błąd weryfikatora qv-cert-verifier: <reason>".
std::variant<TlsConfig, std::string> build_client_config(std::string_view host,
                                                         const TrustPolicy& policy);

// The configuration for connections to `host` (built-in policy / given policy).
// On failure prints the status-8 line and ends the process; never returns empty.
TlsConfig pinned_client_config(std::string_view host);
TlsConfig pinned_client_config(std::string_view host, const TrustPolicy& policy);

// Standard validation against the policy's anchors, no pins, whatever the host
// (rule actions to https targets). Ends the process with status 8 on failure.
TlsConfig standard_client_config(const TrustPolicy& policy = builtin_trust_policy());

// A client's configuration, taken when its first TLS connection needs it rather
// than when the client is made, so that making a client never waits for the
// root certificates to be parsed (the start-up prepares them on a thread of its
// own: trust_preparation.h). Copies share what was taken. Empty = none given.
class LazyTlsConfig {
public:
    LazyTlsConfig() = default;
    // A configuration built already (none: empty).
    LazyTlsConfig(TlsConfig config);
    // `pinned_client_config(host, policy)` at the first `get`: the shared
    // configuration, waiting while another thread is preparing it; status 8
    // when it cannot be built.
    LazyTlsConfig(std::string host, TrustPolicy policy);

    explicit operator bool() const { return state_ != nullptr; }

    // The configuration (see the constructors); empty for an empty one. Blocks
    // the calling thread while the trust material is being prepared.
    TlsConfig get() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Per connection, before the handshake: SNI when `server_name` is a name (not
// an IP literal; IPv6 may be bracketed) and the server-name check (host name or
// IP address). Returns an error text, or none on success.
std::optional<std::string> prepare_client_connection(SSL* ssl, std::string_view server_name);

// After a failed handshake on `ssl`: what the certificate verification reported
// (e.g. "PIN_MISMATCH: ..." or "qv-cert-verifier: certificate has expired"),
// nearest first; empty when the verifier did not fail.
std::vector<std::string> verification_failure_causes(const SSL* ssl);

// The pin digest of one DER certificate, or the error text
// ("niepoprawny certyfikat X.509 w łańcuchu TLS" /
//  "nie udało się odczytać klucza publicznego").
std::variant<PinDigest, std::string> spki_sha256_of_certificate(std::span<const unsigned char> der);

// Adds public-key pins to standard validation. Immutable once built; shared by
// its configuration and every connection made with it.
class PinnedVerifier {
public:
    PinnedVerifier(std::vector<PinDigest> pins);

    const std::vector<PinDigest>& pins() const { return pins_; }

    // Standard validation of the store context (chain, time, server name), then
    // the pins against the leaf and the chain validation built. Returns true when
    // accepted; on a pin failure records kPinMismatchText for
    // `verification_failure_causes`.
    bool verify(X509_STORE_CTX* ctx) const;

    // "PinnedVerifier { inner: ..., pins: [...] }"
    std::string debug_text() const;

private:
    std::vector<PinDigest> pins_;
};

// Verifies a certificate chain the way a handshake with a configuration of
// `policy` and `pins` (empty = standard validation only) would for
// `server_name`, at time `now`: `intermediates` are the other certificates in
// the order the server sent them (undecodable ones are skipped). Returns none
// when accepted, else the failure text as `verification_failure_causes` gives it.
std::optional<std::string> verify_server_chain(const TrustPolicy& policy,
                                               const std::vector<PinDigest>& pins,
                                               std::span<const unsigned char> leaf_der,
                                               const std::vector<std::vector<unsigned char>>& intermediates,
                                               std::string_view server_name,
                                               std::chrono::system_clock::time_point now);

// Does the text (display text and causes of a transport error) show a
// certificate or pin failure? ASCII-case-insensitive search for the markers.
bool is_certificate_error(std::string_view text);

// The display text followed by " " + each cause, nearest first.
std::string error_chain_text(std::string_view display_text, std::span<const std::string> causes);

// Returns false when the chain text is no certificate failure. Otherwise writes
// kInterceptionLine + "\n" to stderr and ends the process with status 7 (never
// returns; a second caller waits for the first one's exit).
bool exit_on_tls_interception(std::string_view display_text, std::span<const std::string> causes);

// The reaction itself, for callers that classified the text already.
[[noreturn]] void exit_tls_interception();

// Prints "Nie udało się przygotować weryfikatora TLS dla {host}: {error}" and
// ends the process with status 8.
[[noreturn]] void exit_tls_setup_failed(std::string_view host, std::string_view error);

}  // namespace quorvane::net
