/*
 * Decodes Engine.IO v3 text packets, and the Socket.IO packets carried inside Engine.IO message
 * packets, and builds the two texts the client sends back. PacketSplitter cuts a payload into
 * packets at kPacketSeparator. decode_packet then dispatches on each packet's first byte, and
 * message bodies go through decode_socketio, which splits off the namespace before decoding the
 * data. Each result is a FeedPacket, Ignored, or an EngineIoError; display gives an error's Polish
 * user text and debug gives its kind name.
 */
#include "protocol/engineio3.h"

#include <utility>

#include <fmt/format.h>

#include "util/json.h"

namespace quorvane::protocol {
namespace {

// The namespace and data of a Socket.IO packet body (the text after its type).
struct NamespaceAndData {
    std::string_view ns;
    std::string_view data;
};

NamespaceAndData split_namespace(std::string_view body) {
    // Without a leading '/' the namespace is "/" and the whole body is data. "/chat,[1]" gives
    // "/chat" and "[1]", while "/chat" alone gives "/chat" with empty data.
    if (body.empty() || body.front() != '/') return {"/", body};
    auto comma = body.find(',');
    if (comma == std::string_view::npos) return {body, {}};
    return {body.substr(0, comma), body.substr(comma + 1)};
}

// A JSON number written as a non-negative integer that fits 64 bits: the reader
// keeps such numbers unsigned, while fractions, exponents and signs give other kinds.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    // A JSON number such as 25000 is accepted; -1, 2.5 and 2.5e4 all give none.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

DecodeResult decode_open(std::string_view rest) {
    auto parsed = util::parse_json(rest);
    if (!parsed || !parsed->is_object()) return EngineIoError{EngineIoError::Kind::InvalidOpenPacket, {}};
    const nlohmann::json* doc = &*parsed;
    auto sid = doc->find("sid");
    auto interval = unsigned_member(*doc, "pingInterval");
    auto timeout = unsigned_member(*doc, "pingTimeout");
    // The open packet needs a string sid and both intervals; other members are ignored.
    if (sid == doc->end() || !sid->is_string() || !interval || !timeout)
        return EngineIoError{EngineIoError::Kind::InvalidOpenPacket, {}};
    return FeedPacket{packet::Open{sid->get<std::string>(), *interval, *timeout}};
}

DecodeResult decode_event(std::string_view ns, std::string_view data) {
    auto parsed = util::parse_json(data);
    if (!parsed) return EngineIoError{EngineIoError::Kind::InvalidEventJson, parsed.error().to_string()};
    nlohmann::json& doc = *parsed;
    // Only the name and the first argument are kept. For ["msg",{"a":1},5] the event is named
    // "msg" with data {"a":1}, and the 5 is dropped.
    if (!doc.is_array() || doc.size() < 2 || !doc[0].is_string())
        return EngineIoError{EngineIoError::Kind::InvalidEventStructure, {}};
    packet::Event event{std::string(ns), doc[0].get<std::string>(), std::move(doc[1])};
    return FeedPacket{std::move(event)};
}

std::string namespace_error_message(std::string_view data) {
    // The reason is chosen in order: a fixed text when there is no data, the raw data when it is
    // not JSON, the string "message" member of an object, and otherwise the compact JSON text.
    if (data.empty()) return "odrzucono namespace";
    auto parsed = util::parse_json(data);
    if (!parsed) return std::string(data);
    if (parsed->is_object()) {
        auto it = parsed->find("message");
        if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
    return util::dump_compact(*parsed);
}

DecodeResult decode_socketio(std::string_view body) {
    // A type outside '0'..'4' (also the lead byte of a multi-byte character) is ignored.
    char type = body.front();
    auto [ns, data] = split_namespace(body.substr(1));
    switch (type) {
        case '0': return FeedPacket{packet::NamespaceConnect{std::string(ns)}};
        case '1': return FeedPacket{packet::NamespaceDisconnect{std::string(ns)}};
        case '2': return decode_event(ns, data);
        case '4': return FeedPacket{packet::NamespaceError{std::string(ns), namespace_error_message(data)}};
        // Acknowledgements ('3') are decoded as nothing, so an acknowledgement packet never
        // reaches the feed.
        default: return Ignored{};  // '3' (acknowledgement) and everything else
    }
}

}  // namespace

std::string EngineIoError::display() const {
    switch (kind) {
        case Kind::EmptyOrBinaryFrame: return "Pusta lub binarna ramka Engine.IO";
        case Kind::InvalidNamespace: return "Niepoprawny namespace Socket.IO";
        case Kind::InvalidOpenPacket: return "Niepoprawny pakiet otwarcia Engine.IO";
        case Kind::InvalidEventJson: return fmt::format("Niepoprawny JSON zdarzenia Socket.IO: {}", json_error);
        case Kind::InvalidEventStructure: return "Niepoprawna struktura zdarzenia Socket.IO";
    }
    return {};
}

std::string EngineIoError::debug() const {
    switch (kind) {
        case Kind::EmptyOrBinaryFrame: return "EmptyOrBinaryFrame";
        case Kind::InvalidNamespace: return "InvalidNamespace";
        case Kind::InvalidOpenPacket: return "InvalidOpenPacket";
        case Kind::InvalidEventJson: {
            return "InvalidEventJson(" + util::json_quote(json_error) + ")";
        }
        case Kind::InvalidEventStructure: return "InvalidEventStructure";
    }
    return {};
}

std::optional<std::string_view> PacketSplitter::next() {
    while (!rest_.empty()) {
        // Empty pieces are skipped, so a leading or doubled separator gives no packet: "a",
        // separator, separator, "b" yields "a" and then "b".
        auto end = rest_.find(kPacketSeparator);
        std::string_view piece = rest_.substr(0, end);
        rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
        if (!piece.empty()) return piece;
    }
    return std::nullopt;
}

DecodeResult decode_packet(std::string_view text) {
    if (text.empty()) return Ignored{};
    // Only ASCII first characters mean anything; a multi-byte character is ignored
    // as a whole, so looking at its lead byte is enough.
    std::string_view rest = text.substr(1);
    switch (text.front()) {
        case '0': return decode_open(rest);
        case '1': return FeedPacket{packet::Close{}};
        case '2': return FeedPacket{packet::Ping{std::string(rest)}};
        case '3': return FeedPacket{packet::Pong{std::string(rest)}};
        // A bare "4" carries no Socket.IO type byte and is ignored.
        case '4': return rest.empty() ? DecodeResult{Ignored{}} : decode_socketio(rest);
        default: return Ignored{};
    }
}

std::variant<std::string, EngineIoError> namespace_connect_packet(std::string_view ns) {
    // A comma would end the namespace early in split_namespace on the reading side. That is why
    // "/chat" is accepted and gives "40/chat,", while "chat" or "/a,b" are refused.
    if (ns.empty() || ns.front() != '/' || ns.find(',') != std::string_view::npos)
        return EngineIoError{EngineIoError::Kind::InvalidNamespace, {}};
    std::string text = "40";
    text.append(ns);
    text.push_back(',');
    return text;
}

std::string pong_packet(std::string_view ping_data) {
    // The pong echoes the ping's data: "2probe" decodes to Ping "probe", and the answer is
    // "3probe".
    std::string text = "3";
    text.append(ping_data);
    return text;
}

}  // namespace quorvane::protocol
