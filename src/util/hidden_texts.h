#pragma once
// The program's hidden texts, as ordered piece lists for reveal_pieces /
// reveal_piece (hidden.h). The values are kept in hidden_texts.cpp only.
//
//   usage:  std::string url = util::reveal_pieces(util::kFeedUrlPieces);

#include <array>
#include <string_view>

namespace quorvane::util {

// Default address of the Tipply alert feed (a wss:// URL ending in "/socket.io/");
// the session appends "?EIO=3&transport=websocket".
extern const std::array<std::string_view, 5> kFeedUrlPieces;
// Origin header value of the feed's WebSocket handshake (a web origin).
extern const std::array<std::string_view, 4> kFeedOriginPieces;
// Tipply page the browser login and the wizard open; also the Origin header of
// the e-mail look-up client.
extern const std::array<std::string_view, 4> kLoginPagePieces;
// Referer header value of the e-mail look-up client.
extern const std::array<std::string_view, 5> kEmailRefererPieces;
// Tipply host name given to the look-up client's TLS set-up.
extern const std::array<std::string_view, 3> kEmailTlsHostPieces;
// Base address of the donor e-mail look-up ("{base}?limit=1&...").
extern const std::array<std::string_view, 5> kEmailLookupBasePieces;
// Tipply pin host (one piece, for reveal_piece): this host and its subdomains use the Tipply pins.
extern const std::string_view kTipplyPinHostPiece;

}  // namespace quorvane::util
