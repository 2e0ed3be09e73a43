#pragma once
// The selects of the table `messages`, run on a connection the caller holds:
// the message store runs them on its own connection under the process-wide
// store mutex (store_common.h), the
// readers (message_reader.h) on read-only connections of their own. Not for
// use outside src/storage.
//
// The connection is used by the calling thread alone for the whole call
// (storage/sqlite.h); every statement is reset before a function returns, so
// no read stays open on the connection afterwards. A row whose value does not
// fit its field (NULL id or nickname, a flag that is no 32-bit integer) is a
// read error; the first such row ends the call with it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/messages.h"
#include "storage/sqlite.h"

namespace quorvane::storage::detail {

// The row with this id; none when there is no such row.
DbResult<std::optional<MessageRecord>> select_message(Connection& connection, std::string_view message_id);

// One page in the order of kMessagesPageSql; an offset above the signed 64-bit
// limit is taken as that limit (an empty page).
DbResult<std::vector<MessageRecord>> select_page(Connection& connection, std::int64_t limit, std::uint64_t offset);

// The rows of kUnfinishedMessagesSql, oldest first.
DbResult<std::vector<MessageRecord>> select_unfinished(Connection& connection);

// The number of rows; 0 on any failure.
std::int64_t select_count(Connection& connection);

}  // namespace quorvane::storage::detail
