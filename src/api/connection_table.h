#pragma once
// The open connections of the local HTTP server, and the rule that keeps room
// for a new one: at most `capacity` connections are served at once. When all
// places are taken, a new connection gets one in this order:
//   1. the connection that has waited longest on its client, once that wait
//      has lasted at least `patience` (a partial head, an idle kept-alive
//      connection, a stalled body, an unread reply, a slow close) is ended;
//   2. else, once newcomers have waited kTurnoverWindow without any place
//      coming free on its own, the long poll that has waited longest is
//      answered early (as at its timeout) and its connection closes after that
//      reply;
//   3. else nobody makes room: the caller leaves the new connection in the
//      listen queue and asks again a little later.
// So no local process can lock the panel out by holding connections open, and
// a burst of clients that send whole requests waits its turn instead of being
// cut: a connection only waits on its client from the moment the server has
// read everything the client sent and needs more, never while its request sits
// unread. A connection whose request is being handled (a tip being sent, a file
// written) is never ended; its route's own limits bound it.
//
// Places also turn over without anyone being ended: while newcomers wait in
// the listen queue, kept-alive connections hand their places on, one per
// newcomer: such a connection closes after its current reply (hand_on), so
// clients that keep sending on their connections queue for a new place like
// everyone else. At most kHandoffsAtOnce are handed on before the newcomers
// are taken in: the clients of the closed connections come back at once, and
// more of them would swell the listen queue past its backlog (where the
// kernel drops new connections, a newcomer's among them, for a second). A
// long poll is kept while that turnover goes on: it is cut only when places
// stop coming free.
//
// Among the waiting connections, the one that began waiting in its phase first
// goes first: bytes that trickle in do not make a stalled connection look new.
//
// Thread-safety: connections run on strands of their own and the accept loop
// on another; every member may be called from any thread. An end callback runs
// on the thread that calls make_room, outside the table's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvane::api {

enum class ConnectionPhase {
    head,       // reading a request head (a new or idle connection, a partial head)
    body,       // reading a request body
    handling,   // a route works on the request; never ended by the table
    long_poll,  // a route waits for news; answered early when room is needed
    reply,      // writing a reply
    closing,    // the last reply is out; unread input is drained before the close
};

class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    // Ends a connection the way its phase asks (a long poll answers early and
    // its connection closes after the reply, any other connection closes):
    // must be callable from any thread (it posts the work to the connection's
    // own executor) and must not call back into the table.
    using Ender = std::function<void()>;

    // `patience`: how long a connection must have waited on its client before
    // it may be ended. `now` is the clock (tests move their own).
    explicit ConnectionTable(std::size_t capacity, Clock::duration patience = std::chrono::seconds(1),
                             std::function<Clock::time_point()> now = &Clock::now);

    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // A long poll is not cut for newcomers until they have waited this long
    // without any place coming free on its own (rule 2).
    static constexpr Clock::duration kTurnoverWindow = std::chrono::milliseconds(500);
    // Kept-alive connections handed on to newcomers and not yet gone, at most.
    static constexpr std::size_t kHandoffsAtOnce = 16;

    // Asked by the accept loop while a new connection waits in the listen
    // queue. True when it may be added now: a place is free, or one was made
    // (rules 1 and 2 above; the ended connection's place counts as free at
    // once, its entry stays until it is removed). False when nobody may make
    // room yet.
    bool make_room();

    // After make_room said no: `waiting` connections (at least one) wait in
    // the listen queue. Kept-alive connections are to hand their places on to
    // as many of them as are not already promised one (at most kHandoffsAtOnce
    // in all).
    void newcomers_queued(std::size_t waiting);

    // Asked before a reply on a connection the client wants kept alive: true
    // when it is to close after this reply instead, handing its place on.
    bool hand_on(std::uint64_t id);

    // The accept loop found the listen queue empty: nobody is handed on any
    // more, and a later wait for room starts afresh (rule 2).
    void listen_queue_empty();

    // Called when a place comes free by itself after make_room said no (once
    // per such answer), on the thread that frees it and outside the table's
    // lock: the accept loop's bell, so the newcomer is taken at once. Set it
    // before the first add; must not call back into the table.
    void on_place_freed(std::function<void()> bell) { bell_ = std::move(bell); }

    // Registers an accepted connection in the head phase, not yet waiting on
    // its client; returns its id.
    std::uint64_t add(Ender end);

    // The connection enters `phase` (an ended connection stays ended). In the
    // head and body phases it waits on its client only from wait_on_client on;
    // in the reply, closing and long_poll phases it waits from now.
    void enter(std::uint64_t id, ConnectionPhase phase);

    // The connection has read all its client sent and waits for more (head and
    // body phases; the first call in a phase counts).
    void wait_on_client(std::uint64_t id);

    // The connection is gone: its place is free (a place given back by its
    // connection, not ended by the table, is turnover for rule 2).
    void remove(std::uint64_t id);

    // Connections that hold a place (added, not removed, not ended by the table).
    std::size_t held() const;

private:
    struct Entry {
        ConnectionPhase phase = ConnectionPhase::head;
        std::optional<Clock::time_point> waiting_since;  // none: the server's turn
        bool ended = false;                              // ended by the table; holds no place
        bool handing_on = false;                         // closes after its reply for a newcomer
        Ender end;
    };

    const std::size_t capacity_;
    const Clock::duration patience_;
    const std::function<Clock::time_point()> now_;

    std::function<void()> bell_;  // set before the first add, read-only afterwards

    mutable std::mutex mutex_;  // guards everything below
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 1;
    std::size_t held_ = 0;
    bool crowded_ = false;      // a make_room found every place taken since the queue was last empty
    // When a place last came free on its own, or newcomers began to wait (rule 2).
    Clock::time_point last_turnover_{};
    bool room_wanted_ = false;  // make_room said no; the next place that comes free rings the bell
    std::size_t handoffs_open_ = 0;  // places promised to newcomers that no connection has taken on yet
    std::size_t handing_on_ = 0;     // connections that close after their reply for a newcomer
};

// A connection's place in the table for as long as the connection lives.
class ConnectionRegistration {
public:
    ConnectionRegistration(std::shared_ptr<ConnectionTable> table, ConnectionTable::Ender end)
        : table_(std::move(table)), id_(table_->add(std::move(end))) {}
    ConnectionRegistration(ConnectionRegistration&& other) noexcept
        : table_(std::move(other.table_)), id_(other.id_) {}
    ConnectionRegistration& operator=(ConnectionRegistration&&) = delete;
    ~ConnectionRegistration() {
        if (table_) table_->remove(id_);
    }

    void enter(ConnectionPhase phase) const { table_->enter(id_, phase); }
    void wait_on_client() const { table_->wait_on_client(id_); }
    bool hand_on() const { return table_->hand_on(id_); }

private:
    std::shared_ptr<ConnectionTable> table_;
    std::uint64_t id_;
};

}  // namespace quorvane::api
