#include "net/tls.h"

#include <arpa/inet.h>

#include <ctime>
#include <map>
#include <mutex>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/mozilla_roots.h"
#include "net/pins.h"

namespace quorvane::net {
namespace {

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct X509StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct X509StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct X509StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The texts of the OpenSSL error queue of this thread (emptied), "; "-joined.
std::string drain_openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("nieznany błąd OpenSSL") : text;
}

std::string builder_error(std::string_view reason) {
    return fmt::format("błąd weryfikatora {}: {}", kVerifierName, reason);
}

// Adds every certificate of `pem` to `store`; returns how many or an error.
std::variant<int, std::string> add_pem_certificates(X509_STORE* store, std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return drain_openssl_errors();
    int added = 0;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        if (X509_STORE_add_cert(store, cert.get()) != 1) return drain_openssl_errors();
        ++added;
    }
    // The loop ends on "no start line" at the end of the text; anything else is a
    // broken certificate.
    unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return drain_openssl_errors();
    }
    ERR_clear_error();
    return added;
}

// A fresh root store filled with the policy's anchors.
std::variant<X509StorePtr, std::string> fill_root_store(const TrustPolicy& policy) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return builder_error(drain_openssl_errors());
    int total = 0;
    auto add = [&](std::string_view pem) -> std::optional<std::string> {
        auto added = add_pem_certificates(store.get(), pem);
        if (auto* err = std::get_if<std::string>(&added)) return builder_error(*err);
        total += std::get<int>(added);
        return std::nullopt;
    };
    if (policy.anchors_pem) {
        if (auto err = add(*policy.anchors_pem)) return *err;
    } else {
        for (const auto& root : mozilla_roots()) {
            if (auto err = add(root.pem)) return *err;
        }
    }
    if (total == 0) return builder_error("brak certyfikatów zaufanych");
    return store;
}

// Trust material is prepared once per process and shared: parsing the built-in
// root set costs tens of milliseconds and most of a megabyte, and every client
// and feed connection would otherwise hold its own copy. A root store is
// shared by every configuration with the same anchors; a configuration by
// every caller with the same anchors and pins (the host only chooses the pins;
// the server name is set per connection). OpenSSL stores and contexts are
// reference-counted and safe for concurrent handshakes once built; nothing
// changes them after they enter the cache. A failure is not kept: the next
// call tries again (and its caller ends the process with status 8).
//
// Never destroyed: connections may still hold its contexts while the process
// ends, and OpenSSL may be cleaned up before static destructors run.
class TrustCache {
public:
    // A new reference to the shared root store of the policy's anchors.
    std::variant<X509StorePtr, std::string> root_store(const TrustPolicy& policy) {
        std::lock_guard lock(mutex_);
        return shared_store(policy);
    }

    // The shared configuration for these anchors and pins; `build` makes it
    // from the root store when it is not there yet.
    template <class Build>
    std::variant<TlsConfig, std::string> config(const TrustPolicy& policy, std::vector<PinDigest> pins,
                                                Build&& build) {
        std::lock_guard lock(mutex_);
        ConfigKey key{policy.anchors_pem, std::move(pins)};
        if (auto it = configs_.find(key); it != configs_.end()) return it->second;
        auto store = shared_store(policy);
        if (auto* err = std::get_if<std::string>(&store)) return *err;
        auto built = build(std::move(std::get<X509StorePtr>(store)), key.second);
        if (auto* config = std::get_if<TlsConfig>(&built)) configs_.emplace(std::move(key), *config);
        return built;
    }

private:
    // Anchors PEM (none = the built-in set), pin set.
    using ConfigKey = std::pair<std::optional<std::string>, std::vector<PinDigest>>;

    std::variant<X509StorePtr, std::string> shared_store(const TrustPolicy& policy) {
        auto it = stores_.find(policy.anchors_pem);
        if (it == stores_.end()) {
            auto filled = fill_root_store(policy);
            if (auto* err = std::get_if<std::string>(&filled)) return *err;
            it = stores_.emplace(policy.anchors_pem, std::move(std::get<X509StorePtr>(filled))).first;
        }
        if (X509_STORE_up_ref(it->second.get()) != 1) return builder_error(drain_openssl_errors());
        return X509StorePtr(it->second.get());
    }

    std::mutex mutex_;  // guards stores_ and configs_
    std::map<std::optional<std::string>, X509StorePtr> stores_;
    std::map<ConfigKey, TlsConfig> configs_;
};

TrustCache& trust_cache() {
    static TrustCache* const cache = new TrustCache;
    return *cache;
}

std::optional<PinDigest> spki_digest(X509* cert) {
    X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
    if (!key) return std::nullopt;
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(key, &der);
    if (len <= 0 || !der) return std::nullopt;
    PinDigest digest{};
    unsigned int out_len = 0;
    bool ok = EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &out_len, EVP_sha256(), nullptr) == 1 &&
              out_len == digest.size();
    OPENSSL_free(der);
    if (!ok) return std::nullopt;
    return digest;
}

bool has_server_name(X509_STORE_CTX* ctx) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (!param) return false;
    if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    bool has_ip = ip != nullptr;
    OPENSSL_free(ip);
    return has_ip;
}

// The certificate verification of every configuration: a server name is
// required; then standard validation, plus the pins when `arg` is a verifier.
int cert_verify_callback(X509_STORE_CTX* ctx, void* arg) {
    if (!has_server_name(ctx)) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    if (arg) return static_cast<const PinnedVerifier*>(arg)->verify(ctx) ? 1 : 0;
    return X509_verify_cert(ctx) == 1 ? 1 : 0;
}

// The configuration owns its verifier through this ex_data slot, so a connection
// that outlives the configuration object keeps the verifier alive with the SSL_CTX.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<const PinnedVerifier>*>(ptr);
}

int verifier_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_verifier);
    return slot;
}

std::string failure_text(long verify_result) {
    if (verify_result == X509_V_ERR_APPLICATION_VERIFICATION) return std::string(kPinMismatchText);
    return fmt::format("{}: {}", kVerifierName, X509_verify_cert_error_string(verify_result));
}

bool is_ip_literal(std::string_view host) {
    std::string text(host);
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- Policy and pins ----

TrustPolicy builtin_trust_policy() {
    TrustPolicy policy;
    auto texts = [](std::span<const BuiltinPin> pins) {
        std::vector<std::string> out;
        for (const auto& pin : pins) out.emplace_back(pin.base64);
        return out;
    };
    policy.pin_rules.push_back({normalize_host(tipply_pin_host()), true, texts(tipply_pins())});
    policy.pin_rules.push_back({std::string(kStreamElementsApiHost), false, texts(streamelements_pins())});
    return policy;
}

TrustPolicy local_trust_policy(std::string anchors_pem, std::vector<PinRule> pin_rules) {
    return TrustPolicy{std::move(anchors_pem), std::move(pin_rules)};
}

std::string normalize_host(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<PinDigest> choose_pins(std::string_view host, const TrustPolicy& policy) {
    const std::string normalized = normalize_host(host);
    for (const auto& rule : policy.pin_rules) {
        // An empty rule host would make every host with a leading dot match.
        if (rule.host.empty()) continue;
        bool covered = normalized == rule.host;
        if (!covered && rule.include_subdomains && normalized.size() > rule.host.size()) {
            covered = normalized.ends_with(rule.host) &&
                      normalized[normalized.size() - rule.host.size() - 1] == '.';
        }
        if (!covered) continue;
        std::vector<PinDigest> pins;
        for (const auto& text : rule.pins) {
            if (auto pin = decode_pin(text)) pins.push_back(*pin);
        }
        return pins;
    }
    return {};
}

std::optional<PinDigest> decode_pin(std::string_view text) {
    if (text.size() != 44 || text[43] != '=' || text[42] == '=') return std::nullopt;
    std::uint32_t bits = 0;
    int nbits = 0;
    PinDigest out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < 43; ++i) {
        auto pos = kBase64Alphabet.find(text[i]);
        if (pos == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(pos);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (n == out.size()) return std::nullopt;
            out[n++] = static_cast<unsigned char>((bits >> nbits) & 0xFF);
        }
    }
    // 43 symbols carry 258 bits: 32 bytes and 2 bits that must be zero.
    if (n != out.size() || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string encode_pin(const PinDigest& digest) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= digest.size(); i += 3) {
        std::uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kBase64Alphabet[(v >> s) & 0x3F];
    }
    // 32 = 30 + 2 bytes left.
    std::uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8);
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += kBase64Alphabet[(v >> 6) & 0x3F];
    out += '=';
    return out;
}

// ---- Verifier ----

PinnedVerifier::PinnedVerifier(std::vector<PinDigest> pins) : pins_(std::move(pins)) {}

bool PinnedVerifier::verify(X509_STORE_CTX* ctx) const {
    if (X509_verify_cert(ctx) != 1) return false;
    auto pinned = [this](const PinDigest& digest) {
        for (const auto& pin : pins_) {
            if (pin == digest) return true;
        }
        return false;
    };
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (!chain || sk_X509_num(chain) < 1) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return false;
    }
    // The leaf must be digestible; the other certificates of the built chain
    // (intermediates and the trust anchor) are skipped when they are not.
    auto leaf = spki_digest(sk_X509_value(chain, 0));
    if (!leaf) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return false;
    }
    if (pinned(*leaf)) return true;
    for (int i = 1; i < sk_X509_num(chain); ++i) {
        auto digest = spki_digest(sk_X509_value(chain, i));
        if (digest && pinned(*digest)) return true;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return false;
}

std::string PinnedVerifier::debug_text() const {
    std::string pins;
    for (const auto& pin : pins_) {
        if (!pins.empty()) pins += ", ";
        pins += encode_pin(pin);
    }
    return fmt::format("PinnedVerifier {{ inner: {} {{ roots: X509_STORE }}, pins: [{}] }}", kVerifierName, pins);
}

// ---- Configurations ----

namespace {

// One configuration over a shared root store (the reference is taken over).
std::variant<TlsConfig, std::string> build_config(X509StorePtr store, const std::vector<PinDigest>& pins) {
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (!native) return builder_error(drain_openssl_errors());
    // Owned by the asio context from here on.
    auto ctx = std::make_shared<boost::asio::ssl::context>(native);

    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
        return builder_error(drain_openssl_errors());
    }
    SSL_CTX_set_cert_store(native, store.release());
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) {
        return builder_error(drain_openssl_errors());
    }

    // The verifier is the callback's argument for every connection of this
    // context; it is immutable, and what differs per connection (the server
    // name, the verification result) lives on the connection's own SSL handle.
    const PinnedVerifier* verifier = nullptr;
    if (!pins.empty()) {
        auto owned = new std::shared_ptr<const PinnedVerifier>(std::make_shared<PinnedVerifier>(pins));
        if (SSL_CTX_set_ex_data(native, verifier_slot(), owned) != 1) {
            delete owned;
            return builder_error(drain_openssl_errors());
        }
        verifier = owned->get();
    }
    SSL_CTX_set_cert_verify_callback(native, &cert_verify_callback, const_cast<PinnedVerifier*>(verifier));
    return ctx;
}

}  // namespace

std::variant<TlsConfig, std::string> build_client_config(std::string_view host, const TrustPolicy& policy) {
    ERR_clear_error();
    return trust_cache().config(policy, choose_pins(host, policy), &build_config);
}

TlsConfig pinned_client_config(std::string_view host) {
    return pinned_client_config(host, builtin_trust_policy());
}

TlsConfig pinned_client_config(std::string_view host, const TrustPolicy& policy) {
    auto built = build_client_config(host, policy);
    if (auto* err = std::get_if<std::string>(&built)) exit_tls_setup_failed(host, *err);
    return std::get<TlsConfig>(std::move(built));
}

TlsConfig standard_client_config(const TrustPolicy& policy) {
    TrustPolicy unpinned{policy.anchors_pem, {}};
    return pinned_client_config("", unpinned);
}

struct LazyTlsConfig::State {
    std::string host;
    TrustPolicy policy;
    std::once_flag taken;
    TlsConfig config;  // written once, under `taken`
};

LazyTlsConfig::LazyTlsConfig(TlsConfig config) {
    if (!config) return;
    state_ = std::make_shared<State>();
    state_->config = std::move(config);
}

LazyTlsConfig::LazyTlsConfig(std::string host, TrustPolicy policy) : state_(std::make_shared<State>()) {
    state_->host = std::move(host);
    state_->policy = std::move(policy);
}

TlsConfig LazyTlsConfig::get() const {
    if (!state_) return nullptr;
    State& state = *state_;
    std::call_once(state.taken, [&state] {
        if (!state.config) state.config = pinned_client_config(state.host, state.policy);
    });
    return state.config;
}

std::optional<std::string> prepare_client_connection(SSL* ssl, std::string_view server_name) {
    std::string name = normalize_host(server_name);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name.empty()) return std::string("brak nazwy serwera TLS");
    if (is_ip_literal(name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            return drain_openssl_errors();
        }
        return std::nullopt;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return drain_openssl_errors();
    }
    return std::nullopt;
}

std::vector<std::string> verification_failure_causes(const SSL* ssl) {
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    return {failure_text(result)};
}

std::variant<PinDigest, std::string> spki_sha256_of_certificate(std::span<const unsigned char> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!cert || p != der.data() + der.size()) return std::string("niepoprawny certyfikat X.509 w łańcuchu TLS");
    auto digest = spki_digest(cert.get());
    ERR_clear_error();
    if (!digest) return std::string("nie udało się odczytać klucza publicznego");
    return *digest;
}

std::optional<std::string> verify_server_chain(const TrustPolicy& policy, const std::vector<PinDigest>& pins,
                                               std::span<const unsigned char> leaf_der,
                                               const std::vector<std::vector<unsigned char>>& intermediates,
                                               std::string_view server_name,
                                               std::chrono::system_clock::time_point now) {
    auto decode = [](std::span<const unsigned char> der) {
        const unsigned char* p = der.data();
        X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (cert && p != der.data() + der.size()) cert.reset();
        return cert;
    };
    auto store = trust_cache().root_store(policy);
    if (auto* err = std::get_if<std::string>(&store)) return *err;
    X509Ptr leaf = decode(leaf_der);
    ERR_clear_error();
    if (!leaf) return std::string("niepoprawny certyfikat X.509 w łańcuchu TLS");
    X509StackPtr untrusted(sk_X509_new_null());
    for (const auto& der : intermediates) {
        if (X509Ptr cert = decode(der)) sk_X509_push(untrusted.get(), cert.release());
    }
    ERR_clear_error();
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    auto* store_ptr = std::get<X509StorePtr>(store).get();
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_ptr, leaf.get(), untrusted.get()) != 1) {
        return builder_error(drain_openssl_errors());
    }
    X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    std::string name = normalize_host(server_name);
    if (!name.empty()) {
        if (is_ip_literal(name)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
    }
    PinnedVerifier verifier(pins);
    int ok = cert_verify_callback(ctx.get(), pins.empty() ? nullptr : &verifier);
    ERR_clear_error();
    if (ok == 1) return std::nullopt;
    return failure_text(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace quorvane::net
