#pragma once
// The Tipply feed's wire format: Engine.IO protocol version 3 packets carried in
// WebSocket text frames, with Socket.IO packets inside Engine.IO message packets.
//
// This is the pure codec: it splits the text of one text frame into packet texts,
// decodes one packet text into a `FeedPacket` (or "ignored", or an `EngineIoError`)
// and builds the few packet texts the client sends. It does no I/O and keeps no
// state; the feed session (clients/tipply_ws) decides what each packet does.
//
// All comparisons are exact byte comparisons. Every JSON text from the wire is read
// with the shared nesting limit, so a deep or huge payload is an error value, never
// a crash. Any thread may call any function here; nothing throws except
// std::bad_alloc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvane::protocol {

// Separates the packet texts that one text frame may carry (U+001E).
inline constexpr char kPacketSeparator = '\x1e';

// The feed protocol's error. The display text is what users and the log see.
struct EngineIoError {
    enum class Kind {
        EmptyOrBinaryFrame,     // "Pusta lub binarna ramka Engine.IO" (no client path produces it)
        InvalidNamespace,       // "Niepoprawny namespace Socket.IO"
        InvalidOpenPacket,      // "Niepoprawny pakiet otwarcia Engine.IO"
        InvalidEventJson,       // "Niepoprawny JSON zdarzenia Socket.IO: {json_error}"
        InvalidEventStructure,  // "Niepoprawna struktura zdarzenia Socket.IO"
    };
    Kind kind;
    std::string json_error;  // only for InvalidEventJson: the JSON reader's message

    // The Polish display text.
    std::string display() const;
    // The variant's name; for InvalidEventJson followed by the quoted message in
    // parentheses, e.g. InvalidEventJson("...").
    std::string debug() const;

    friend bool operator==(const EngineIoError&, const EngineIoError&) = default;
};

// The decoded packet kinds, in protocol order.
namespace packet {
struct Open {  // Engine.IO open: session id and keep-alive values in milliseconds
    std::string sid;
    std::uint64_t ping_interval_ms = 0;
    std::uint64_t ping_timeout_ms = 0;
    friend bool operator==(const Open&, const Open&) = default;
};
struct Close {  // Engine.IO close
    friend bool operator==(const Close&, const Close&) = default;
};
struct Ping {  // Engine.IO ping with its data (may be empty)
    std::string data;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {  // Engine.IO pong with its data (may be empty)
    std::string data;
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct NamespaceConnect {  // Socket.IO CONNECT
    std::string ns;
    friend bool operator==(const NamespaceConnect&, const NamespaceConnect&) = default;
};
struct NamespaceDisconnect {  // Socket.IO DISCONNECT
    std::string ns;
    friend bool operator==(const NamespaceDisconnect&, const NamespaceDisconnect&) = default;
};
struct NamespaceError {  // Socket.IO ERROR (a refused namespace) with its message
    std::string ns;
    std::string message;
    friend bool operator==(const NamespaceError&, const NamespaceError&) = default;
};
struct Event {  // Socket.IO EVENT: name and the JSON value after it
    std::string ns;
    std::string name;
    nlohmann::json payload;
    friend bool operator==(const Event&, const Event&) = default;
};
}  // namespace packet

// One decoded packet. A namespace always starts with "/" ("/" is the default one).
using FeedPacket = std::variant<packet::Open, packet::Close, packet::Ping, packet::Pong, packet::NamespaceConnect,
                                packet::NamespaceDisconnect, packet::NamespaceError, packet::Event>;

// A packet of a kind the client does not use; it produces no error and no log line.
struct Ignored {
    friend bool operator==(const Ignored&, const Ignored&) = default;
};

using DecodeResult = std::variant<Ignored, FeedPacket, EngineIoError>;

// Yields the non-empty packet texts of one frame text, in frame order, one at a
// time so that the caller may stop after any of them. The views point into the
// frame text, which must stay alive and unchanged while they are used.
class PacketSplitter {
public:
    explicit PacketSplitter(std::string_view frame_text) : rest_(frame_text) {}
    // The next packet text; none when the frame holds no more.
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
};

inline PacketSplitter split_packets(std::string_view frame_text) { return PacketSplitter(frame_text); }

// Decodes one packet text (at least one byte; an empty text is Ignored).
DecodeResult decode_packet(std::string_view packet_text);

// "40" + ns + "," for a namespace that is not empty, starts with "/" and holds no
// ","; InvalidNamespace otherwise.
std::variant<std::string, EngineIoError> namespace_connect_packet(std::string_view ns);

// The Engine.IO ping the client sends.
inline constexpr std::string_view kPingPacket = "2";

// The Engine.IO pong answering a ping: "3" followed by the ping's data unchanged.
std::string pong_packet(std::string_view ping_data);

}  // namespace quorvane::protocol
