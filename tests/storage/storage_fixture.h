#pragma once
// Helpers of the storage tests: a settable clock, a sample alert, and a third
// connection for looking at (or damaging) the database behind the stores' backs.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/messages.h"
#include "storage/sqlite.h"

namespace qvtest {

// A clock that stands still until moved; copies of clock() share it.
class FakeClock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start) : now_(std::make_shared<Ticks>(start)) {}

    quorvane::storage::Clock clock() const {
        return [now = now_] { return now->load(); };
    }
    void set(std::chrono::system_clock::time_point when) { now_->store(when); }
    void advance(std::chrono::nanoseconds by) { now_->store(now_->load() + by); }
    std::chrono::system_clock::time_point now() const { return now_->load(); }

private:
    using Ticks = std::atomic<std::chrono::system_clock::time_point>;
    std::shared_ptr<Ticks> now_;
};

// 2024-05-01T12:00:00Z
inline std::chrono::system_clock::time_point may_day_noon() {
    using namespace std::chrono;
    return sys_days{year{2024} / May / 1} + hours{12};
}

// An alert as a relay hands it to the store: 1234 grosze, a nickname longer
// than its 25-character short form, no goal, no creation time.
inline quorvane::domain::Alert make_alert(std::string id) {
    quorvane::domain::Alert alert;
    alert.id = std::move(id);
    alert.receiver_id = "00000000-0000-4000-8000-000000000000";
    alert.nickname = "Jan Kowalski z bardzo długim nickiem";
    alert.short_nickname = "Jan Kowalski z bardzo dłu";
    alert.message = "Cześć!";
    alert.source = "tipply";
    alert.amount = 1234;
    return alert;
}

// The value of a store result; a database error fails the test (and gives T{}).
template <class T>
T ok(quorvane::storage::DbResult<T> result) {
    if (!result) {
        ADD_FAILURE() << "database error: " << result.error().message;
        return T{};
    }
    return std::move(*result);
}

// A plain connection on the same file.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        auto opened = quorvane::storage::Connection::open(path);
        if (!opened) throw std::runtime_error(opened.error().message);
        connection_.emplace(std::move(*opened));
    }

    void exec(const std::string& sql) {
        auto done = connection_->exec(sql.c_str());
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }

    // The first column of the first row as text; none for NULL or no row.
    std::optional<std::string> text(const std::string& sql) {
        auto statement = connection_->prepare(sql);
        if (!statement) throw std::runtime_error(statement.error().message);
        auto row = statement->step();
        if (!row) throw std::runtime_error(row.error().message);
        if (!*row || statement->column_type(0) == quorvane::storage::ColumnType::null) return std::nullopt;
        return statement->column_text(0);
    }

    std::int64_t integer(const std::string& sql) {
        auto value = text(sql);
        return value ? std::stoll(*value) : -1;
    }

private:
    std::optional<quorvane::storage::Connection> connection_;
};

}  // namespace qvtest
