// The server's connections as clients meet them: request heads that arrive in
// pieces, the time limit of every phase of a connection, and room for a normal
// request while hundreds of connections stall. The server runs in-process on
// 127.0.0.1; requests are raw HTTP/1.1 over TCP.
#include "api/server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server_harness.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using apitest::ApiServer;

constexpr const char* kKey = "s3cret";

// A free port, with or without a key.
config::ApiSettings on_free_port(std::string key = "") {
    config::ApiSettings settings;
    settings.port = 0;
    settings.api_key = std::move(key);
    return settings;
}

// A status request whose key header comes last, so that it is only accepted
// when every field of the head was read as sent.
std::string status_head(std::string_view filler = {}) {
    std::string head = "GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!filler.empty()) head += "X-Filler: " + std::string(filler) + "\r\n";
    head += "X-API-Key: " + std::string(kKey) + "\r\nConnection: close\r\n\r\n";
    return head;
}

int connect_without_delay(int port) {
    int fd = apitest::connect_to(port);
    if (fd < 0) return fd;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends `bytes` in pieces of the given sizes (the rest in one piece), pausing
// now and then so that the server reads them apart, and returns the status of
// the reply (0 when none arrived).
int status_of_pieces(int port, std::string_view bytes, const std::vector<std::size_t>& sizes,
                     std::size_t pause_every = 1) {
    int fd = connect_without_delay(port);
    if (fd < 0) return 0;
    std::size_t sent_pieces = 0;
    for (std::size_t size : sizes) {
        if (bytes.empty()) break;
        size = std::min(size, bytes.size());
        apitest::send_all(fd, bytes.substr(0, size));
        bytes.remove_prefix(size);
        if (++sent_pieces % pause_every == 0) std::this_thread::sleep_for(1ms);
    }
    apitest::send_all(fd, bytes);
    auto replies = apitest::parse_replies(apitest::read_until_close(fd, 20s));
    ::close(fd);
    return replies.empty() ? 0 : replies.front().status;
}

TEST(ApiHeads, ReadTheSameHowEverTheBytesAreSplit) {
    ApiServer server(on_free_port(kKey));
    ASSERT_TRUE(server.start());

    const std::string small = status_head();
    for (std::size_t split = 1; split < small.size(); ++split)
        EXPECT_EQ(status_of_pieces(server.port(), small, {split}), 200) << "split after byte " << split;

    // Heads far larger than one read of the server, up to the 64 KiB limit.
    const std::string large = status_head(std::string(60 * 1024, 'x'));
    EXPECT_EQ(status_of_pieces(server.port(), large, std::vector<std::size_t>(large.size(), 1), 512), 200)
        << "60 KiB head in 1-byte pieces";

    std::mt19937 random(20240501);
    std::uniform_int_distribution<std::size_t> size_of(1, 3000);
    std::vector<std::size_t> sizes;
    for (std::size_t total = 0; total < large.size(); total += sizes.back()) sizes.push_back(size_of(random));
    EXPECT_EQ(status_of_pieces(server.port(), large, sizes), 200) << "60 KiB head in random pieces";

    // The limit is the whole head, request line and final empty line included.
    const std::size_t kLimit = 64 * 1024;
    const std::string at_limit = status_head(std::string(kLimit - status_head().size() - 12, 'x'));
    ASSERT_EQ(at_limit.size(), kLimit);
    EXPECT_EQ(status_of_pieces(server.port(), at_limit, sizes), 200) << "head of exactly 64 KiB in random pieces";
    EXPECT_EQ(status_of_pieces(server.port(), at_limit, {}), 200) << "head of exactly 64 KiB in one piece";
    std::string too_large = at_limit;
    too_large.insert(too_large.find("X-Filler: x") + 10, "x");
    EXPECT_EQ(status_of_pieces(server.port(), too_large, sizes), 431) << "head one byte above 64 KiB in random pieces";
    EXPECT_EQ(status_of_pieces(server.port(), too_large, {}), 431) << "head one byte above 64 KiB in one piece";
}

// ---------------------------------------------------------------- stalled connections

// Allows this process the descriptors of many connections on both ends; the
// soft limit it has afterwards.
rlim_t raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// Ways a local process can hold a connection without finishing it.
enum class Stall {
    partial_head,  // half a head, then nothing
    body,          // a whole head announcing 1000 body bytes, then 10 of them
    unread_replies // many pipelined requests, no reply ever read
};

// The connection, or minus the errno of a failed connect.
int open_stalled(int port, Stall stall) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stall == Stall::unread_replies) {
        // A small window and small segments, so that unread replies fill the
        // server's side soon (and hold little memory in the kernel).
        int window = 4096;
        int segment = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    switch (stall) {
        case Stall::partial_head:
            apitest::send_all(fd, "GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
            break;
        case Stall::body:
            apitest::send_all(fd, "POST /api/post/resend HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 1000\r\n\r\n{\"id\":\"12");
            break;
        case Stall::unread_replies: {
            std::string requests;
            for (int i = 0; i < 200; ++i) requests += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            apitest::send_all(fd, requests);
            break;
        }
    }
    return fd;
}

// Whether the server ends the connection within `limit`: reads (and drops)
// whatever arrives until the end or a reset.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char sink[16384];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return true;
    }
}

TEST(ApiTimeLimits, EveryPhaseOfAConnectionEndsInTime) {
    constexpr auto kShort = 300ms;
    api::ConnectionLimits head_limit;
    head_limit.head_time = kShort;
    api::ConnectionLimits body_limit;
    body_limit.body_time = kShort;
    api::ConnectionLimits reply_limit;
    reply_limit.reply_time = kShort;
    const struct {
        const char* label;
        Stall stall;
        api::ConnectionLimits limits;  // only the phase under test is short
    } cases[] = {
        {"partial head", Stall::partial_head, head_limit},
        {"stalled body", Stall::body, body_limit},
        {"unread replies", Stall::unread_replies, reply_limit},
    };
    for (const auto& c : cases) {
        ApiServer server(on_free_port());
        ASSERT_TRUE(server.start(c.limits));
        int fd = open_stalled(server.port(), c.stall);
        ASSERT_GE(fd, 0) << c.label << ": " << std::strerror(-fd);
        // Nothing is read until the limit has passed: a client that does not
        // read must be cut off without anyone reading for it.
        std::this_thread::sleep_for(3 * kShort);
        EXPECT_TRUE(closed_within(fd, 10s)) << c.label;
        ::close(fd);
    }
}

TEST(ApiRoom, NormalRequestsAreAnsweredWhileHundredsOfConnectionsStall) {
    constexpr int kStalled = 600;  // above the server's 512 slots
    // Both ends of every connection live in this process.
    if (const rlim_t limit = raise_descriptor_limit(4096); limit < 2 * kStalled + 200)
        GTEST_SKIP() << "the descriptor limit of " << limit << " is too low for " << kStalled << " connections";
    const struct {
        const char* label;
        Stall stall;
    } kinds[] = {
        {"stalled bodies", Stall::body},
        {"unread replies", Stall::unread_replies},
        {"partial heads", Stall::partial_head},
    };
    // Stalled connections make room once they waited this long on their
    // client (a second in the program; shorter here, so the first request
    // after the stall need not wait for it).
    api::ConnectionLimits limits;
    limits.eviction_patience = 200ms;
    for (const auto& kind : kinds) {
        ApiServer server(on_free_port());
        ASSERT_TRUE(server.start(limits));
        std::vector<int> stalled;
        for (int i = 0; i < kStalled; ++i) {
            int fd = open_stalled(server.port(), kind.stall);
            ASSERT_GE(fd, 0) << kind.label << ", connection " << i << ": " << std::strerror(-fd);
            stalled.push_back(fd);
            // Paced, so that the burst stays within the listen backlog (an
            // overflow costs a SYN retry of a second, not a failure).
            std::this_thread::sleep_for(200us);
        }
        // The panel's request must not wait behind them: asked a few times, as
        // the stalled connections settle into their phases, it is answered
        // each time (within a second or so; the bound leaves room for slow
        // sanitizer builds).
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto asked = std::chrono::steady_clock::now();
            auto reply = apitest::exchange(server.port(), "GET", "/api/get/status", {}, std::nullopt, 5s);
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            EXPECT_EQ(reply.status, 200) << kind.label << ", attempt " << attempt << ", " << waited.count() << " ms";
            EXPECT_TRUE(reply.complete) << kind.label << ", attempt " << attempt;
            std::this_thread::sleep_for(100ms);
        }
        for (int fd : stalled) ::close(fd);
    }
}

// ---------------------------------------------------------------- long polls and bursts

constexpr std::string_view kLongPoll =
    "GET /api/get/messages/latest?wait=1&timeout=120 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Whatever the server sends on `fd` within `limit` (until it closes).
std::string received_within(int fd, std::chrono::milliseconds limit) { return apitest::read_until_close(fd, limit); }

TEST(ApiRoom, LongPollsGiveWayToNewConnections) {
    api::ConnectionLimits limits;
    limits.max_connections = 4;
    ApiServer server(on_free_port());
    ASSERT_TRUE(server.start(limits));
    auto open_poll = [&server] {
        int fd = connect_without_delay(server.port());
        apitest::send_all(fd, kLongPoll);
        // Each starts waiting before the next, so their order is known.
        std::this_thread::sleep_for(100ms);
        return fd;
    };
    auto status_now = [&server] { return apitest::exchange(server.port(), "GET", "/api/get/status", {}, {}, 10s); };

    // Three polls wait; a fourth one's client closes at once. Its poll ends and
    // frees its place: the request that comes next takes that place, and the
    // polls still waiting are left alone.
    std::vector<int> waiting = {open_poll(), open_poll(), open_poll()};
    ::close(open_poll());
    std::this_thread::sleep_for(1s);
    auto reply = status_now();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(received_within(waiting[0], 300ms), "") << "a poll was ended although a place was free";

    // Every place taken by a waiting poll: the one that has waited longest is
    // answered as at its timeout (and its connection closes), so a new request
    // is served long before any poll's timeout.
    std::this_thread::sleep_for(200ms);  // the request above has given its place back
    waiting.push_back(open_poll());
    reply = status_now();
    EXPECT_EQ(reply.status, 200);
    auto early = apitest::parse_replies(received_within(waiting[0], 5s));
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].status, 204);
    EXPECT_EQ(early[0].body, "");
    EXPECT_EQ(early[0].header("connection"), "close");
    for (std::size_t i = 1; i < waiting.size(); ++i)
        EXPECT_EQ(received_within(waiting[i], 100ms), "") << "poll " << i << " is still waiting";
    for (int fd : waiting) ::close(fd);
}

// What one client of run_clients got.
struct Tally {
    int first_status = 0;  // of the first whole reply; 0 when none came
    int replies = 0;       // whole replies
};

// Runs `count` clients at once (non-blocking), each sending `request` as soon
// as it is connected. Once: each reads until the server ends the connection.
// Repeating: each sends the request again as soon as a whole reply arrived, on
// the same connection unless the server closes it, else on a new one. Runs
// until every client is done, `stop` is set or `limit` passes.
std::vector<Tally> run_clients(int port, int count, std::string_view request, bool repeat, std::chrono::seconds limit,
                               const std::atomic<bool>* stop = nullptr) {
    struct Client {
        int fd = -1;
        bool sent = false;
        bool done = false;
        std::string received;
        Tally tally;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    auto open = [&address](Client& client) {
        if (client.fd >= 0) ::close(client.fd);
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        client.sent = false;
        client.received.clear();
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            client.done = true;
    };
    // A whole reply has arrived (repeating clients): count it, then ask again.
    auto take_reply = [&](Client& client) {
        auto replies = apitest::parse_replies(client.received);
        if (replies.empty() || !replies.front().complete) return;
        if (client.tally.replies++ == 0) client.tally.first_status = replies.front().status;
        if (replies.front().header("connection") == "close") return open(client);
        client.received.clear();
        client.done = ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                      static_cast<ssize_t>(request.size());
    };
    std::vector<Client> clients(static_cast<std::size_t>(count));
    for (auto& client : clients) open(client);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> ready;
    std::vector<Client*> owners;
    while (!(stop && *stop) && std::chrono::steady_clock::now() < deadline) {
        ready.clear();
        owners.clear();
        for (auto& client : clients) {
            if (client.done) continue;
            ready.push_back({client.fd, static_cast<short>(client.sent ? POLLIN : POLLOUT), 0});
            owners.push_back(&client);
        }
        if (ready.empty()) break;
        if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            Client& client = *owners[i];
            if (ready[i].revents == 0) continue;
            if (!client.sent) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                client.sent = error == 0 && ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                                static_cast<ssize_t>(request.size());
                client.done = !client.sent;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                client.received.append(buffer, static_cast<std::size_t>(n));
                if (repeat) take_reply(client);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (repeat) open(client);
                else client.done = true;
            }
        }
    }
    std::vector<Tally> tallies;
    for (auto& client : clients) {
        if (!repeat) {
            auto replies = apitest::parse_replies(client.received);
            client.tally.first_status = replies.empty() || !replies.front().complete ? 0 : replies.front().status;
        }
        tallies.push_back(client.tally);
        ::close(client.fd);
    }
    return tallies;
}

TEST(ApiRoom, BurstOfMoreConnectionsThanPlacesIsServed) {
    constexpr int kClients = 1000;  // about twice the server's 512 places
    if (const rlim_t limit = raise_descriptor_limit(4096); limit < 2 * kClients + 200)
        GTEST_SKIP() << "the descriptor limit of " << limit << " is too low for " << kClients << " connections";
    ApiServer server(on_free_port());
    ASSERT_TRUE(server.start());
    const std::string request = "GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Whole requests wait their turn in the listen queue; none is cut.
    const auto tallies = run_clients(server.port(), kClients, request, false, 120s);
    EXPECT_EQ(std::count_if(tallies.begin(), tallies.end(), [](const Tally& t) { return t.first_status == 200; }),
              kClients);
}

TEST(ApiRoom, ClientsThatKeepSendingOnKeptConnectionsMakeWayForNewcomers) {
    constexpr int kPlaces = 16;
    constexpr int kClients = 24;  // each on a connection it keeps, asking again as soon as it is answered
    const std::string key_header = std::string("X-API-Key: ") + kKey + "\r\n";
    const struct {
        const char* label;
        std::string request;
    } floods[] = {
        {"without the key (401)", "GET /api/get/messages/latest?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"with the key", "GET /api/get/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_header + "\r\n"},
    };
    api::ConnectionLimits limits;
    limits.max_connections = kPlaces;
    for (const auto& flood : floods) {
        ApiServer server(on_free_port(kKey));
        ASSERT_TRUE(server.start(limits));
        const std::string before = server.store_message("Ala", 500);
        std::atomic<bool> stop = false;
        std::vector<Tally> tallies;
        std::thread flooding([&] { tallies = run_clients(server.port(), kClients, flood.request, true, 120s, &stop); });
        std::this_thread::sleep_for(500ms);  // every place taken, the rest of the clients queued

        // A newcomer is served while the flood goes on...
        std::vector<int> probes;
        for (int attempt = 0; attempt < 3; ++attempt)
            probes.push_back(apitest::exchange(server.port(), "GET", "/api/get/status", {{"X-API-Key", kKey}}, {}, 10s).status);
        // ...and a long poll keeps its place until the news it waits for arrives.
        int poll = connect_without_delay(server.port());
        apitest::send_all(poll, "GET /api/get/messages/latest?wait=1&timeout=60&since=" + before +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_header + "Connection: close\r\n\r\n");
        std::this_thread::sleep_for(1s);
        const std::string news = server.store_message("Ola", 700);
        auto polled = apitest::parse_replies(received_within(poll, 30s));
        ::close(poll);
        stop = true;
        flooding.join();

        EXPECT_EQ(probes, std::vector<int>(3, 200)) << flood.label;
        ASSERT_EQ(polled.size(), 1u) << flood.label;
        EXPECT_EQ(polled[0].status, 200) << flood.label;
        EXPECT_NE(polled[0].body.find(news), std::string::npos) << flood.label << ": " << polled[0].body;
        // The flooding clients were served too, in turn.
        EXPECT_EQ(std::count_if(tallies.begin(), tallies.end(), [](const Tally& t) { return t.replies < 2; }), 0)
            << flood.label;
    }
}

}  // namespace
