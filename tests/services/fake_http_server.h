/*
 * Serves test HTTP requests on loopback, with a stop pipe as the one shared wake-up signal: the
 * accept thread and each connection thread poll it while they wait, so one byte written by stop()
 * releases them all. Each connection reads one request, appends it to the shared list and copies
 * the current handler under the same mutex, then answers according to the mode and closes. A
 * handler set after a request was read does not apply to that request, and requests() returns a
 * copy taken under the lock.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the relay tests: it records every
// request and answers it with what the test chose, or keeps the connection open
// without answering (a hanging target), or writes bytes that are no HTTP.
// One thread accepts; each connection gets a thread of its own. Stopping (also
// on destruction) closes every connection and joins every thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace relaytest {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(const std::string& name) const {
        // Lengths are compared first, so std::equal never reads past the shorter name; characters
        // are lowered through unsigned char because tolower on a negative char is undefined.
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                return v;
        }
        return std::nullopt;
    }
};

// These defaults are what a respond-mode server without a handler sends for every request: a 200
// with a JSON success body.
struct CannedResponse {
    int status = 200;
    std::string body = R"({"status":"success"})";
    std::string content_type = "application/json";
};

class FakeHttpServer {
public:
    enum class Mode { respond, hang, garbage };
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    // Port 0 lets the kernel pick a free port, which getsockname reads back; the stop pipe exists
    // before the accept thread starts, since that thread polls it at once.
    explicit FakeHttpServer(Mode mode = Mode::respond) : mode_(mode) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~FakeHttpServer() { stop(); }
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // serve copies the handler under the same lock, so a change applies only to requests read
    // after it.
    void set_handler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void always(CannedResponse response) {
        set_handler([response](const RecordedRequest&) { return response; });
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    // Counts recorded requests, not answered ones: a request is recorded before its handler runs.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return qvtest::wait_until([&] { return request_count() >= n; }, limit);
    }
    // Connections whose request was read and that were not answered (hang mode).
    std::size_t held_connections() const { return held_.load(); }

    // The exchange makes a later call (the destructor after an explicit stop) return at once, so
    // descriptors are closed once. The stop byte is never read, so the pipe stays readable and
    // every poll on it wakes, now or later.
    void stop() {
        if (stopped_.exchange(true)) return;
        char byte = 0;
        (void)!::write(stop_pipe_[1], &byte, 1);
        // The accept thread is joined first, so no connection thread can be added after the list
        // is swapped out.
        if (accept_thread_.joinable()) accept_thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Swapping under the lock and joining outside it leaves the lock free for connection
            // threads still taking it in serve.
            threads.swap(connection_threads_);
        }
        for (auto& t : threads) t.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            // A poll failure, such as an interrupting signal, is retried; when the stop pipe is
            // readable the loop returns even if connections are waiting.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connection_threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for data or the stop; false on stop.
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        // Returns false whenever the stop pipe is readable, even if the socket also has data.
        return fds[1].revents == 0;
    }

    std::optional<RecordedRequest> read_request(int fd) {
        std::string data;
        char buf[4096];
        std::size_t head_end;
        // Reads until the blank line that ends the head; bytes already past it belong to the body.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!wait_readable(fd)) return std::nullopt;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        // With no second space, sp2 is npos and the target runs to the end of the request line.
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t content_length = 0;
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                req.headers.emplace_back(name, value);
                std::string lower = name;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // A later Content-Length header overrides an earlier one.
                if (lower == "content-length") content_length = std::stoul(value);
            }
            pos = end + 2;
        }
        std::string body = data.substr(head_end + 4);
        // Keeps reading until the body reaches Content-Length; a client that closes early yields
        // no request.
        while (body.size() < content_length) {
            if (!wait_readable(fd)) return std::nullopt;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            body.append(buf, static_cast<std::size_t>(n));
        }
        // Extra bytes past the declared length are dropped: Content-Length 5 with "hello world"
        // read gives "hello".
        req.body = body.substr(0, content_length);
        return req;
    }

    static void write_all(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; an error or
            // zero-byte send ends the write without a report.
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void serve(int fd) {
        auto req = read_request(fd);
        if (req) {
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(*req);
                handler = handler_;
            }
            switch (mode_) {
                case Mode::respond: {
                    CannedResponse r = handler ? handler(*req) : CannedResponse{};
                    // The reason phrase is a fixed X, and "Connection: close" with the close below
                    // means each request needs a new connection.
                    write_all(fd, "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                                      "\r\nContent-Length: " + std::to_string(r.body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + r.body);
                    break;
                }
                case Mode::hang: {
                    // The connection is counted as held while it waits only for the stop; a client
                    // closing its end is not noticed here.
                    ++held_;
                    pollfd stop{stop_pipe_[0], POLLIN, 0};
                    while (::poll(&stop, 1, -1) < 0) {
                    }
                    --held_;
                    break;
                }
                case Mode::garbage:
                    write_all(fd, "this is not http at all\r\n\r\n\x01\x02");
                    break;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Mode mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> stopped_{false};
    // Atomic so held_connections can read it without taking the mutex while hang-mode threads
    // change it.
    std::atomic<int> held_{0};
    std::thread accept_thread_;
    mutable std::mutex mutex_;  // guards requests_, handler_, connection_threads_
    std::vector<RecordedRequest> requests_;
    Handler handler_;
    std::vector<std::thread> connection_threads_;
};

}  // namespace relaytest
