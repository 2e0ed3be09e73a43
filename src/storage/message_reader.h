#pragma once
// Reading the table `messages` beside the message store, on read-only
// connections of its own: what the HTTP interface shows (pages, one row, the
// count).
//
// The message store's one connection is also the relays' writer: while the
// database takes no writes (another program holds its write lock, the disk is
// full) a write may hold it, under the store's mutex, for the whole busy
// timeout. A read through the store would wait that long. In WAL mode a
// reader on its own connection sees the last committed state at once, whoever
// holds the write lock, so these reads never wait on the store, on a foreign
// lock, or on another reader: each read takes an idle connection of the pool,
// or opens one when all are in use, and gives it back afterwards. The number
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
