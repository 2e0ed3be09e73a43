#pragma once
// The pause of a route that only waits for news (the long poll) between two
// looks at the store, through which the server can end the wait early:
//   - the client closed or reset its connection: nobody is left to answer, the
//     server writes no reply and frees the connection's place;
//   - every place of the server is taken and this wait has lasted longest: the
//     route answers as at its timeout, and the connection closes after that reply.
//
// The server gives one to every request it reads from a socket
// (Request::poll_wait); a request built without a socket (tests of the routes)
// has none, and the route then pauses on a plain timer. Used only on the
// connection's own task, by one route at a time.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace quorvane::api {

class PollWait {
public:
    virtual ~PollWait() = default;

    // Waits `duration`; true when it passed, false when the server ended the
    // wait early (the route then stops waiting and answers as at its timeout).
    virtual boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration) = 0;
};

}  // namespace quorvane::api
