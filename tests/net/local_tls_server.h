#pragma once
// Test-time PKI and a small local HTTP(S) server for the net and clients tests.
//
// Certificates (EC P-256) are made with the OpenSSL C API at test time: a CA,
// intermediates, leaves with DNS/IP names, expired ones. The server is a
// blocking loop on its own thread (plain sockets + OpenSSL, no Asio), bound to
// 127.0.0.1 on a free port; it answers each connection with what the handler
// returns and records every request as raw text. By default it serves one
// request per connection, one connection at a time; `keep_alive` makes it serve
// each connection on a thread of its own, request after request. Header-only
// because only *_test.cpp files join the test executables.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/tls.h"

namespace qvtest::tls {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Cert {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;

    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert.get());
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        return out;
    }
    std::vector<unsigned char> der() const {
        unsigned char* buf = nullptr;
        int len = i2d_X509(cert.get(), &buf);
        std::vector<unsigned char> out(buf, buf + len);
        OPENSSL_free(buf);
        return out;
    }
    quorvane::net::PinDigest spki() const {
        auto der_bytes = der();
        return std::get<quorvane::net::PinDigest>(quorvane::net::spki_sha256_of_certificate(der_bytes));
    }
    std::string pin() const { return quorvane::net::encode_pin(spki()); }
};

struct CertSpec {
    std::string common_name;
    bool ca = false;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    long valid_from = -3600;          // seconds from now
    long valid_until = 30L * 86400;   // seconds from now
};

inline void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `spec`, signed by `issuer` (self-signed when none).
inline Cert make_cert(const CertSpec& spec, const Cert* issuer = nullptr) {
    Cert out;
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    X509* x = X509_new();
    out.cert.reset(x, X509_free);
    X509_set_version(x, 2);
    static std::mt19937_64 serials{std::random_device{}()};
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serials() >> 2);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.valid_from);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.valid_until);
    X509_set_pubkey(x, out.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (spec.ca) {
        add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
        add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
        std::string san;
        for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
        for (const auto& i : spec.ips) san += (san.empty() ? "" : ",") + ("IP:" + i);
        if (!san.empty()) add_ext(x, &ctx, NID_subject_alt_name, san);
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    if (X509_sign(x, signer, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
    return out;
}

inline Cert make_ca(const std::string& cn) { return make_cert({cn, true, {}, {}}); }
inline Cert make_intermediate(const std::string& cn, const Cert& issuer) {
    return make_cert({cn, true, {}, {}}, &issuer);
}
inline Cert make_leaf(const Cert& issuer, std::vector<std::string> dns, std::vector<std::string> ips = {},
                      long valid_until = 30L * 86400) {
    CertSpec spec{"leaf", false, std::move(dns), std::move(ips), -3600, valid_until};
    if (valid_until < 0) spec.valid_from = valid_until - 86400;
    return make_cert(spec, &issuer);
}

// A CA -> intermediate -> leaf chain whose leaf names "localhost", the given
// names and 127.0.0.1.
struct TestPki {
    Cert ca = make_ca("Quorvane Test Root");
    Cert intermediate = make_intermediate("Quorvane Test Intermediate", ca);
    Cert leaf;
    explicit TestPki(std::vector<std::string> names = {}) {
        names.push_back("localhost");
        leaf = make_leaf(intermediate, names, {"127.0.0.1"});
    }
};

// ---------------------------------------------------------------- server

struct Reply {
    std::string raw;                      // the whole HTTP response as sent
    std::chrono::milliseconds delay{0};   // wait before answering
    bool drop = false;                    // close without answering
};

// A response with a Content-Length; "Connection: close" unless `keep_alive`.
inline std::string http_reply(int status, const std::string& reason, const std::string& body,
                              const std::vector<std::string>& extra_headers = {}, bool keep_alive = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : extra_headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    return out + "\r\n" + body;
}

class LocalServer {
public:
    using Handler = std::function<Reply(const std::string& request)>;

    // Plain HTTP when `leaf` is none; else TLS with the leaf and then `chain`
    // (sent in this order). Binds at once; serves after start().
    explicit LocalServer(Handler handler, const Cert* leaf = nullptr, std::vector<Cert> chain = {})
        : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
            throw std::runtime_error("bind/listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (leaf) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx_, leaf->cert.get());
            SSL_CTX_use_PrivateKey(ctx_, leaf->key.get());
            for (const auto& c : chain) SSL_CTX_add1_chain_cert(ctx_, c.cert.get());
        }
    }
    ~LocalServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connection_threads_);
        }
        for (auto& t : threads) t.join();
        ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    void start() { thread_ = std::thread([this] { serve(); }); }

    // Before start(): keep connections open for further requests (unless the
    // reply says "Connection: close" or drops), each on its own thread; a
    // connection idle for `idle_close` between requests is closed by the server.
    void keep_alive(std::chrono::milliseconds idle_close = std::chrono::seconds(10)) {
        keep_alive_ = true;
        idle_close_ = idle_close;
    }

    // Bytes written right after accepting (plain TCP, before any TLS), after
    // which the connection is closed: a peer that speaks something else.
    void set_greeting(std::string bytes) { greeting_ = std::move(bytes); }

    int port() const { return port_; }
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string https_base(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }
    // Connections that the client closed while the server waited for a request.
    int closed_by_client() const { return closed_by_client_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            ++connections_;
            timeval tv{5, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // As Node's http server does: a small reply written after unacknowledged
            // TLS records (session tickets) must not wait for the client's delayed ACK.
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one_, sizeof one_);
            if (!greeting_.empty()) {
                (void)::send(conn, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
                ::shutdown(conn, SHUT_WR);
                char sink[1024];
                while (::recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                ::close(conn);
            } else if (keep_alive_) {
                std::lock_guard lock(mutex_);
                connection_threads_.emplace_back([this, conn] {
                    handle(conn);
                    ::close(conn);
                });
            } else {
                handle(conn);
                ::close(conn);
            }
        }
    }

    // Waits until the kept-alive connection has bytes (or an end) to read;
    // false when it stayed idle for idle_close_ or the server stops.
    bool wait_for_next_request(int conn, SSL* ssl) {
        if (ssl && SSL_pending(ssl) > 0) return true;
        const auto until = std::chrono::steady_clock::now() + idle_close_;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void handle(int conn) {
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ERR_clear_error();
                return;
            }
        }
        auto recv_some = [&](char* buf, int n) -> int {
            return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(conn, buf, static_cast<std::size_t>(n), 0));
        };
        std::string data;  // bytes read and not yet part of a handled request
        char buf[4096];
        for (bool first = true; !stop_; first = false) {
            if (!first && data.empty() && !wait_for_next_request(conn, ssl)) break;
            std::size_t header_end = data.find("\r\n\r\n");
            bool ended = false;
            while (header_end == std::string::npos) {
                int n = recv_some(buf, sizeof buf);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                data.append(buf, static_cast<std::size_t>(n));
                header_end = data.find("\r\n\r\n");
            }
            if (ended) {
                if (data.empty()) ++closed_by_client_;
                break;
            }
            std::size_t length = 0;
            std::string lower;
            for (char c : data.substr(0, header_end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto pos = lower.find("\r\ncontent-length:"); pos != std::string::npos) {
                length = std::stoul(lower.substr(pos + 17));
            }
            while (data.size() < header_end + 4 + length) {
                int n = recv_some(buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            const std::string request = data.substr(0, header_end + 4 + length);
            data.erase(0, request.size());
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Reply reply = handler_(request);
            auto until = std::chrono::steady_clock::now() + reply.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (reply.drop || stop_) break;
            if (ssl) {
                SSL_write(ssl, reply.raw.data(), static_cast<int>(reply.raw.size()));
            } else {
                (void)::send(conn, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
            }
            if (!keep_alive_ || reply.raw.find("Connection: close\r\n") != std::string::npos) break;
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ERR_clear_error();
        }
    }

    Handler handler_;
    std::string greeting_;
    bool keep_alive_ = false;
    std::chrono::milliseconds idle_close_{0};
    static constexpr int one_ = 1;
    int fd_ = -1;
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> closed_by_client_{0};
    mutable std::mutex mutex_;  // guards requests_ and connection_threads_
    std::vector<std::string> requests_;
    std::vector<std::thread> connection_threads_;
};

// ---------------------------------------------------------------- helpers

// Runs one awaitable to its end on a fresh io_context (bounded by `limit`).
template <class T>
T run_awaitable(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run_for(limit);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("operation did not finish in time");
    }
    return future.get();
}

// Runs one awaitable on a fresh io_context until it is done (bounded by
// `limit`) and no longer: idle kept-alive connections it leaves behind, and the
// timer that expires them, do not hold the context up.
template <class T>
T run_until_done(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(50));
    }
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("operation did not finish in time");
    }
    return future.get();
}

struct ChildResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string err;     // everything written to stderr
};

// Runs `body` in a forked child with stderr captured; the child ends with
// status 0 when `body` returns. Fork only while this process runs no other
// thread: a server the child talks to is started by `in_parent`, which runs in
// the parent right after the fork (the child's connection waits in the backlog).
inline ChildResult run_in_child(const std::function<void()>& body, const std::function<void()>& in_parent = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        body();
        _exit(0);
    }
    ::close(pipe_fds[1]);
    if (in_parent) in_parent();
    std::string err;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult result;
    result.err = err;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace qvtest::tls
