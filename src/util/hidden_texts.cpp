// =============================================================================
//  HIDDEN TEXTS — the one place that holds the program's built-in Tipply
//  addresses, host names and header values, in their hidden form.
//
//  Each list is revealed with reveal_pieces (reveal_piece for the pin host);
//  the pieces are made with tools/hide_text.py (same alphabet and key as
//  hidden.h). The revealed values, for reviewers:
//
//    kFeedUrlPieces          wss://widgets.tipply.pl/socket.io/
//    kFeedOriginPieces       https://widgets.tipply.pl
//    kLoginPagePieces        https://app.tipply.pl
//    kEmailRefererPieces     https://app.tipply.pl/panel/wplaty
//    kEmailTlsHostPieces     api.tipply.pl
//    kEmailLookupBasePieces  https://api.tipply.pl/user/tips
//    kTipplyPinHostPiece     tipply.pl
//
//  Changing a value: run tools/hide_text.py <pieces> <text> and paste the list;
//  keep the number of pieces of each list.
// =============================================================================
#include "util/hidden_texts.h"

namespace quorvane::util {

const std::array<std::string_view, 5> kFeedUrlPieces{"bEmnHTdeFQ==", "W/Uq/f/qNp==", "bMoCO6g/Np==", "9MASOJYXtQ==",
                                                     "4uawwDde"};

const std::array<std::string_view, 4> kFeedOriginPieces{"W5U6OBCwNQ==", "UELI/6+yFq==", "93P6wfMD3q==", "zIPCSX=="};

const std::array<std::string_view, 4> kLoginPagePieces{"W5U6OBCw", "U3G+OB5H", "bMoCO6g/", "Ubcu"};

const std::array<std::string_view, 5> kEmailRefererPieces{"W5U6OBCwNQ==", "UgRCOChrtX==", "95culrhD3q==",
                                                          "UEc+SxIZNQ==", "bEcuuf//"};

const std::array<std::string_view, 3> kEmailTlsHostPieces{"NucI17S=", "WucCSBW=", "Ubcu"};

const std::array<std::string_view, 5> kEmailLookupBasePieces{"W5U6OBCwNQ==", "UgRCwrhrtX==", "95culrhD3q==",
                                                             "UE8n/f6eFq==", "Wucn"};

const std::string_view kTipplyPinHostPiece{"bMoCO6g/NtS+"};

}  // namespace quorvane::util
