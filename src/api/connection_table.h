#pragma once
// The open connections of the local HTTP server, and the rule that keeps room
// for a new one: at most `capacity` connections are served at once, and when
// all slots are taken the connection that has waited longest on its client is
// ended to make room, so that no local process can lock the panel out by
// holding connections open.
//
// Every connection is registered while it is open and tells the table which
// phase it is in. A connection that waits on its client (for a head — an idle
// kept-alive connection or a partial head —, for the rest of a body, for the
// client to read a reply, or while it closes) can be ended by the table; one
// whose request is being handled (a route, a long poll) is never ended, since
// its own limits bound it. Among those that may be ended, the one that entered
// its phase first goes first: bytes that trickle in do not make a stalled
// connection look new.
//
// Thread-safety: connections run on strands of their own and the accept loop
// on another; every member may be called from any thread. A close callback
// runs on the thread that calls make_room, outside the table's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorvane::api {

enum class ConnectionPhase {
    head,      // waiting for a request head (a new or idle connection, a partial head)
    body,      // reading a request body
    handling,  // a route works on the request; never ended by the table
    reply,     // writing a reply
    closing,   // the last reply is out; unread input is drained before the close
};

class ConnectionTable {
public:
    // Ends a connection: must be callable from any thread (it posts the close
    // to the connection's own executor) and must not call back into the table.
    using Closer = std::function<void()>;

    explicit ConnectionTable(std::size_t capacity);

    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // True when a new connection may be added now: a slot is free, or the
    // connection that has waited longest on its client was ended to free one
    // (its slot counts as free at once; its entry stays until it is removed).
    // False when every slot is held by a connection being handled (the caller
    // tries again a little later).
    bool make_room();

    // Registers an accepted connection in the head phase; returns its id.
    std::uint64_t add(Closer close);

    // The connection enters `phase` (an ended connection stays ended).
    void enter(std::uint64_t id, ConnectionPhase phase);

    // The connection is gone: its slot is free.
    void remove(std::uint64_t id);

    // Connections that hold a slot (added, not removed, not ended by the table).
    std::size_t held() const;

private:
    struct Entry {
        ConnectionPhase phase = ConnectionPhase::head;
        std::uint64_t entered = 0;  // order of entering the phase: smaller is older
        bool ended = false;         // ended by the table; no longer holds a slot
        Closer close;
    };

    const std::size_t capacity_;

    mutable std::mutex mutex_;  // guards everything below
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_stamp_ = 1;
    std::size_t held_ = 0;
};

// A connection's place in the table for as long as the connection lives.
class ConnectionRegistration {
public:
    ConnectionRegistration(std::shared_ptr<ConnectionTable> table, ConnectionTable::Closer close)
        : table_(std::move(table)), id_(table_->add(std::move(close))) {}
    ConnectionRegistration(ConnectionRegistration&& other) noexcept
        : table_(std::move(other.table_)), id_(other.id_) {}
    ConnectionRegistration& operator=(ConnectionRegistration&&) = delete;
    ~ConnectionRegistration() {
        if (table_) table_->remove(id_);
    }

    void enter(ConnectionPhase phase) const { table_->enter(id_, phase); }

private:
    std::shared_ptr<ConnectionTable> table_;
    std::uint64_t id_;
};

}  // namespace quorvane::api
