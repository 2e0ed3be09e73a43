#include "storage/message_reader.h"

#include <mutex>
#include <utility>

#include "storage/message_rows.h"

namespace quorvane::storage {

struct MessageReader::Pool {
    explicit Pool(std::filesystem::path path) : path(std::move(path)) {}

    // An idle connection, or a new one when none is idle.
    DbResult<Connection> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Connection connection = std::move(idle.back());
                idle.pop_back();
                return connection;
            }
        }
        return Connection::open_read_only(path);
    }

    // Keeps the connection for the next read, or closes it when enough are kept.
    void give_back(Connection connection) {
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleReaders) idle.push_back(std::move(connection));
    }

    // Runs `read` on a connection of the pool; an opening failure is its result.
    template <typename Read>
    auto with_connection(Read read) -> decltype(read(std::declval<Connection&>())) {
        auto connection = take();
        if (!connection) return connection.error();
        auto result = read(*connection);
        give_back(std::move(*connection));
        return result;
    }

    const std::filesystem::path path;
    std::mutex mutex;  // guards `idle`; never held while a connection reads
    std::vector<Connection> idle;
};

MessageReader::MessageReader(std::filesystem::path db_path) : pool_(std::make_shared<Pool>(std::move(db_path))) {}

DbResult<std::vector<MessageRecord>> MessageReader::messages_page(std::int64_t limit, std::uint64_t offset) {
    return pool_->with_connection([&](Connection& c) { return detail::select_page(c, limit, offset); });
}

DbResult<std::optional<MessageRecord>> MessageReader::get_message(std::string_view message_id) {
    return pool_->with_connection([&](Connection& c) { return detail::select_message(c, message_id); });
}

std::int64_t MessageReader::count_messages() {
    auto count = pool_->with_connection([](Connection& c) -> DbResult<std::int64_t> { return detail::select_count(c); });
    return count ? *count : 0;
}

}  // namespace quorvane::storage
