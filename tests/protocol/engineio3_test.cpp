/*
 * Tests the Engine.IO 3 and Socket.IO packet layer. `split_packets` cuts a frame at
 * `kPacketSeparator`. `decode_packet` turns one piece into a `FeedPacket`, `Ignored` or an
 * `EngineIoError`. `namespace_connect_packet` and `pong_packet` build outgoing text.
 * `EngineIoError` renders display and debug texts. Most checks are tables of labelled cases, whose
 * labels tag failures.
 */
#include "protocol/engineio3.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::protocol {
namespace {

using Kind = EngineIoError::Kind;
using nlohmann::json;

// Drains the splitter by calling `next()` until it returns nullopt, copying each piece.
std::vector<std::string> split_all(std::string_view frame) {
    std::vector<std::string> out;
    auto splitter = split_packets(frame);
    while (auto piece = splitter.next()) out.emplace_back(*piece);
    return out;
}

// Empty pieces are skipped, so separators at the ends or back to back yield nothing:
// rs+"40"+rs+rs+"41"+rs gives {"40", "41"}.
TEST(EngineIo3Split, YieldsNonEmptyPiecesInOrder) {
    const std::string rs(1, kPacketSeparator);
    struct Case {
        const char* label;
        std::string frame;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"empty frame", "", {}},
        {"only separators", rs + rs + rs, {}},
        {"one packet", "2probe", {"2probe"}},
        {"ping and pong", "2" + rs + "3", {"2", "3"}},
        {"separators at both ends", rs + "40" + rs + rs + "41" + rs, {"40", "41"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_all(c.frame), c.pieces) << c.label;
}

// Each piece comes from a separate `next()`, so a caller may stop early and resume later.
TEST(EngineIo3Split, CallerMayStopAfterAnyPiece) {
    const std::string rs(1, kPacketSeparator);
    std::string frame = "1" + rs + "2";
    auto splitter = split_packets(frame);
    EXPECT_EQ(splitter.next(), std::optional<std::string_view>("1"));
    // The rest is still there for a caller that goes on.
    EXPECT_EQ(splitter.next(), std::optional<std::string_view>("2"));
    EXPECT_EQ(splitter.next(), std::nullopt);
}

// Helpers that wrap an expected value in a `DecodeResult`; `error_of` defaults to empty JSON error
// text.
DecodeResult packet_of(FeedPacket p) { return DecodeResult{std::move(p)}; }
DecodeResult error_of(Kind kind, std::string text = {}) { return DecodeResult{EngineIoError{kind, std::move(text)}}; }

TEST(EngineIo3Decode, Table) {
    namespace p = packet;
    struct Case {
        const char* label;
        std::string text;
        DecodeResult expected;
    };
    // Open needs a JSON object with a string sid and two plain unsigned integers that fit in 64
    // bits, with only white space around it. Types 5, 6, a bare "4", and unknown or multi-byte
    // types are Ignored. A namespace runs up to the comma and defaults to "/". An event needs an
    // array whose first element is a string, and extra elements are dropped. An error message is a
    // string `message` member, else the raw text, else a fixed default.
    const Case cases[] = {
        // Engine.IO
        {"open", R"(0{"sid":"abc","pingInterval":25000,"pingTimeout":5000,"upgrades":[]})",
         packet_of(p::Open{"abc", 25000, 5000})},
        {"open with white space", "0 \t\r\n{\"sid\":\"\",\"pingInterval\":0,\"pingTimeout\":18446744073709551615}\n",
         packet_of(p::Open{"", 0, 18446744073709551615ULL})},
        {"open interval with fraction", R"(0{"sid":"a","pingInterval":25000.0,"pingTimeout":5000})",
         error_of(Kind::InvalidOpenPacket)},
        {"open interval with exponent", R"(0{"sid":"a","pingInterval":2e4,"pingTimeout":5000})",
         error_of(Kind::InvalidOpenPacket)},
        {"open negative interval", R"(0{"sid":"a","pingInterval":-1,"pingTimeout":5000})",
         error_of(Kind::InvalidOpenPacket)},
        {"open interval above 64 bits", R"(0{"sid":"a","pingInterval":18446744073709551616,"pingTimeout":5})",
         error_of(Kind::InvalidOpenPacket)},
        {"open sid as number", R"(0{"sid":1,"pingInterval":25000,"pingTimeout":5000})",
         error_of(Kind::InvalidOpenPacket)},
        {"open without pingTimeout", R"(0{"sid":"a","pingInterval":25000})", error_of(Kind::InvalidOpenPacket)},
        {"open without sid", R"(0{"pingInterval":25000,"pingTimeout":5000})", error_of(Kind::InvalidOpenPacket)},
        {"open alone", "0", error_of(Kind::InvalidOpenPacket)},
        {"open as array", "0[1,2]", error_of(Kind::InvalidOpenPacket)},
        {"open with trailing text", R"(0{"sid":"a","pingInterval":1,"pingTimeout":1}x)",
         error_of(Kind::InvalidOpenPacket)},
        {"close ignores the rest", "1whatever", packet_of(p::Close{})},
        {"ping with data", "2probe", packet_of(p::Ping{"probe"})},
        {"ping without data", "2", packet_of(p::Ping{""})},
        {"pong without data", "3", packet_of(p::Pong{""})},
        {"pong with data", "3probe", packet_of(p::Pong{"probe"})},
        {"upgrade", "5", DecodeResult{Ignored{}}},
        {"noop", "6", DecodeResult{Ignored{}}},
        {"letter", "x", DecodeResult{Ignored{}}},
        {"multi-byte first character", "\xC4\x85" "2", DecodeResult{Ignored{}}},
        {"message alone", "4", DecodeResult{Ignored{}}},
        // Socket.IO CONNECT / DISCONNECT
        {"connect default namespace", "40", packet_of(p::NamespaceConnect{"/"})},
        {"connect with comma", "40/abc,", packet_of(p::NamespaceConnect{"/abc"})},
        {"connect without comma", "40/abc", packet_of(p::NamespaceConnect{"/abc"})},
        {"connect with data", "40/abc,{\"x\":1}", packet_of(p::NamespaceConnect{"/abc"})},
        {"disconnect", "41/abc,", packet_of(p::NamespaceDisconnect{"/abc"})},
        {"disconnect default namespace", "41", packet_of(p::NamespaceDisconnect{"/"})},
        // Socket.IO EVENT
        {"event in default namespace", R"(42["alert",{"id":"x"}])",
         packet_of(p::Event{"/", "alert", json{{"id", "x"}}})},
        {"event with extra elements", R"(42/abc,["donation",{},7])",
         packet_of(p::Event{"/abc", "donation", json::object()})},
        {"event with null payload", R"(42/abc,["alert",null])", packet_of(p::Event{"/abc", "alert", nullptr})},
        {"event without data", "42/abc", error_of(Kind::InvalidEventJson, "")},
        {"event with empty data", "42/abc,", error_of(Kind::InvalidEventJson, "")},
        {"event with acknowledgement id", R"(42/abc,13["alert",{}])", error_of(Kind::InvalidEventJson, "")},
        {"event array of numbers", "42/abc,[1,2]", error_of(Kind::InvalidEventStructure)},
        {"event object", "42/abc,{}", error_of(Kind::InvalidEventStructure)},
        {"event name only", R"(42/abc,["alert"])", error_of(Kind::InvalidEventStructure)},
        // Acknowledgements, errors and unknown types
        {"ack", "43/abc,[1]", DecodeResult{Ignored{}}},
        {"binary event", "45/abc,[]", DecodeResult{Ignored{}}},
        {"unknown type 9", "49/abc,", DecodeResult{Ignored{}}},
        {"multi-byte type", "4\xC4\x85/abc,", DecodeResult{Ignored{}}},
        {"error without data", "44/abc", packet_of(p::NamespaceError{"/abc", "odrzucono namespace"})},
        {"error with empty data", "44/abc,", packet_of(p::NamespaceError{"/abc", "odrzucono namespace"})},
        {"error with message member", R"(44/abc,{"message":"no"})", packet_of(p::NamespaceError{"/abc", "no"})},
        {"error with non-string message", R"(44/abc,{"message":5})",
         packet_of(p::NamespaceError{"/abc", R"({"message":5})"})},
        {"error with JSON string", R"(44/abc,"Invalid namespace")",
         packet_of(p::NamespaceError{"/abc", R"("Invalid namespace")"})},
        {"error with plain text", "44/abc,oops", packet_of(p::NamespaceError{"/abc", "oops"})},
        {"error in default namespace", "44", packet_of(p::NamespaceError{"/", "odrzucono namespace"})},
    };
    for (const auto& c : cases) {
        DecodeResult got = decode_packet(c.text);
        // The JSON reader's message is its own business; only its presence is checked.
        if (auto* expected_error = std::get_if<EngineIoError>(&c.expected);
            expected_error && expected_error->kind == Kind::InvalidEventJson) {
            // This is an assert, because the pointer is dereferenced just below.
            auto* error = std::get_if<EngineIoError>(&got);
            ASSERT_TRUE(error) << c.label;
            EXPECT_EQ(error->kind, Kind::InvalidEventJson) << c.label;
            EXPECT_FALSE(error->json_error.empty()) << c.label;
            continue;
        }
        // Whole results are compared, including kind, JSON error text and any decoded payload.
        EXPECT_EQ(got, c.expected) << c.label;
    }
}

// Nesting 100000 deep must give an error and not exhaust the stack, while 120 levels still decode;
// so the depth limit lies between these two.
TEST(EngineIo3Decode, DeepOrHugePayloadsAreErrorsNotCrashes) {
    std::string deep = "42[\"alert\"," + std::string(100000, '[') + std::string(100000, ']') + "]";
    auto deep_result = decode_packet(deep);
    auto* error = std::get_if<EngineIoError>(&deep_result);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::InvalidEventJson);

    std::string deep_open = "0" + std::string(100000, '[');
    EXPECT_EQ(decode_packet(deep_open), error_of(Kind::InvalidOpenPacket));

    // 5000 opening braces are not valid JSON, so the error packet falls back to its raw text as
    // the message, as in the plain-text case.
    std::string deep_error = "44/abc," + std::string(5000, '{');
    auto error_result = decode_packet(deep_error);
    auto* refused = std::get_if<FeedPacket>(&error_result);
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<packet::NamespaceError>(*refused).message, std::string(5000, '{'));

    // Nesting up to the limit is fine.
    std::string nested = "42[\"alert\"," + std::string(120, '[') + std::string(120, ']') + "]";
    EXPECT_TRUE(std::holds_alternative<FeedPacket>(decode_packet(nested)));

    // 8 << 20 is 8388608 bytes; a large but flat payload must decode intact, because depth is
    // limited and not size.
    std::string big(8 << 20, 'x');
    auto huge = decode_packet("42[\"alert\",\"" + big + "\"]");
    auto* event = std::get_if<FeedPacket>(&huge);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<packet::Event>(*event).payload.get_ref<const std::string&>().size(), big.size());
}

// A namespace must start with '/' and contain no ','. The output always ends in a comma, so "/"
// gives "40/,", although a bare "40" decodes as "/".
TEST(EngineIo3Encode, NamespaceConnectAndPong) {
    EXPECT_EQ(namespace_connect_packet("/abc"), (std::variant<std::string, EngineIoError>("40/abc,")));
    EXPECT_EQ(namespace_connect_packet("/"), (std::variant<std::string, EngineIoError>("40/,")));
    for (const char* bad : {"", "abc", "/a,b"}) {
        auto result = namespace_connect_packet(bad);
        ASSERT_TRUE(std::holds_alternative<EngineIoError>(result)) << bad;
        EXPECT_EQ(std::get<EngineIoError>(result).kind, Kind::InvalidNamespace) << bad;
    }
    // Pong echoes its data after type 3; empty data gives just "3".
    EXPECT_EQ(pong_packet("probe"), "3probe");
    EXPECT_EQ(pong_packet(""), "3");
    EXPECT_EQ(kPingPacket, "2");
}

// `display()` gives the readable text, with any JSON error appended after a colon; `debug()` gives
// the kind name, plus the JSON error quoted in parentheses when there is one.
TEST(EngineIo3Error, DisplayAndDebugTexts) {
    struct Case {
        EngineIoError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {{Kind::EmptyOrBinaryFrame, {}}, "Pusta lub binarna ramka Engine.IO", "EmptyOrBinaryFrame"},
        {{Kind::InvalidNamespace, {}}, "Niepoprawny namespace Socket.IO", "InvalidNamespace"},
        {{Kind::InvalidOpenPacket, {}}, "Niepoprawny pakiet otwarcia Engine.IO", "InvalidOpenPacket"},
        {{Kind::InvalidEventJson, "expected value at line 1 column 1"},
         "Niepoprawny JSON zdarzenia Socket.IO: expected value at line 1 column 1",
         "InvalidEventJson(\"expected value at line 1 column 1\")"},
        {{Kind::InvalidEventStructure, {}}, "Niepoprawna struktura zdarzenia Socket.IO", "InvalidEventStructure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace quorvane::protocol
