/*
 * Tests the TLS trust layer: that the built-in pin lists match the embedded root bundle, how a
 * host picks its pin set, strict pin decoding and SPKI digests, and chain verification where pins
 * count only against the chain the verifier builds. It also tests which failure texts count as
 * certificate errors, the process exits on interception or setup failure, and how prepared client
 * configurations are shared. Certificates come from the run-time test PKI helpers. Exit behaviour
 * is checked in forked children whose stderr is captured. The ChainVerification fixture trusts the
 * test root plus an unrelated root, so pinning a trusted key outside the built chain can be told
 * apart from an untrusted chain.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "net/local_tls_server.h"
#include "net/mozilla_roots.h"
#include "net/pins.h"

namespace {

using namespace quorvane::net;
using qvtest::tls::Cert;
using qvtest::tls::TestPki;

// The exact bytes the interception reaction must write to stderr, newline included; the escapes
// are UTF-8 sequences, so the byte length checked below is larger than the character count.
const std::string kInterception =
    "Wykryto niezaufany certyfikat TLS \xE2\x80\x94 mo\xC5\xBCliwe przechwytywanie ruchu. Zamykam program.\n";

// Linear search of the embedded root bundle by file name; nullptr when absent, which the callers
// turn into an assertion failure rather than a dereference.
const EmbeddedRoot* find_root(std::string_view file) {
    for (const auto& root : mozilla_roots()) {
        if (root.file_name == file) return &root;
    }
    return nullptr;
}

// Parses one PEM certificate, re-encodes it to DER and hashes its SPKI through the same function
// the production code uses. It assumes well-formed input: x is not checked, and std::get throws if
// the digest call returns its error text.
PinDigest digest_of_pem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    std::vector<unsigned char> bytes(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    return std::get<PinDigest>(spki_sha256_of_certificate(bytes));
}

// Each built-in pin must be 44 characters (32 bytes in base64 with one pad), decode strictly, and
// equal the digest of the bundle root it names, so a pin cannot drift from the roots actually
// shipped.
TEST(BuiltinPins, EveryEntryIsTheDigestOfItsBundleRoot) {
    for (auto list : {streamelements_pins(), tipply_pins()}) {
        ASSERT_FALSE(list.empty());
        for (const auto& pin : list) {
            SCOPED_TRACE(std::string(pin.root_file));
            EXPECT_EQ(pin.base64.size(), 44u);
            auto decoded = decode_pin(pin.base64);
            ASSERT_TRUE(decoded.has_value()) << "does not decode to 32 bytes";
            const EmbeddedRoot* root = find_root(pin.root_file);
            ASSERT_NE(root, nullptr) << "root missing from the embedded bundle";
            EXPECT_EQ(*decoded, digest_of_pem(root->pem));
        }
    }
}

// Normalizing the second pin host must leave it unchanged, so the stored form is already
// canonical; under the built-in policy both hosts choose their whole list.
TEST(BuiltinPins, HostsAndPolicy) {
    EXPECT_EQ(kStreamElementsApiHost.size(), 22u);
    const std::string tipply = tipply_pin_host();
    EXPECT_FALSE(tipply.empty());
    EXPECT_EQ(tipply, normalize_host(tipply));
    const TrustPolicy policy = builtin_trust_policy();
    EXPECT_EQ(choose_pins(kStreamElementsApiHost, policy).size(), streamelements_pins().size());
    EXPECT_EQ(choose_pins(tipply, policy).size(), tipply_pins().size());
    EXPECT_GT(mozilla_roots().size(), 100u);
}

// The cases trace the matching rule: the first host matches only exactly, ignoring case and
// trailing dots, while the second also matches subdomains at a label boundary, so "x" + host
// misses but "." + host, whose first label is empty, matches.
TEST(ChoosePins, ListChoice) {
    const std::string tipply = tipply_pin_host();
    const TrustPolicy policy = builtin_trust_policy();
    const auto se = choose_pins(kStreamElementsApiHost, policy);
    const auto tp = choose_pins(tipply, policy);
    ASSERT_FALSE(se.empty());
    ASSERT_FALSE(tp.empty());
    struct Case {
        const char* label;
        std::string host;
        std::vector<PinDigest> expected;
    };
    const Case cases[] = {
        {"se exact", "api.streamelements.com", se},
        {"se capitals and dots", "API.StreamElements.COM...", se},
        {"se subdomain is not se", "x.api.streamelements.com", {}},
        {"tipply exact", tipply, tp},
        {"tipply subdomain", "x." + tipply, tp},
        {"tipply subdomain with dot and capitals", "WS.X." + tipply + ".", tp},
        {"tipply suffix without dot", "x" + tipply, {}},
        {"tipply after a lone dot", "." + tipply, tp},
        {"local address", "127.0.0.1", {}},
        {"other host", "example.com", {}},
        {"empty", "", {}},
        {"only dots", "...", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_pins(c.host, policy), c.expected) << c.label;
    }
}

// Undecodable pins (empty, short, outside the alphabet, 45 characters) are dropped rather than
// reported; a rule left with none gives an empty list, and in the mixed rule only the valid pin
// survives. The true flag lets a.mixed.test match as a subdomain.
TEST(ChoosePins, UndecodableEntriesAreSkipped) {
    const Cert ca = qvtest::tls::make_ca("pins");
    TrustPolicy policy;
    policy.pin_rules.push_back({"bad.test", false, {"", "abc", std::string(44, '*'), ca.pin() + "A"}});
    policy.pin_rules.push_back({"mixed.test", true, {"not base64", ca.pin()}});
    EXPECT_TRUE(choose_pins("bad.test", policy).empty());
    EXPECT_EQ(choose_pins("a.mixed.test", policy), std::vector<PinDigest>{ca.spki()});
}

TEST(DecodePin, StrictBase64Of32Bytes) {
    PinDigest d{};
    // Distinct byte values (3, 10, 17, ...) so a decode that shifts or reorders bytes cannot
    // compare equal.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::string text = encode_pin(d);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(decode_pin(text), d);
    std::string trailing_bits = text;
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 32 bytes end with 2 leftover bytes, 16 bits spread over three characters holding 18 bits, so
    // character 42 carries 2 unused bits; flipping the lowest bit of its alphabet index sets one
    // of them, which strict decoding must reject.
    trailing_bits[42] = alphabet[alphabet.find(text[42]) ^ 1];  // the two unused low bits not zero
    EXPECT_EQ(decode_pin(trailing_bits), std::nullopt);
    // Dropping the final pad character leaves 43 characters, which must not decode.
    EXPECT_EQ(decode_pin(text.substr(0, 43)), std::nullopt);
    // The known digest without its pad, and then with a character from outside the standard
    // alphabet: both must fail.
    EXPECT_EQ(decode_pin("C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M"), std::nullopt);
    EXPECT_EQ(decode_pin("C5-lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M="), std::nullopt);
}

TEST(SpkiDigest, KnownRootAndBadInput) {
    // Computed independently with the openssl command line.
    const EmbeddedRoot* root = find_root("ISRG_Root_X1.crt");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(encode_pin(digest_of_pem(root->pem)), "C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M=");

    // A valid DER followed by one extra byte must be rejected rather than read as its prefix; a
    // short malformed buffer and empty input also give error text instead of a digest.
    const Cert ca = qvtest::tls::make_ca("x");
    auto der = ca.der();
    der.push_back(0);
    auto trailing = spki_sha256_of_certificate(der);
    ASSERT_TRUE(std::holds_alternative<std::string>(trailing));
    EXPECT_EQ(std::get<std::string>(trailing), "niepoprawny certyfikat X.509 w łańcuchu TLS");
    const std::vector<unsigned char> garbage{0x30, 0x03, 0x01, 0x02};
    EXPECT_EQ(std::get<std::string>(spki_sha256_of_certificate(garbage)),
              "niepoprawny certyfikat X.509 w łańcuchu TLS");
    EXPECT_TRUE(std::holds_alternative<std::string>(spki_sha256_of_certificate({})));
}

// The leaf names service.test, localhost and 127.0.0.1. The time is taken once, so every
// verification in a test uses the same instant.
class ChainVerification : public ::testing::Test {
protected:
    TestPki pki{{"service.test"}};
    Cert other_ca = qvtest::tls::make_ca("Unrelated Root");
    TrustPolicy policy = local_trust_policy(pki.ca.pem() + other_ca.pem());
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    // Encodes the leaf and the certificates the server would send to DER and calls the verifier
    // with the fixture policy and time; nullopt means accepted, otherwise the error text.
    std::optional<std::string> verify(const Cert& leaf, std::vector<Cert> sent, std::vector<PinDigest> pins,
                                      const std::string& name = "service.test") {
        std::vector<std::vector<unsigned char>> ders;
        for (const auto& c : sent) ders.push_back(c.der());
        auto leaf_der = leaf.der();
        return verify_server_chain(policy, pins, leaf_der, ders, name, now);
    }
};

// A pin passes when it matches any certificate of the built chain (leaf, intermediate or root); an
// empty pin list means standard validation alone.
TEST_F(ChainVerification, PinsAgainstTheBuiltChain) {
    const std::string mismatch(kPinMismatchText);
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate}, {}), std::nullopt) << "standard only";
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate}, {pki.leaf.spki()}), std::nullopt) << "leaf pinned";
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate}, {other_ca.spki(), pki.intermediate.spki()}), std::nullopt)
        << "intermediate pinned";
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate}, {pki.ca.spki()}), std::nullopt) << "root of the built chain";
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate}, {other_ca.spki()}), mismatch) << "nothing pinned";
    // The server appends a certificate whose key is pinned but which the built
    // chain does not use: it must not count.
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate, other_ca}, {other_ca.spki()}), mismatch) << "appended cert";
    // An intermediate under the other root is appended too; the chain is built through
    // pki.intermediate, so this pin must not count either.
    const Cert other_intermediate = qvtest::tls::make_intermediate("Other Intermediate", other_ca);
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate, other_intermediate}, {other_intermediate.spki()}), mismatch)
        << "appended intermediate";
    EXPECT_EQ(kPinMismatchText.size(), 64u);
}

// Standard failures are reported even when a pin would match, each prefixed with the verifier
// name.
TEST_F(ChainVerification, StandardFailuresComeFirst) {
    // A negative valid_until makes make_leaf set notBefore a day earlier: here notBefore is 86460
    // seconds and notAfter 60 seconds before now.
    const Cert expired = qvtest::tls::make_leaf(pki.intermediate, {"service.test"}, {}, -60);
    // The temporary root is freed after the call, but the leaf is already signed by it; the policy
    // never trusts that root.
    const Cert foreign = qvtest::tls::make_leaf(qvtest::tls::make_ca("Not Trusted"), {"service.test"});
    struct Case {
        const char* label;
        std::optional<std::string> result;
        std::string expected;
    };
    const std::string v = std::string(kVerifierName) + ": ";
    const Case cases[] = {
        {"expired, even when pinned", verify(expired, {pki.intermediate}, {expired.spki()}),
         v + "certificate has expired"},
        {"wrong name", verify(pki.leaf, {pki.intermediate}, {pki.leaf.spki()}, "other.test"), v + "hostname mismatch"},
        {"unknown issuer", verify(foreign, {}, {}), v + "unable to get local issuer certificate"},
        {"missing intermediate", verify(pki.leaf, {}, {}), v + "unable to get local issuer certificate"},
        {"no server name", verify(pki.leaf, {pki.intermediate}, {}, ""), v + "hostname mismatch"},
    };
    // Each expected text must also be classed as a certificate error, so these failures reach the
    // interception reaction.
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.label;
        EXPECT_TRUE(is_certificate_error(c.expected)) << c.label;
    }
}

// A malformed first entry is skipped rather than failing the whole chain; the pinned intermediate
// after it is still used.
TEST_F(ChainVerification, UndecodableIntermediateIsSkipped) {
    std::vector<std::vector<unsigned char>> ders{{0x30, 0x00}, pki.intermediate.der()};
    auto leaf_der = pki.leaf.der();
    EXPECT_EQ(verify_server_chain(policy, {pki.intermediate.spki()}, leaf_der, ders, "service.test", now),
              std::nullopt);
    // An IP literal as the name is matched against the leaf's IP entry 127.0.0.1.
    EXPECT_EQ(verify(pki.leaf, {pki.intermediate}, {}, "127.0.0.1"), std::nullopt) << "IP name";
}

// Markers match whatever their case and in spelling variants; connection, timeout and
// protocol-version errors are not certificate errors.
TEST(IsCertificateError, Markers) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"PIN_MISMATCH: certyfikat endpointu nie pasuje do zapisanego pinu", true},
        {"x Pin_Mismatch y", true},
        {"invalid certificate: UnknownIssuer", true},
        {"invalid peer certificate: Expired", true},
        {"uzgadnianie TLS nie powiodło się certificate verify failed (SSL routines)", true},
        {"Unknown Issuer", true},
        {"self signed certificate in certificate chain", true},
        {"self-signed", true},
        {"QV-CERT-VERIFIER: certificate has expired", true},
        {"sslv3 alert bad certificate (SSL routines)", true},
        {"certificate is not valid for host", true},
        {"", false},
        {"nie udało się połączyć z serwerem Connection refused", false},
        {"przekroczono limit czasu żądania", false},
        {"wrong version number (SSL routines)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_certificate_error(c.text), c.expected) << c.text;
}

// With a certificate error among the causes, the child must exit with 7 after writing exactly
// kInterception. With none, the call returns false, so the child exits 42 with nothing on stderr.
TEST(CertificateFailureReaction, ExitsWithStatus7AndTheExactLine) {
    EXPECT_EQ(kInterception.size(), 87u);
    EXPECT_EQ(std::string(kInterceptionLine) + "\n", kInterception);
    auto pin = qvtest::tls::run_in_child([] {
        const std::vector<std::string> causes{"certificate verify failed (SSL routines)",
                                              std::string(kPinMismatchText)};
        exit_on_tls_interception("uzgadnianie TLS nie powiodło się", causes);
    });
    EXPECT_EQ(pin.exit_code, 7);
    EXPECT_EQ(pin.err, kInterception);

    auto refused = qvtest::tls::run_in_child([] {
        const std::vector<std::string> causes{"Connection refused"};
        if (!exit_on_tls_interception("nie udało się połączyć z serwerem", causes)) _exit(42);
    });
    EXPECT_EQ(refused.exit_code, 42);
    EXPECT_EQ(refused.err, "");
}

// A policy whose PEM holds no certificate cannot build a verifier; pinned_client_config exits the
// process with status 8 and one line naming the host as given.
TEST(CertificateFailureReaction, SetupFailureExitsWithStatus8) {
    auto result = qvtest::tls::run_in_child([] {
        pinned_client_config("Host.Example.", local_trust_policy("no certificates here"));
    });
    EXPECT_EQ(result.exit_code, 8);
    EXPECT_EQ(result.err,
              "Nie udało się przygotować weryfikatora TLS dla Host.Example.: błąd weryfikatora qv-cert-verifier: "
              "brak certyfikatów zaufanych\n");
}

// Making and copying a LazyTlsConfig builds nothing: "made" comes before the failure line, so the
// build happens in get(). Exit code 3 would show that get() returned.
TEST(CertificateFailureReaction, LazyConfigurationFailsAtItsFirstUseNotBefore) {
    auto result = qvtest::tls::run_in_child([] {
        LazyTlsConfig lazy("Host.Example.", local_trust_policy("no certificates here"));
        LazyTlsConfig copy = lazy;
        ::write(STDERR_FILENO, "made\n", 5);
        copy.get();
        _exit(3);  // not reached
    });
    EXPECT_EQ(result.exit_code, 8);
    EXPECT_EQ(result.err,
              "made\nNie udało się przygotować weryfikatora TLS dla Host.Example.: błąd weryfikatora "
              "qv-cert-verifier: brak certyfikatów zaufanych\n");
}

// Copies share one lazily built configuration. It is built through the copy, read back through the
// original, and equals pinned_client_config for the same host and policy. A default object, or one
// made from an empty TlsConfig, is false, and its get() gives nullptr.
TEST(ClientConfig, LazyConfigurationIsTheSharedOneTakenOnce) {
    TestPki pki;
    const TrustPolicy trust = local_trust_policy(pki.ca.pem());
    LazyTlsConfig lazy("localhost", trust);
    LazyTlsConfig copy = lazy;
    ASSERT_TRUE(lazy);
    const TlsConfig taken = copy.get();
    EXPECT_EQ(taken, pinned_client_config("localhost", trust));
    EXPECT_EQ(lazy.get(), taken);

    EXPECT_EQ(LazyTlsConfig(taken).get(), taken);
    EXPECT_FALSE(LazyTlsConfig());
    EXPECT_FALSE(LazyTlsConfig(TlsConfig()));
    EXPECT_EQ(LazyTlsConfig().get(), nullptr);
}

TEST(ClientConfig, BuiltForEveryKindOfHost) {
    for (const std::string& host : std::vector<std::string>{"api.streamelements.com", "127.0.0.1", "", "x." + tipply_pin_host()}) {
        auto built = build_client_config(host, builtin_trust_policy());
        ASSERT_TRUE(std::holds_alternative<TlsConfig>(built)) << host << ": " << std::get<std::string>(built);
        SSL_CTX* ctx = std::get<TlsConfig>(built)->native_handle();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    }
    PinnedVerifier verifier({PinDigest{}});
    // rfind at position 0 is a starts-with check on the debug text.
    EXPECT_EQ(verifier.debug_text().rfind("PinnedVerifier { inner: ", 0), 0u);
}

TEST(ClientConfig, PreparedOncePerAnchorsAndPins) {
    const std::string feed_host = "x." + tipply_pin_host();
    // The host only chooses the pins: every host under the same pin set, in any
    // spelling, shares one configuration.
    TlsConfig feed = pinned_client_config(feed_host);
    EXPECT_EQ(pinned_client_config(feed_host), feed);
    EXPECT_EQ(pinned_client_config("Y." + tipply_pin_host() + "."), feed);
    TlsConfig tips = pinned_client_config("API.streamelements.com.");
    EXPECT_EQ(pinned_client_config(kStreamElementsApiHost), tips);
    EXPECT_NE(tips, feed);
    TlsConfig unpinned = standard_client_config();
    // A host without pins gets the standard configuration itself.
    EXPECT_EQ(pinned_client_config("127.0.0.1"), unpinned);
    EXPECT_NE(unpinned, tips);
    // One parsed root set under all of them.
    X509_STORE* roots = SSL_CTX_get_cert_store(feed->native_handle());
    EXPECT_EQ(SSL_CTX_get_cert_store(tips->native_handle()), roots);
    EXPECT_EQ(SSL_CTX_get_cert_store(unpinned->native_handle()), roots);

    // Other anchors are other material; the same anchors again are shared.
    TestPki pki;
    TlsConfig local = pinned_client_config("localhost", local_trust_policy(pki.ca.pem()));
    EXPECT_NE(SSL_CTX_get_cert_store(local->native_handle()), roots);
    // Same anchors, and both hosts unpinned under this policy, so the same configuration comes
    // back.
    EXPECT_EQ(pinned_client_config("127.0.0.1", local_trust_policy(pki.ca.pem())), local);
    TlsConfig local_pinned =
        pinned_client_config("localhost", local_trust_policy(pki.ca.pem(), {{"localhost", false, {pki.leaf.pin()}}}));
    EXPECT_NE(local_pinned, local);
    EXPECT_EQ(SSL_CTX_get_cert_store(local_pinned->native_handle()), SSL_CTX_get_cert_store(local->native_handle()));
}

}  // namespace
