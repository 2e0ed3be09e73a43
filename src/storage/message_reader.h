#pragma once
// Reading the table `messages` beside the message store, on read-only
// connections of its own: what the HTTP interface shows (pages, one row, the
// count).
//
// Every store connection of the process (the message store's and the
// de-duplication store's) is used under one mutex, store_connections_mutex
// (store_common.h), for a whole operation. A write never waits for another
// program's write lock (kWriteBusyWait, storage/sqlite.h), but it holds that
// mutex while it runs and syncs, and the write-behind list's retry thread
// holds it for a whole catch-up batch: a read through a store would queue
// behind every write of the process. In WAL mode a reader on its own connection sees the last committed state at
// once, whoever holds the write lock, so these reads never wait on the stores,
// on a foreign lock, or on another reader: each read takes an idle connection
// of the pool, or opens one when all are in use, and gives it back afterwards. The number
// of connections open at once is therefore the number of threads reading at
// once; at most kIdleReaders idle ones are kept.
//
// Connections are opened read-only (storage/sqlite.h): they never create the
// database file, never write it, and wait at most kReadBusyTimeout. A failure
// comes back as the operation's `DbError` (the count gives 0), as from the
// store.
//
// `MessageReader` is a reference-counted handle; copies share one pool, which
// closes its connections with the last copy. Any thread may call any
// operation on any copy.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/messages.h"
#include "storage/sqlite.h"

namespace quorvane::storage {

// Idle read connections a pool keeps for the next reads.
inline constexpr std::size_t kIdleReaders = 8;

class MessageReader {
public:
    // Reads `db_path` (the message store's file); opens nothing yet.
    explicit MessageReader(std::filesystem::path db_path);

    // As MessageStore::messages_page, get_message and count_messages.
    DbResult<std::vector<MessageRecord>> messages_page(std::int64_t limit, std::uint64_t offset);
    DbResult<std::optional<MessageRecord>> get_message(std::string_view message_id);
    std::int64_t count_messages();

    struct Pool;

private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace quorvane::storage
