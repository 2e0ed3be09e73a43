#pragma once
// The local HTTP interface served in-process for the api tests, and a raw
// HTTP/1.1 client that shows the replies byte for byte.
//
// ApiServer runs serve_api on its own io_context (four threads), on a strand
// as the core's API task does, with a message store in a temporary directory
// whose clock the test moves, an empty rule store and an in-memory secret
// store. It listens on 127.0.0.1 and a free port unless the test says
// otherwise. Destruction stops the io_context and joins its threads.
// Header-only because only *_test.cpp files join the test executable.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "api/server.h"
#include "api/state.h"
#include "domain/alert.h"
#include "storage/deduplication.h"
#include "storage/messages.h"
#include "storage/rules.h"
#include "storage/write_journal.h"
#include "support/test_support.h"

namespace apitest {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- client

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;  // a whole reply arrived

    static bool same_name(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (same_name(n, name)) return v;
        return std::nullopt;
    }
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (same_name(n, name)) out.push_back(v);
        return out;
    }
};

// Parses every reply in `raw` (several on a kept-alive connection). A reply to
// HEAD has no body whatever its Content-Length says.
inline std::vector<HttpReply> parse_replies(std::string_view raw, bool head = false) {
    std::vector<HttpReply> replies;
    while (!raw.empty()) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        HttpReply reply;
        std::string_view head_text = raw.substr(0, end);
        raw.remove_prefix(end + 4);
        auto line_end = head_text.find("\r\n");
        std::string_view status_line = head_text.substr(0, line_end);
        reply.status = std::stoi(std::string(status_line.substr(9, 3)));
        std::string_view rest = line_end == std::string_view::npos ? "" : head_text.substr(line_end + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
            auto colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        if (reply.status == 100) continue;
        std::size_t length = 0;
        if (auto l = reply.header("content-length"); l && !head) length = std::stoul(*l);
        if (raw.size() < length) {
            reply.body = std::string(raw);
            raw = {};
            replies.push_back(std::move(reply));
            break;
        }
        reply.body = std::string(raw.substr(0, length));
        reply.complete = true;
        raw.remove_prefix(length);
        replies.push_back(std::move(reply));
    }
    return replies;
}

inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server closed early; the reply may still be readable
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the server closes the connection or `limit` passes.
inline std::string read_until_close(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends raw request bytes on a new connection and reads until the server closes it.
inline std::string exchange_raw(int port, std::string_view request, std::chrono::milliseconds limit = 10s) {
    int fd = connect_to(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    send_all(fd, request);
    std::string out = read_until_close(fd, limit);
    ::close(fd);
    return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request with "Connection: close"; Host is 127.0.0.1:port unless given;
// Content-Length is added when there is a body.
inline std::string request_text(int port, std::string_view method, std::string_view target, const HeaderList& headers,
                                 const std::optional<std::string>& body) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [n, v] : headers) {
        if (HttpReply::same_name(n, "host")) has_host = true;
        out += n + ": " + v + "\r\n";
    }
    if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (body) out += *body;
    return out;
}

inline HttpReply exchange(int port, std::string_view method, std::string_view target, const HeaderList& headers = {},
                          const std::optional<std::string>& body = std::nullopt,
                          std::chrono::milliseconds limit = 10s) {
    auto replies = parse_replies(exchange_raw(port, request_text(port, method, target, headers, body), limit),
                                 method == "HEAD");
    if (replies.empty()) return HttpReply{};
    return replies.front();
}

// ---------------------------------------------------------------- server

class MemorySecrets final : public quorvane::platform::SecretStore {
public:
    std::optional<std::string> get(std::string_view, std::string_view account) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(account));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    quorvane::platform::SecretWriteResult set(std::string_view key, std::string_view value) override {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = std::string(value);
        return quorvane::platform::SecretWriteResult::success();
    }

private:
    mutable std::mutex mutex_;  // guards values_
    std::map<std::string, std::string> values_;
};

class ApiServer {
public:
    using ServeResult = boost::system::result<void, std::string>;

    // `settings.port` 0 takes a free port.
    explicit ApiServer(quorvane::config::ApiSettings settings = {},
                       std::vector<quorvane::services::SenderEntry> senders = {}) {
        if (settings.port == 0) settings.port = static_cast<std::uint16_t>(qvtest::free_port());
        auto clock_ms = clock_ms_;
        auto opened = quorvane::storage::open_message_store(dir_ / "delivery.sqlite3", [clock_ms] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_ms->load()));
        });
        if (!opened) throw std::runtime_error("message store: " + opened.error().display());
        // The program opens both stores on one file; a delivery's writes need the
        // de-duplication table.
        if (auto dedup = quorvane::storage::open_dedup_store(dir_.path()); !dedup)
            throw std::runtime_error("dedup store: " + dedup.error().display());
        state_ = std::make_shared<quorvane::api::ApiState>(quorvane::api::ApiState{
            settings,
            *opened,
            quorvane::storage::load_rules(dir_.path()),
            std::move(senders),
            dir_ / "config.ini",
            std::chrono::steady_clock::now(),
            quorvane::services::make_test_alerts_flag(false),
            std::make_shared<MemorySecrets>(),
            quorvane::services::make_delivery_ledger(
                false, *opened,
                quorvane::storage::WriteJournal::open(quorvane::storage::write_journal_path(dir_.path())).value()),
            std::nullopt,  // serve_api opens the readers on the store's file
        });
    }

    ~ApiServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Starts serving with `limits`; true once the port accepts connections,
    // false when serve_api ended first (see result()).
    bool start(quorvane::api::ConnectionLimits limits = {}) {
        auto done = [this](std::exception_ptr, ServeResult r) {
            std::lock_guard lock(mutex_);
            result_ = std::move(r);
        };
        boost::asio::co_spawn(boost::asio::make_strand(io_), quorvane::api::serve_api(state_, limits), std::move(done));
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        return qvtest::wait_until(
            [this] {
                if (result()) return true;
                int fd = connect_to(port());
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            10s) &&
               !result();
    }

    // What serve_api returned, once it returned.
    std::optional<ServeResult> result() const {
        std::lock_guard lock(mutex_);
        return result_;
    }

    int port() const { return state_->settings.port; }
    quorvane::api::ApiState& state() { return *state_; }
    quorvane::storage::MessageStore& messages() { return state_->messages; }

    // Stores a message received `ms_later` milliseconds after the previous one.
    std::string store_message(std::string nickname, std::int64_t grosze, std::optional<std::string> user_tag = {},
                              std::int64_t ms_later = 1000) {
        clock_ms_->fetch_add(ms_later);
        quorvane::domain::Alert alert;
        alert.id = next_id();
        alert.receiver_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        alert.nickname = nickname;
        alert.short_nickname = quorvane::domain::short_nickname(nickname);
        alert.message = "wiadomość " + nickname;
        alert.source = "tipply";
        alert.amount = grosze;
        auto inserted = messages().insert_message(alert, user_tag);
        if (!inserted || *inserted != 1) throw std::runtime_error("insert_message failed");
        return alert.id;
    }

    HttpReply get(std::string_view target, const HeaderList& headers = {}) {
        return exchange(port(), "GET", target, headers);
    }
    HttpReply post_json(std::string_view target, std::string body, HeaderList headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return exchange(port(), "POST", target, headers, std::move(body), 60s);
    }

private:
    std::string next_id() {
        char buf[40];
        std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++ids_);
        return buf;
    }

    qvtest::TempDir dir_;
    std::shared_ptr<std::atomic<std::int64_t>> clock_ms_ =
        std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
    int ids_ = 0;
    std::shared_ptr<quorvane::api::ApiState> state_;
    boost::asio::io_context io_{4};
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;  // guards result_
    std::optional<ServeResult> result_;
};

}  // namespace apitest
