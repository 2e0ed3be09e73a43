// What clients cost: time and resident memory to build many StreamElements
// clients (one per relay), feed-session TLS configurations (one per connect)
// and rule-action configurations; the time of a tip over a fresh connection
// against one over a kept-alive connection, to one local HTTPS server in the
// same run; and the memory an idle kept-alive connection holds, plain and TLS.
// Printed, never asserted; run by hand:
//   qv_clients_tests --gtest_also_run_disabled_tests --gtest_filter='ClientCosts*'
// (one test at a time under `strace -f -e trace=connect` counts the connects).
#include "clients/streamelements.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/ssl.h>

#include "clients/tipply_email.h"
#include "net/http_client.h"
#include "net/local_tls_server.h"
#include "net/pins.h"
#include "net/tls.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;

// VmRSS of this process in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Bytes of the heap in use (freed memory that malloc keeps does not count).
double heap_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

// Runs `build` `count` times (keeping whatever it returns alive in `keep`) and
// prints the time and resident memory per call.
template <class T>
void measure(const char* label, int count, const std::function<T()>& build) {
    std::vector<T> keep;
    keep.reserve(static_cast<std::size_t>(count));
    const long before = resident_kib();
    const double heap_before = heap_kib();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) keep.push_back(build());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long after = resident_kib();
    const double heap = heap_kib() - heap_before;
    std::printf("  %-44s %4d x: %8.1f ms total, %7.3f ms each; heap +%8.0f KiB (%6.1f KiB each); RSS +%6ld KiB\n",
                label, count, ms, ms / count, heap, heap / count, after - before);
}

TEST(ClientCosts, DISABLED_BuildHundredClients) {
    constexpr int kCount = 100;
    std::printf("process RSS at start: %ld KiB\n", resident_kib());
    const std::function<clients::StreamElementsClient()> streamelements = [] {
        return clients::new_streamelements_client("channel", "token", "alerts@example.com", 10s, 3);
    };
    const std::function<clients::TipplyEmailClient()> lookup = [] {
        return clients::new_tipply_email_client(true, "cf", "auth");
    };
    const std::string feed_host = "x." + net::tipply_pin_host();
    const std::function<net::TlsConfig()> feed = [&] { return net::pinned_client_config(feed_host); };
    const std::function<net::TlsConfig()> rule = [] { return net::standard_client_config(); };
    // The first call of a kind may prepare what later ones share.
    measure("new_streamelements_client, first", 1, streamelements);
    measure("new_streamelements_client (built-in pins)", kCount, streamelements);
    measure("new_tipply_email_client, first", 1, lookup);
    measure("new_tipply_email_client", kCount, lookup);
    measure("pinned_client_config(feed host), first", 1, feed);
    measure("pinned_client_config(feed host) per connect", kCount, feed);
    measure("standard_client_config (rule action), first", 1, rule);
    measure("standard_client_config (rule action)", kCount, rule);
    std::printf("process RSS at end: %ld KiB\n", resident_kib());
}

// `count` tips in turn to a local HTTPS StreamElements whose replies keep the
// connection alive or close it; prints the median and 90th percentile per tip
// and the connections the server accepted.
void measure_tips(const char* label, bool server_keeps_alive, int count) {
    qvtest::tls::TestPki pki{{"api.streamelements.com"}};
    const std::string reply = qvtest::tls::http_reply(200, "OK", R"({"status":"success"})", {}, server_keeps_alive);
    qvtest::tls::LocalServer server([&](const std::string&) { return qvtest::tls::Reply{reply}; }, &pki.leaf,
                                    {pki.intermediate});
    server.keep_alive();
    server.start();
    net::Endpoint endpoint{"https://api.streamelements.com", "api.streamelements.com", server.address()};
    auto trust =
        net::local_trust_policy(pki.ca.pem(), {{"api.streamelements.com", false, {pki.intermediate.pin()}}});
    auto tips = clients::new_streamelements_client("channel", "token", "a@b", 10s, 1, endpoint, trust);
    domain::Alert alert;
    alert.id = "0123456789abcdef";
    alert.short_nickname = "Jan";
    alert.amount = 1234;
    auto run = [](clients::StreamElementsClient tips, domain::Alert alert,
                  int count) -> boost::asio::awaitable<std::vector<double>> {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto sent = co_await clients::send_tip(tips, alert, std::nullopt);
            if (!sent) std::printf("    tip %d failed: %s\n", i, sent.error().display_text().c_str());
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        co_return times;
    };
    auto times = qvtest::tls::run_until_done(run(tips, alert, count), std::chrono::seconds(120));
    std::sort(times.begin(), times.end());
    std::printf("  %-40s %d tips: p50 %6.3f ms, p90 %6.3f ms; %d connections\n", label, count,
                times[times.size() / 2], times[times.size() * 9 / 10], server.connections());
}

TEST(ClientCosts, DISABLED_TipsOverFreshConnections) {
    measure_tips("server closes after each tip", false, 200);
}

TEST(ClientCosts, DISABLED_TipsOverAKeptConnection) {
    measure_tips("server keeps the connection alive", true, 200);
}

// Heap and RSS per idle kept-alive connection: `count` HTTP clients each keep
// the connection of one GET to `url` (TLS with `config` for https). Runs in this
// (child) process; the connections stay open while the figures are read.
void measure_idle_connections(const char* label, const std::string& url, const net::TlsConfig& config,
                              const std::string& address, int count) {
    boost::asio::io_context io;
    auto client_over = [&] {
        net::HttpClientOptions options;
        options.tls = config;
        options.connect_to = address;
        options.max_idle_connections = 1;
        options.idle_limit = std::chrono::minutes(1);
        return std::make_shared<const net::HttpClient>(std::move(options));
    };
    auto get_all = [url](std::vector<std::shared_ptr<const net::HttpClient>> clients) -> boost::asio::awaitable<int> {
        int failed = 0;
        for (const auto& client : clients) {
            auto result = co_await client->request("GET", url, {}, "");
            if (!result || result->status != 200) ++failed;
        }
        co_return failed;
    };
    // Runs the context until `clients` are served, not until their kept
    // connections expire.
    auto run = [&](std::vector<std::shared_ptr<const net::HttpClient>> clients) {
        auto done = boost::asio::co_spawn(io, get_all(std::move(clients)), boost::asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(std::chrono::milliseconds(50));
        }
        return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? done.get() : -1;
    };
    // One connection first, so that what every connection shares is in place.
    const auto warm_client = client_over();
    int failed = run({warm_client});
    std::vector<std::shared_ptr<const net::HttpClient>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(client_over());
    const double heap_before = heap_kib();
    const long rss_before = resident_kib();
    failed += run(clients);
    const double heap = heap_kib() - heap_before;
    const long rss = resident_kib() - rss_before;
    std::printf("  %-44s %4d idle: heap %7.1f KiB each; RSS %7.1f KiB each; %d failed\n", label, count, heap / count,
                static_cast<double>(rss) / count, failed);
    std::fflush(stdout);
}

// Asio sets SSL_MODE_RELEASE_BUFFERS on every SSL handle it makes (whatever
// the configuration says), so OpenSSL's record buffers of an idle connection
// are already given back; what an idle TLS connection still holds beyond a
// plain one is mostly Asio's own: two 17 KiB record buffers of the stream and
// the two 17 KiB halves of its BIO pair.
TEST(ClientCosts, DISABLED_IdleKeptConnections) {
    constexpr int kCount = 200;
    qvtest::tls::TestPki pki;
    const std::string reply = qvtest::tls::http_reply(200, "OK", R"({"status":"success"})", {}, true);
    // Each measurement in a child process of its own: the server's side of the
    // connections lives in this one, and memory freed by one measurement must
    // not serve the next.
    enum class Kind { plain, tls, tls_keeping_record_buffers };
    for (const Kind kind : {Kind::plain, Kind::tls, Kind::tls_keeping_record_buffers}) {
        qvtest::tls::LocalServer server([&](const std::string&) { return qvtest::tls::Reply{reply}; },
                                        kind == Kind::plain ? nullptr : &pki.leaf, {pki.intermediate});
        server.keep_alive(std::chrono::minutes(1));
        auto child = qvtest::tls::run_in_child(
            [&] {
                if (kind == Kind::plain) {
                    measure_idle_connections("plain HTTP", "http://localhost/idle", nullptr, server.address(), kCount);
                    return;
                }
                const auto config = net::pinned_client_config("localhost", net::local_trust_policy(pki.ca.pem()));
                if (kind == Kind::tls) {
                    measure_idle_connections("HTTPS (as made)", "https://localhost/idle", config, server.address(),
                                             kCount);
                    return;
                }
                // For comparison only (this child's copy of the shared
                // configuration): each connection takes the mode off again.
                SSL_CTX_set_info_callback(config->native_handle(), [](const SSL* ssl, int where, int) {
                    if (where & SSL_CB_HANDSHAKE_START) SSL_clear_mode(const_cast<SSL*>(ssl), SSL_MODE_RELEASE_BUFFERS);
                });
                measure_idle_connections("HTTPS, record buffers kept", "https://localhost/idle", config,
                                         server.address(), kCount);
            },
            [&] { server.start(); });
        EXPECT_EQ(child.exit_code, 0) << child.err;
    }
}

}  // namespace
