/*
 * Tests the feed client's WebSocket sessions and supervisor against node peer processes: a raw
 * peer that plays scripted frames, and a socket.io peer that runs named scenarios. Peer starts one
 * peer, reads the port it reports, and rereads its stdout for lines with a given prefix to see
 * what the client sent and did. FeedHarness runs one session or one supervisor on an io_context
 * with two threads, and records what its AlertSender takes and flushes. Each test builds a Peer
 * first, then a FeedHarness on the peer's URL, sets config and hooks before start_session or
 * start_supervisor, and then waits with wait_done or ends the run with finish.
 */
#include "clients/tipply_ws.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/hidden.h"
#include "util/hidden_texts.h"
#include "util/log.h"

namespace quorvane::clients {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Receiver id used as the session's namespace, "/" plus this text; events sent to any other
// namespace are expected to be dropped.
constexpr const char* kReceiver = "0b0c9a6e-1c8e-4b8a-9d8e-2f4a5b6c7d8e";
const std::string kNs = std::string("/") + kReceiver;
// Separator the tests put between several packets packed into one text frame.
const std::string kRs = "\x1e";

// Builds the "0" open packet; nlohmann's default object keeps keys sorted, so open_packet(200,
// 100) gives 0{"pingInterval":200,"pingTimeout":100,"sid":"s1"}.
std::string open_packet(int interval_ms, int timeout_ms) {
    return "0" + json{{"sid", "s1"}, {"pingInterval", interval_ms}, {"pingTimeout", timeout_ms}}.dump();
}

// Builds a "42" event packet; for example event_packet("/other", "alert", {{"n", 90}}) gives
// 42/other,["alert",{"n":90}].
std::string event_packet(const std::string& ns, const std::string& name, const json& payload) {
    return "42" + ns + "," + json::array({name, payload}).dump();
}

// Checks the two fixed paths in order and falls back to the bare name "node", leaving it to the
// child launcher to find it.
std::filesystem::path node_program() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
        if (std::filesystem::exists(candidate)) return candidate;
    return "node";
}

// A node peer from tests/peers that reports its port and what it sees on stdout.
class Peer {
public:
    // Starts the peer script from the peers directory and kills nothing itself; the Child gets a
    // 120 s limit. If no "LISTENING " output appears within 20 s it throws with the peer's stderr,
    // so a test fails at once instead of waiting on a dead peer.
    explicit Peer(std::vector<std::string> args) {
        qvtest::ProcessOptions options;
        options.args = std::move(args);
        options.cwd = qvtest::peers_dir();
        options.timeout = 120s;
        child_ = std::make_unique<qvtest::Child>(node_program(), options);
        if (!child_->wait_for_out("LISTENING ", 20s)) throw std::runtime_error("peer did not start: " + child_->err());
        // The port is taken from the first LISTENING line, not from the arguments, so url() and
        // port() always match the port the peer actually bound.
        port_ = std::stoi(lines("LISTENING ").front());
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + path;
    }

    // The rest of every output line that starts with `prefix`, in order.
    std::vector<std::string> lines(const std::string& prefix) const {
        // Rereads the whole stdout collected so far on every call, so repeated calls see lines the
        // peer wrote in the meantime; rfind(prefix, 0) == 0 is a starts-with test.
        std::vector<std::string> found;
        std::istringstream in(child_->out());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
        return found;
    }

    // Polls lines() until at least `count` matching lines exist or `limit` passes; returns false
    // on timeout.
    bool wait_for(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit) const {
        return qvtest::wait_until([&] { return lines(prefix).size() >= count; }, limit);
    }

    // Text frames the client sent: (ms since the connection opened, text).
    std::vector<std::pair<long, std::string>> texts() const {
        // Each TEXT line is "<ms> <JSON string>"; the number before the first space becomes the
        // time, and the rest is parsed as JSON so escapes decode, e.g. 120 "2" gives (120, "2").
        std::vector<std::pair<long, std::string>> out;
        for (const auto& line : lines("TEXT ")) {
            auto space = line.find(' ');
            out.emplace_back(std::stol(line.substr(0, space)), json::parse(line.substr(space + 1)).get<std::string>());
        }
        return out;
    }

    // Counts exact matches only, so "40/ns," and "40/ns" count separately.
    std::size_t count_texts(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& [ms, t] : texts()) n += t == text;
        return n;
    }

private:
    // Owned through a unique_ptr so a Peer can be returned by value from the factory helpers
    // below.
    std::unique_ptr<qvtest::Child> child_;
    int port_ = 0;
};

// Arguments are the script, "0", the scenario as one JSON argument, then optional certificate and
// key paths, which make the peer serve over TLS.
Peer raw_peer(const json& scenario, const std::vector<std::string>& tls_files = {}) {
    std::vector<std::string> args{"feed_raw_server.js", "0", scenario.dump()};
    args.insert(args.end(), tls_files.begin(), tls_files.end());
    return Peer(args);
}

// For scenarios too large for one command-line argument.
Peer raw_peer_from_file(const json& scenario, const qvtest::TempDir& dir) {
    // The "@" prefix tells the peer to read the scenario from this file; `dir` must outlive the
    // peer's startup since the file lives in it.
    auto file = dir / "scenario.json";
    qvtest::write_file(file, scenario.dump());
    return Peer({"feed_raw_server.js", "0", "@" + file.string()});
}

// Passes the receiver, then ping interval and ping timeout in milliseconds, and the scenario name
// last.
Peer socketio_peer(const std::string& scenario, int interval_ms = 5000, int timeout_ms = 5000) {
    return Peer({"feed_socketio_server.js", "0", kReceiver, std::to_string(interval_ms), std::to_string(timeout_ms),
                 scenario});
}

// Runs one session or one supervisor on a real io_context (two threads), with an
// AlertSender that keeps the payloads until they are flushed and then records
// them, as a relay takes them in.
class FeedHarness {
public:
    // The handler and flush lambdas capture this, so a FeedHarness must stay where it was built;
    // they touch mutex_ and the vectors only when called, after construction has finished.
    explicit FeedHarness(std::string url)
        : shutdown(std::make_shared<std::atomic<bool>>(false)),
          alerts(AlertSender::Handler([this](json payload) { return take(std::move(payload)); }),
                 AlertSender::Flush([this] { flush(); })) {
        config.receiver_id = kReceiver;
        config.websocket_url = std::move(url);
    }
    // finish() comes first so no io_context thread can still call take() while the sender closes.
    ~FeedHarness() {
        finish();
        alerts.close();  // its flush uses the members below
    }

    void start_session() {
        // Runs on an io_context thread, hence the lock; an empty result means the session ended
        // with success, as after a shutdown or a relay that wants no more.
        auto on_done = [this](std::exception_ptr error, std::optional<SessionError> result) {
            std::lock_guard lock(mutex_);
            failed_with_exception_ = static_cast<bool>(error);
            result_ = std::move(result);
            done_ = true;
        };
        // The coroutine is spawned before the threads start, so ioc has work and run() does not
        // return at once.
        asio::co_spawn(ioc, run_feed_session(config, alerts, shutdown, hooks), on_done);
        run();
    }

    void start_supervisor() {
        // The supervisor's completion carries no SessionError, so result_ stays empty and result()
        // only reports whether it threw.
        auto on_done = [this](std::exception_ptr error) {
            std::lock_guard lock(mutex_);
            failed_with_exception_ = static_cast<bool>(error);
            done_ = true;
        };
        // alerts is moved into the supervisor, which then owns the handler; the harness's own
        // sender is left moved-from.
        asio::co_spawn(ioc, run_feed_supervisor(config, std::move(alerts), shutdown, hooks), on_done);
        run();
    }

    bool wait_done(std::chrono::milliseconds limit) {
        return qvtest::wait_until([&] { return done(); }, limit);
    }
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // Also checks that the task did not end with an exception, so every test that reads the result
    // checks that as well.
    std::optional<SessionError> result() {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(failed_with_exception_);
        return result_;
    }
    // The payloads flushed, in order.
    std::vector<json> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // How many payloads each flush handed on, and how many are kept unflushed.
    std::vector<std::size_t> flushes() {
        std::lock_guard lock(mutex_);
        return flushes_;
    }
    std::size_t kept() {
        std::lock_guard lock(mutex_);
        return kept_.size();
    }
    bool wait_received(std::size_t count, std::chrono::milliseconds limit) {
        return qvtest::wait_until([&] { return received().size() >= count; }, limit);
    }

    // Ends a session that is still running: the flag is seen at its next event.
    void finish() {
        if (threads_.empty()) return;
        if (!done()) {
            shutdown->store(true);
            EXPECT_TRUE(wait_done(30s)) << "the feed task did not end";
        }
        qvtest::wait_until([&] { return ioc.stopped(); }, 5s);
        ioc.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    asio::io_context ioc;
    // Shared pointer so hook lambdas can hold their own copy and set it from inside the task.
    ShutdownFlag shutdown;
    AlertSender alerts;
    // What the handler answers: false stands for a relay that is gone.
    std::atomic<bool> wants_more{true};
    FeedConfig config;
    // Tests fill in limits, a random source, a sleep and a trust policy here before starting;
    // fields left alone keep their defaults.
    FeedHooks hooks;

private:
    void run() {
        // Both threads run the same io_context; each returns once it runs out of work or is
        // stopped.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc.run(); });
    }

    bool take(json payload) {
        // A refused payload is not stored at all; the flag is read before the lock since it is
        // atomic.
        if (!wants_more) return false;
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(payload));
        return true;
    }

    void flush() {
        std::lock_guard lock(mutex_);
        // Empty flushes are not recorded, so flushes_ holds only non-empty batch sizes.
        if (kept_.empty()) return;
        flushes_.push_back(kept_.size());
        // Moves the kept payloads over in order, so received_ keeps the order in which take() saw
        // them.
        for (auto& payload : kept_) received_.push_back(std::move(payload));
        kept_.clear();
    }

    std::mutex mutex_;  // guards the members below
    bool done_ = false;
    bool failed_with_exception_ = false;
    std::optional<SessionError> result_;
    std::vector<json> kept_;
    std::vector<json> received_;
    std::vector<std::size_t> flushes_;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------

TEST(TipplyWsHandshake, RequestIsExact) {
    // One peer serves every case: after each connection it waits 100 ms and closes, and each case
    // reads the next REQUEST line by index.
    Peer peer = raw_peer({{"steps", json::array({json{{"wait", 100}}, json{{"close", true}}})}});
    const std::string port = std::to_string(peer.port());
    struct Case {
        const char* label;
        std::string url;
        std::string target;
    };
    // The transport query is appended with its own "?" even after an existing query: "/feed?x=1"
    // becomes "/feed?x=1?EIO=3&transport=websocket"; an empty path becomes "/".
    const Case cases[] = {
        {"path with a query keeps both question marks", peer.url("/feed?x=1"), "/feed?x=1?EIO=3&transport=websocket"},
        {"empty path", peer.url(), "/?EIO=3&transport=websocket"},
        {"user information left out", "ws://user:pw@127.0.0.1:" + port + "/socket.io/",
         "/socket.io/?EIO=3&transport=websocket"},
    };
    // Only required to be non-empty here; the Origin header must carry exactly this value.
    const std::string origin = util::reveal_pieces(util::kFeedOriginPieces);
    ASSERT_FALSE(origin.empty());
    std::size_t index = 0;
    for (const auto& c : cases) {
        FeedHarness feed(c.url);
        feed.start_session();
        ASSERT_TRUE(feed.wait_done(10s)) << c.label;
        EXPECT_EQ(feed.result()->text, "Połączenie zamknięte przez serwer") << c.label;

        ASSERT_TRUE(peer.wait_for("REQUEST ", index + 1, 5s)) << c.label;
        json request = json::parse(peer.lines("REQUEST ").at(index++));
        EXPECT_EQ(request["method"], "GET") << c.label;
        EXPECT_EQ(request["url"], c.target) << c.label;
        std::map<std::string, std::string> headers;  // lower-case name -> value
        std::vector<std::string> raw = request["headers"];
        // The peer reports headers as a flat list of name, value, name, value; names are
        // lower-cased so the checks ignore case, and a name seen twice fails.
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            std::string name = raw[i];
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(headers.count(name), 0u) << c.label << ": repeated header " << name;
            headers[name] = raw[i + 1];
        }
        EXPECT_EQ(headers["host"], "127.0.0.1:" + port) << c.label;
        EXPECT_EQ(headers["connection"], "Upgrade") << c.label;
        EXPECT_EQ(headers["upgrade"], "websocket") << c.label;
        EXPECT_EQ(headers["sec-websocket-version"], "13") << c.label;
        EXPECT_EQ(headers["sec-websocket-key"].size(), 24u) << c.label;  // Base64 of 16 bytes
        EXPECT_EQ(headers["origin"], origin) << c.label;
        // The client must not offer any WebSocket extension.
        EXPECT_EQ(headers.count("sec-websocket-extensions"), 0u) << c.label;
    }
}

// ---------------------------------------------------------------------------
// How sessions end
// ---------------------------------------------------------------------------

struct EndingCase {
    const char* label;
    json steps;
    std::string expected;
    // Defaults to false: every ending below comes from the server and is not counted as a
    // transport error.
    bool transport = false;
};

TEST(TipplyWsSession, EveryEndingHasItsText) {
    const std::string open = open_packet(25000, 5000);
    // Each case ends the session one way; "41/other," and "44/other" come first to show that a
    // disconnect or error for another namespace is ignored, and "1" packed after the open packet
    // is the Engine.IO close.
    const EndingCase cases[] = {
        {"close frame", json::array({json{{"text", open}}, json{{"close", true}}}), "Połączenie zamknięte przez serwer"},
        {"connection ends without a close frame", json::array({json{{"text", open}}, json{{"wait", 50}}, json{{"end", true}}}),
         "Strumień WebSocket został zamknięty"},
        {"open and close packet in one frame", json::array({json{{"text", open + kRs + "1"}}}),
         "Serwer zamknął sesję Engine.IO"},
        {"namespace disconnect", json::array({json{{"text", open}}, json{{"text", "41/other,"}}, json{{"text", "41" + kNs + ","}}}),
         "Serwer odłączył namespace"},
        {"namespace error without data",
         json::array({json{{"text", open}}, json{{"text", "44/other"}}, json{{"text", "44" + kNs}}}),
         "Błąd namespace: odrzucono namespace"},
        {"namespace error with a certificate-like text",
         json::array({json{{"text", "44" + kNs + R"(,{"message":"certificate verify failed"})"}}}),
         "Błąd namespace: certificate verify failed"},
    };
    for (const auto& c : cases) {
        Peer peer = raw_peer({{"steps", c.steps}});
        FeedHarness feed(peer.url("/socket.io/"));
        feed.start_session();
        ASSERT_TRUE(feed.wait_done(10s)) << c.label;
        auto result = feed.result();
        ASSERT_TRUE(result) << c.label;
        EXPECT_EQ(result->text, c.expected) << c.label;
        EXPECT_EQ(result->transport, c.transport) << c.label;
        // None of these server endings carries underlying causes.
        EXPECT_TRUE(result->causes.empty()) << c.label;
    }
}

TEST(TipplyWsSession, RealServerRefusesOrDropsTheNamespace) {
    struct Case {
        const char* scenario;
        std::string expected;
    };
    // With a real server a refusal yields its data as JSON text, quotes included, while a
    // disconnect yields the fixed text.
    const Case cases[] = {
        {"refuse", "Błąd namespace: \"nope\""},
        {"disconnect", "Serwer odłączył namespace"},
    };
    for (const auto& c : cases) {
        Peer peer = socketio_peer(c.scenario);
        FeedHarness feed(peer.url("/socket.io/"));
        feed.start_session();
        ASSERT_TRUE(feed.wait_done(10s)) << c.scenario;
        ASSERT_TRUE(feed.result()) << c.scenario;
        EXPECT_EQ(feed.result()->text, c.expected) << c.scenario;
        EXPECT_FALSE(feed.result()->transport) << c.scenario;
    }
}

TEST(TipplyWsSession, AddressAndConnectFailuresAreTransportErrors) {
    // free_port() gives a port with nothing listening, so the connection is refused.
    const std::string closed_port = "ws://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/socket.io/";
    struct Case {
        const char* label;
        std::string url;
        // Other cases need their exact fixed text for a bad scheme, a missing host or an
        // unparsable address.
        std::string expected;  // empty: the facility's own text
    };
    const Case cases[] = {
        {"closed port", closed_port, ""},
        {"other scheme", "http://127.0.0.1:1/socket.io/", "Nieobsługiwany schemat adresu WebSocket (oczekiwano ws albo wss)"},
        {"no host", "ws:///socket.io/", "Brak hosta w adresie WebSocket"},
        {"not an address", "ws://a b/", "Niepoprawny adres WebSocket"},
    };
    for (const auto& c : cases) {
        FeedHarness feed(c.url);
        feed.start_session();
        ASSERT_TRUE(feed.wait_done(10s)) << c.label;
        auto result = feed.result();
        ASSERT_TRUE(result) << c.label;
        EXPECT_TRUE(result->transport) << c.label;
        if (c.expected.empty())
            EXPECT_FALSE(result->text.empty()) << c.label;
        else
            EXPECT_EQ(result->text, c.expected) << c.label;
        // No ending text may include the host address, whichever step failed.
        EXPECT_EQ(result->text.find("127.0.0.1"), std::string::npos) << c.label << ": " << result->text;
    }
}

TEST(TipplyWsSession, StalledHandshakeEndsAtTheConnectLimit) {
    // The silent peer accepts the connection and never answers the upgrade.
    Peer peer = raw_peer({{"silent", true}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.hooks.connect_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    // The session must not end before the 300 ms connect limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(feed.result());
    EXPECT_TRUE(feed.result()->transport);
    EXPECT_FALSE(feed.result()->text.empty());
    // One SILENT line shows the session made one connection and did not retry.
    EXPECT_EQ(peer.lines("SILENT").size(), 1u);
}

// "LEVEL message" lines equal to `line`, or starting with `prefix`.
std::size_t count_equal(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(TipplyWsSession, LogLines) {
    qvtest::LogCapture log(log::Level::info);
    if (!log.active()) GTEST_SKIP() << "another logger owns this process";
    // A receiver of its own makes the expected namespace in the log lines unique to this test.
    const std::string receiver = "5a1d3b9e-0000-4000-8000-00000000a001";
    const std::string ns = "/" + receiver;
    // Ping interval 200 ms and timeout 100 ms with no pong ever sent, so the session ends with
    // Ping timeout. The connect acknowledgement comes twice, the second time with a trailing comma
    // and a broken event in the same frame.
    json steps = json::array({json{{"text", open_packet(200, 100)}}, json{{"text", "40" + ns}},
                              json{{"text", "40" + ns + "," + kRs + "42" + ns + ",oops"}}});
    Peer peer = raw_peer({{"steps", steps}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.config.receiver_id = receiver;
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    EXPECT_EQ(feed.result()->text, "Ping timeout");
    ASSERT_TRUE(log.wait_for("ERROR", "[Tipply] Brak odpowiedzi pong na ping Engine.IO."));
    auto lines = log.messages();
    // The connected message must appear once even though the acknowledgement arrived twice.
    EXPECT_EQ(count_equal(lines, "INFO [Tipply] Połączono; oczekiwanie na alerty (" + ns + ")"), 1u);
    // The broken event is logged as one decode warning and does not end the session.
    EXPECT_EQ(count_prefix(lines, "WARN [Tipply] Błąd dekodowania ramki: Niepoprawny JSON zdarzenia Socket.IO: "), 1u);
}

TEST(TipplyWsSession, SilenceBeforeTheOpenPacketEndsAtTheLimit) {
    // Empty steps: the peer completes the upgrade and sends nothing.
    Peer peer = raw_peer({{"steps", json::array()}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.hooks.open_packet_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(feed.result());
    EXPECT_EQ(feed.result()->text, "Przekroczono czas oczekiwania na pakiet otwarcia Engine.IO");
    // No ping may be sent while no open packet has arrived.
    EXPECT_EQ(peer.count_texts("2"), 0u);
}

// ---------------------------------------------------------------------------
// Keep-alive
// ---------------------------------------------------------------------------

TEST(TipplyWsKeepAlive, NoPingBeforeOpenThenStrictPongDeadline) {
    // 400 ms of silence, a pong before the open packet, then the open packet
    // (interval 200 ms, allowance 100 ms) and no pong at all: pings at 0 and 200 ms
    // after the open packet, and the tick at 400 ms (400 > 300) ends the session.
    json steps = json::array({json{{"wait", 400}}, json{{"text", "3"}}, json{{"wait", 100}},
                              json{{"text", open_packet(200, 100)}}});
    Peer peer = raw_peer({{"steps", steps}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    ASSERT_TRUE(feed.result());
    EXPECT_EQ(feed.result()->text, "Ping timeout");
    EXPECT_FALSE(feed.result()->transport);

    // Times are ms since the connection opened; the open packet arrives about 500 ms in (400 +
    // 100), and 480 leaves slack for timing. The early "3" must not count as a pong to any ping.
    std::vector<long> pings;
    for (const auto& [ms, text] : peer.texts())
        if (text == "2") pings.push_back(ms);
    // Two pings (one when a loaded machine delays the second tick past the deadline).
    ASSERT_GE(pings.size(), 1u);
    ASSERT_LE(pings.size(), 2u);
    EXPECT_GE(pings[0], 480);  // nothing before the open packet
    // The namespace CONNECT is sent once, after the open packet.
    EXPECT_EQ(peer.count_texts("40" + kNs + ","), 1u);
}

TEST(TipplyWsKeepAlive, ZeroValuesAreRaisedToOneTenthOfASecond) {
    // autoPong makes the peer answer each ping, so only the ping rate is under test.
    Peer peer = raw_peer({{"autoPong", true}, {"steps", json::array({json{{"text", open_packet(0, 0)}}})}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    // Pings during the first second after the CONNECT (timed by the peer).
    const std::string connect = "40" + kNs + ",";
    // Time of the client's CONNECT as stamped by the peer, or empty until it has been sent.
    auto connect_ms = [&]() -> std::optional<long> {
        for (const auto& [ms, text] : peer.texts())
            if (text == connect) return ms;
        return std::nullopt;
    };
    // Waits until the peer has stamped a text at least one second after the CONNECT, so the count
    // below covers a full second.
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            auto start = connect_ms();
            return start && !peer.texts().empty() && peer.texts().back().first >= *start + 1000;
        },
        10s));
    // With zero values raised to 100 ms and pongs answered, the session must still be running.
    EXPECT_FALSE(feed.done()) << (feed.result() ? feed.result()->text : "");
    feed.finish();
    EXPECT_FALSE(feed.result()) << "a set shutdown flag ends the session with success";
    const long start = *connect_ms();
    std::size_t pings = 0;
    // About ten pings fit in one second at 100 ms; 5 to 15 allows for scheduling delay.
    for (const auto& [ms, text] : peer.texts()) pings += text == "2" && ms >= start && ms < start + 1000;
    EXPECT_GE(pings, 5u);
    EXPECT_LE(pings, 15u);
}

TEST(TipplyWsKeepAlive, SecondOpenPacketReplacesTheTimer) {
    // The first open packet has 60 s values, the second, 300 ms later, has a 100 ms interval.
    json steps = json::array({json{{"text", open_packet(60000, 60000)}}, json{{"wait", 300}},
                              json{{"text", open_packet(100, 1000)}}});
    Peer peer = raw_peer({{"autoPong", true}, {"steps", steps}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    const std::string connect = "40" + kNs + ",";
    // Waits for the CONNECT repeated after the second open packet and at least six pings in all.
    ASSERT_TRUE(qvtest::wait_until([&] { return peer.count_texts(connect) == 2 && peer.count_texts("2") >= 6; }, 10s));
    feed.finish();
    EXPECT_FALSE(feed.result());
    EXPECT_EQ(peer.count_texts(connect), 2u);
    // The first open packet's immediate ping, nothing more during its long
    // interval, then the second open packet's CONNECT and pings every 100 ms.
    std::vector<std::string> sequence;
    for (const auto& [ms, text] : peer.texts()) sequence.push_back(text);
    ASSERT_GE(sequence.size(), 4u);
    // On each open packet the client sends CONNECT first and then pings at once, which fixes this
    // order.
    EXPECT_EQ(sequence[0], connect);
    EXPECT_EQ(sequence[1], "2");
    EXPECT_EQ(sequence[2], connect);
    EXPECT_GE(std::count(sequence.begin() + 3, sequence.end(), std::string("2")), 4);
}

TEST(TipplyWsKeepAlive, RealServerKeepsTheSessionAlive) {
    // Real socket.io server with 200 ms interval and timeout; only a pong to every ping keeps it
    // connected.
    Peer peer = socketio_peer("idle", 200, 200);
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    ASSERT_TRUE(peer.wait_for("NAMESPACE ", 1, 10s));
    // Six PING lines mean the session outlived several timeouts.
    ASSERT_TRUE(peer.wait_for("PING", 6, 10s));
    EXPECT_FALSE(feed.done());
    feed.finish();
    EXPECT_FALSE(feed.result());
    // A single CONNECTION line shows the session never dropped and reconnected.
    EXPECT_EQ(peer.lines("CONNECTION ").size(), 1u);
}

// ---------------------------------------------------------------------------
// Routing and frames
// ---------------------------------------------------------------------------

TEST(TipplyWsRouting, RealServerEventsOfTheNamespaceOnly) {
    // The routing scenario emits to several namespaces; only n 1 and n 2 belong to this receiver.
    Peer peer = socketio_peer("routing", 300, 300);
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    ASSERT_TRUE(feed.wait_received(2, 10s));
    // Gives any stray event time to arrive, so the exact comparison below would catch it.
    std::this_thread::sleep_for(200ms);
    feed.finish();
    EXPECT_EQ(feed.received(), (std::vector<json>{json{{"n", 1}}, json{{"n", 2}}}));
}

TEST(TipplyWsRouting, FramesOfEveryKind) {
    // Walk: an event before open and CONNECT is still taken (n 5); other namespace, root
    // namespace, event name "Alert" and a binary frame are all dropped. The packed frame yields n
    // 6 and n 7 around a broken event and an acknowledgement. "2probe" must be answered with
    // "3probe", a WebSocket ping frame with a pong frame, and a null payload is handed on as JSON
    // null.
    json steps = json::array({
        json{{"text", event_packet(kNs, "donation", {{"n", 5}})}},  // before open and CONNECT
        json{{"text", event_packet("/other", "alert", {{"n", 90}})}},
        json{{"text", event_packet("/", "alert", {{"n", 91}})}},
        json{{"text", event_packet(kNs, "Alert", {{"n", 92}})}},
        json{{"binary", event_packet(kNs, "alert", {{"n", 93}})}},
        // one frame: open, an event, a broken event, an acknowledgement, an event
        json{{"text", open_packet(25000, 5000) + kRs + event_packet(kNs, "alert", {{"n", 6}}) + kRs + "42" + kNs +
                          ",oops" + kRs + "43" + kNs + ",[1]" + kRs + event_packet(kNs, "alert", {{"n", 7}})}},
        json{{"text", "2probe"}},
        json{{"ping", "abc"}},
        json{{"text", "40" + kNs}},
        json{{"text", event_packet(kNs, "alert", nullptr)}},
        json{{"waitForText", "abc"}},
        json{{"waitForText", "3probe"}},
        json{{"wait", 100}},
        json{{"close", true}},
    });
    Peer peer = raw_peer({{"steps", steps}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    ASSERT_TRUE(feed.result());
    EXPECT_EQ(feed.result()->text, "Połączenie zamknięte przez serwer");
    EXPECT_EQ(feed.received(),
              (std::vector<json>{json{{"n", 5}}, json{{"n", 6}}, json{{"n", 7}}, json(nullptr)}));
    EXPECT_EQ(peer.count_texts("abc"), 1u);      // the ping frame's payload, echoed as text
    EXPECT_EQ(peer.lines("PONGFRAME").size(), 1u);  // besides the client's own pong frame
    EXPECT_EQ(peer.count_texts("3probe"), 1u);
    // The client never sends binary frames.
    EXPECT_EQ(peer.lines("BINARY").size(), 0u);
}

TEST(TipplyWsRouting, HugeAndDeepPayloadsNeverCrash) {
    // 4 << 20 is 4,194,304 characters; the event carrying it must arrive whole.
    std::string big(4 << 20, 'x');
    // Deep nesting in an event, a broken open packet and a deep error for another namespace must
    // each be dropped without ending the session; only the big event and n 1 are handed on.
    json steps = json::array({
        json{{"text", open_packet(25000, 5000)}},
        json{{"text", "42" + kNs + ",[\"alert\"," + std::string(200000, '[') + std::string(200000, ']') + "]"}},
        json{{"text", "0" + std::string(200000, '{')}},
        json{{"text", "44/other," + std::string(200000, '[')}},
        json{{"text", event_packet(kNs, "alert", {{"big", big}})}},
        json{{"text", event_packet(kNs, "alert", {{"n", 1}})}},
        json{{"wait", 200}},
        json{{"close", true}},
    });
    qvtest::TempDir dir;
    // The scenario is several megabytes of JSON, hence the file instead of a command-line
    // argument.
    Peer peer = raw_peer_from_file({{"steps", steps}}, dir);
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(20s));
    ASSERT_TRUE(feed.result());
    EXPECT_EQ(feed.result()->text, "Połączenie zamknięte przez serwer");
    auto received = feed.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["big"].get_ref<const std::string&>().size(), big.size());
    EXPECT_EQ(received[1], (json{{"n", 1}}));
}

// ---------------------------------------------------------------------------
// Alerts: the hand-off to the relay, and a relay that wants no more
// ---------------------------------------------------------------------------

// A burst is handed on as it is read, every payload once and in order, and
// flushed in batches of at most kIntakeBatch once the frames read are handled
// (so it is stored in few transactions, never left unstored while the session
// waits); the session lives on through several ping intervals after it: it
// keeps answering pings and taking pongs.
TEST(TipplyWsAlerts, BurstIsHandedOnInOrderAndTheSessionLivesOn) {
    // The peer emits 150 events n 0 to n 149 at once, with 300 ms ping values.
    Peer peer = socketio_peer("burst:150", 300, 300);
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    ASSERT_TRUE(peer.wait_for("EMITTED ", 1, 10s));
    ASSERT_TRUE(feed.wait_received(150, 10s));
    // Two seconds is about six 300 ms ping intervals; the session must still be alive afterwards.
    std::this_thread::sleep_for(2s);  // several ping intervals
    EXPECT_FALSE(feed.done()) << feed.result()->text;
    auto received = feed.received();
    ASSERT_EQ(received.size(), 150u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(received[i], (json{{"n", i}})) << i;
    EXPECT_EQ(feed.kept(), 0u);
    const auto flushes = feed.flushes();
    // Fewer flushes than payloads shows that events read together were flushed together.
    EXPECT_LT(flushes.size(), 150u) << "a burst already read is flushed together";
    for (std::size_t size : flushes) EXPECT_LE(size, quorvane::clients::kIntakeBatch);
    feed.finish();
    EXPECT_FALSE(feed.result());
}

// Donations already read when a session ends are handed on: the events after a
// packet that ends the session in the same frame still reach the relay.
TEST(TipplyWsAlerts, EventsAlreadyReadWhenTheSessionEndsAreHandedOn) {
    // One frame holds open, n 1, the Engine.IO close "1", n 2, n 3 for another namespace and a
    // "donation" event n 4; the close ends the session, yet n 1, n 2 and n 4 are expected.
    json steps = json::array({json{{"text", open_packet(25000, 5000) + kRs + event_packet(kNs, "alert", {{"n", 1}}) +
                                                kRs + "1" + kRs + event_packet(kNs, "alert", {{"n", 2}}) + kRs +
                                                event_packet("/other", "alert", {{"n", 3}}) + kRs +
                                                event_packet(kNs, "donation", {{"n", 4}})}},
                              json{{"wait", 200}}});
    Peer peer = raw_peer({{"steps", steps}});
    FeedHarness feed(peer.url("/socket.io/"));
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    ASSERT_TRUE(feed.result());
    EXPECT_EQ(feed.result()->text, "Serwer zamknął sesję Engine.IO");
    // Waited for separately since the final flush may complete after the session's own end.
    ASSERT_TRUE(feed.wait_received(3, 5s));
    EXPECT_EQ(feed.received(), (std::vector<json>{json{{"n", 1}}, json{{"n", 2}}, json{{"n", 4}}}));
}

TEST(TipplyWsAlerts, ARelayThatWantsNoMoreEndsTheSessionWithSuccess) {
    Peer peer = socketio_peer("routing");
    FeedHarness feed(peer.url("/socket.io/"));
    // Every take() now answers false, as a relay that is gone would.
    feed.wants_more = false;
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    EXPECT_FALSE(feed.result());
    // The success does not come from the shutdown flag: the flag stays unset.
    EXPECT_FALSE(feed.shutdown->load());
}

// The sender hands each payload to its handler and says what it answered; once
// closed, destroyed or moved from, it flushes once what the handler kept,
// releases the handler and sends nothing.
TEST(TipplyWsAlerts, SenderReleasesItsHandlerWhenClosed) {
    enum class End { close, destroy, move_from, move_over };
    const std::pair<const char*, End> cases[] = {
        {"closed", End::close}, {"destroyed", End::destroy}, {"moved from", End::move_from},
        {"another sender moved over it", End::move_over}};
    for (const auto& [label, end] : cases) {
        SCOPED_TRACE(label);
        auto seen = std::make_shared<std::vector<json>>();
        std::weak_ptr<std::vector<json>> held = seen;
        // Answers true for the first payload and false for the second, because the size is checked
        // after the push: 1 < 2, then 2 < 2.
        auto handler = [seen](json payload) {
            seen->push_back(std::move(payload));
            return seen->size() < 2;
        };
        auto flushed = std::make_shared<int>(0);
        std::optional<AlertSender> sender(std::in_place, AlertSender::Handler(std::move(handler)),
                                          AlertSender::Flush([flushed] { ++*flushed; }));
        // Only the handler now holds the vector, so `held` expiring proves the handler was
        // released.
        seen.reset();
        EXPECT_TRUE(sender->send(json(1)));
        EXPECT_FALSE(sender->send(json(2)));  // the handler's own answer
        EXPECT_EQ(*held.lock(), (std::vector<json>{json(1), json(2)}));

        std::optional<AlertSender> other;
        switch (end) {
            case End::close: sender->close(); break;
            case End::destroy: sender.reset(); break;
            case End::move_from: other.emplace(std::move(*sender)); other.reset(); break;
            // Assigning a new sender over the old one must release the old handler and flush it
            // once; the new sender's flush-less close adds no flush.
            case End::move_over:
                *sender = AlertSender(AlertSender::Handler([](json) { return true; }));
                EXPECT_TRUE(sender->send(json(3)));
                sender->close();
                break;
        }
        EXPECT_TRUE(held.expired());
        // Exactly one flush, whichever way the sender ended.
        EXPECT_EQ(*flushed, 1);
        if (sender) {
            EXPECT_FALSE(sender->send(json(4)));
        }
    }
}

// ---------------------------------------------------------------------------
// Supervisor
// ---------------------------------------------------------------------------

TEST(TipplyWsSupervisor, BackOffDoublesWithJitterUpToTheMaximum) {
    // Nothing listens on this port, so every session fails and the supervisor backs off each time.
    FeedHarness feed("ws://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/socket.io/");
    feed.config.reconnect_min = 1s;
    feed.config.reconnect_max = 5s;
    // One random value per delay: 0 gives factor 0.85, ~0 gives the largest factor, 1 << 63 gives
    // exactly 1.0; the sixth entry is never used.
    const std::vector<std::uint64_t> randoms{0, ~0ULL, 1ULL << 63, 0, 0, 0};
    std::atomic<std::size_t> next_random{0};
    feed.hooks.random_u64 = [&] { return randoms.at(next_random++); };
    std::mutex m;
    std::vector<std::chrono::nanoseconds> delays;
    auto shutdown = feed.shutdown;
    // Records each delay instead of sleeping; the shutdown set on the fifth delay takes effect
    // only after that sleep returns.
    feed.hooks.sleep = [&, shutdown](std::chrono::nanoseconds delay) -> asio::awaitable<void> {
        std::lock_guard lock(m);
        delays.push_back(delay);
        if (delays.size() == 5) shutdown->store(true);  // seen only after the sleep
        co_return;
    };
    feed.start_supervisor();
    ASSERT_TRUE(feed.wait_done(20s));
    feed.finish();

    const double max_unit = 1.0 - std::ldexp(1.0, -52);
    // Base delays double from 1 s and are capped at 5 s before the factor: 1, 2, 4, 8 capped to 5,
    // then 5. Times the factors: 0.85 s, about 2.3 s, 4 s, 4.25 s, 4.25 s. The largest factor is
    // 0.85 + 0.3 times (1 − 2^-52).
    const std::vector<double> expected{1 * 0.85, 2 * (0.85 + 0.3 * max_unit), 4 * 1.0, 5 * 0.85, 5 * 0.85};
    ASSERT_EQ(delays.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(std::chrono::duration<double>(delays[i]).count(), expected[i], 1e-6) << i;
    EXPECT_EQ(next_random.load(), 5u);  // no session after the shutdown
    EXPECT_TRUE(feed.received().empty());
}

TEST(TipplyWsSupervisor, LogLines) {
    qvtest::LogCapture log(log::Level::info);
    if (!log.active()) GTEST_SKIP() << "another logger owns this process";
    const std::string receiver = "5a1d3b9e-0000-4000-8000-00000000a002";
    FeedHarness feed("ws://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/socket.io/");
    feed.config.receiver_id = receiver;
    // Random 0 fixes the factor at 0.85, so the first two delays print as 0.8 s and 1.7 s.
    feed.hooks.random_u64 = [] { return std::uint64_t{0}; };
    auto shutdown = feed.shutdown;
    auto sleeps = std::make_shared<std::atomic<int>>(0);
    feed.hooks.sleep = [shutdown, sleeps](std::chrono::nanoseconds) -> asio::awaitable<void> {
        // Setting the flag on the second sleep allows exactly two connect attempts and two loss
        // warnings.
        if (++*sleeps == 2) shutdown->store(true);
        co_return;
    };
    feed.start_supervisor();
    ASSERT_TRUE(feed.wait_done(10s));
    auto lines = log.messages();
    EXPECT_EQ(count_equal(lines, "INFO [Tipply] Łączenie z serwerem alertów (" + receiver + ")..."), 2u);
    ASSERT_FALSE(lines.empty());
    // The supervisor's closing message must be the last line logged.
    EXPECT_EQ(lines.back(), "INFO [Tipply] Klient WebSocket zakończył działanie.");
    std::size_t warnings = 0;
    for (const std::string& line : lines) {
        if (line.rfind("WARN [Tipply] Utracono połączenie: ", 0) != 0) continue;
        ++warnings;
        const bool expected_delay = line.ends_with(". Ponowna próba za 0.8 s.") ||
                                    line.ends_with(". Ponowna próba za 1.7 s.");
        EXPECT_TRUE(expected_delay) << line;
    }
    EXPECT_EQ(warnings, 2u);
}

TEST(TipplyWsSupervisor, CancellationClosesTheConnectionAndReleasesTheHandler) {
    Peer peer = socketio_peer("idle", 60000, 60000);
    asio::io_context ioc;
    // Only the handler's copy keeps this int alive once relay is reset, so `held` expiring shows
    // the handler was destroyed.
    auto relay = std::make_shared<int>(0);  // what the relay's handler holds
    std::weak_ptr<int> held = relay;
    AlertSender alerts(AlertSender::Handler([relay](json) { return true; }));
    relay.reset();
    // The supervisor runs on a strand so the cancellation can be emitted on the same strand it
    // runs on, not from the test thread.
    auto strand = asio::make_strand(ioc);
    asio::cancellation_signal cancel;
    std::atomic<bool> ended{false};
    std::exception_ptr ending;
    auto on_end = [&](std::exception_ptr e) {
        ending = e;
        ended = true;
    };
    // One-minute ping values keep the idle session up until it is cancelled.
    FeedConfig config{kReceiver, peer.url("/socket.io/"), 1s, 30s};
    asio::co_spawn(strand,
                   run_feed_supervisor(config, std::move(alerts), std::make_shared<std::atomic<bool>>(false)),
                   asio::bind_cancellation_slot(cancel.slot(), on_end));
    std::thread runner([&] { ioc.run_for(30s); });

    ASSERT_TRUE(peer.wait_for("NAMESPACE ", 1, 10s));
    // A terminal cancellation must end the supervisor, close the socket at once and release the
    // handler.
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(qvtest::wait_until([&] { return ended.load(); }, 5s));
    EXPECT_TRUE(peer.wait_for("CLOSED ", 1, 5s)) << "the connection closes at once";
    EXPECT_TRUE(qvtest::wait_until([&] { return held.expired(); }, 5s)) << "the relay's handler is let go";
    ioc.stop();
    runner.join();
    // A cancelled supervisor completes with an exception instead of normally.
    EXPECT_TRUE(ending) << "a cancelled supervisor ends with the cancellation";
    // One connection: cancellation must not lead to a reconnect.
    EXPECT_EQ(peer.lines("CONNECTION ").size(), 1u);
}

TEST(TipplyWsSupervisor, SuccessReconnectsAtOnce) {
    Peer peer = socketio_peer("routing");
    FeedHarness feed(peer.url("/socket.io/"));
    // A 10 s minimum delay would stop three connections within the 10 s limit if any sleep were
    // taken.
    feed.config.reconnect_min = 10s;
    std::atomic<int> sleeps{0};
    feed.hooks.sleep = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
        ++sleeps;
        co_return;
    };
    // Each session ends with success because the relay refuses, which must reconnect without
    // sleeping.
    feed.wants_more = false;
    feed.start_supervisor();
    ASSERT_TRUE(peer.wait_for("CONNECTION ", 3, 10s));
    feed.finish();
    EXPECT_EQ(sleeps.load(), 0);
}

TEST(TipplyWsSupervisor, ServerTextIsNeverACertificateFailure) {
    Peer peer = raw_peer(
        {{"steps", json::array({json{{"text", "44" + kNs + R"(,{"message":"PIN_MISMATCH certificate verify failed"})"}}})}});
    FeedHarness feed(peer.url("/socket.io/"));
    auto shutdown = feed.shutdown;
    // The first back-off sleep sets the flag, so reaching it shows the error was treated as an
    // ordinary loss.
    feed.hooks.sleep = [shutdown](std::chrono::nanoseconds) -> asio::awaitable<void> {
        shutdown->store(true);
        co_return;
    };
    feed.start_supervisor();
    ASSERT_TRUE(feed.wait_done(10s));  // a status 7 exit would end this process instead
}

TEST(TipplyWsJitter, FactorAndWarningText) {
    // Factor = 0.85 + 0.3 × (top 52 bits / 2^52): 0 gives 0.85, 1 << 63 gives half the range and
    // so 1.0, ~0 gives just under 1.15.
    EXPECT_DOUBLE_EQ(jitter_factor(0), 0.85);
    // 0xFFF sets only the low 12 bits, which are dropped (64 − 52 = 12), so the factor stays 0.85.
    EXPECT_DOUBLE_EQ(jitter_factor(0xFFFULL), 0.85);  // only the top 52 bits count
    EXPECT_DOUBLE_EQ(jitter_factor(1ULL << 63), 1.0);
    EXPECT_NEAR(jitter_factor(~0ULL), 1.15, 1e-15);
    EXPECT_EQ(reconnect_warning("Ping timeout", 16500ms),
              "[Tipply] Utracono połączenie: Ping timeout. Ponowna próba za 16.5 s.");
    // Delays print with one decimal: 16500 ms gives 16.5, 850 ms gives 0.8 rather than 0.9, and 30
    // s gives 30.0.
    EXPECT_EQ(reconnect_warning("x", 850ms), "[Tipply] Utracono połączenie: x. Ponowna próba za 0.8 s.");
    EXPECT_EQ(reconnect_warning("x", 30s), "[Tipply] Utracono połączenie: x. Ponowna próba za 30.0 s.");
}

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------

struct TestCertificate {
    // Declared first so it exists when the two paths below are built from it; both files go away
    // with the directory.
    qvtest::TempDir dir;
    std::string cert_file = (dir / "cert.pem").string();
    std::string key_file = (dir / "key.pem").string();

    TestCertificate() {
        qvtest::ProcessOptions options;
        options.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key_file, "-out", cert_file, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"};
        auto result = qvtest::run_process("/usr/bin/openssl", options);
        // A failed openssl run throws with its stderr instead of leaving the test with missing
        // files.
        if (result.exit_code != 0) throw std::runtime_error("openssl: " + result.err);
    }
};

TEST(TipplyWsTls, TrustedServerWorks) {
    TestCertificate certificate;
    Peer peer = raw_peer({{"steps", json::array({json{{"text", open_packet(25000, 5000)}},
                                                 json{{"text", event_packet(kNs, "alert", {{"n", 1}})}},
                                                 json{{"wait", 100}}, json{{"close", true}}})}},
                         {certificate.cert_file, certificate.key_file});
    FeedHarness feed("wss://127.0.0.1:" + std::to_string(peer.port()) + "/socket.io/");
    // Trusting exactly this certificate lets the wss session complete against the self-signed
    // peer.
    feed.hooks.trust = net::local_trust_policy(qvtest::read_file(certificate.cert_file));
    feed.start_session();
    ASSERT_TRUE(feed.wait_done(10s));
    ASSERT_TRUE(feed.result());
    EXPECT_EQ(feed.result()->text, "Połączenie zamknięte przez serwer");
    EXPECT_EQ(feed.received(), (std::vector<json>{json{{"n", 1}}}));
}

// With no trust hook the self-signed certificate is rejected. EXPECT_EXIT runs the supervisor in a
// child process, which must exit with status 7 and print the untrusted-certificate message.
TEST(TipplyWsTlsDeathTest, UntrustedCertificateEndsTheProcessWithStatus7) {
    TestCertificate certificate;
    Peer peer = raw_peer({{"steps", json::array()}}, {certificate.cert_file, certificate.key_file});
    const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/socket.io/";
    auto run_supervisor = [&] {
        asio::io_context ioc;
        AlertSender alerts(AlertSender::Handler([](json) { return true; }));
        // Short back-off delays; the exit is expected on the first attempt, well before run_for's
        // 10 s.
        FeedConfig config{kReceiver, url, std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
        asio::co_spawn(ioc, run_feed_supervisor(config, std::move(alerts), std::make_shared<std::atomic<bool>>(false)),
                       asio::detached);
        ioc.run_for(10s);
    };
    EXPECT_EXIT(run_supervisor(), testing::ExitedWithCode(7),
                "Wykryto niezaufany certyfikat TLS — możliwe przechwytywanie ruchu. Zamykam program.");
}

}  // namespace
}  // namespace quorvane::clients
