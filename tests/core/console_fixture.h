#pragma once
// Test doubles of the console commands: an in-memory secret store and console
// streams backed by temporary files.

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bin/core/prompt.h"
#include "platform/secret_store.h"

namespace coretest {

using Entries = std::map<std::string, std::string>;

// Entries of the service "Quorvane" in memory; writes of the keys in `failing`
// are refused.
class MemoryStore final : public quorvane::platform::SecretStore {
public:
    Entries entries;
    std::set<std::string> failing;
    std::vector<std::string> attempts;  // every key set() was called with, in order

    std::optional<std::string> get(std::string_view service, std::string_view account) const override {
        if (service != quorvane::platform::kSecretService) return std::nullopt;
        const auto it = entries.find(std::string(account));
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    quorvane::platform::SecretWriteResult set(std::string_view key, std::string_view value) override {
        attempts.emplace_back(key);
        if (failing.count(std::string(key)))
            return quorvane::platform::SecretWriteResult::failure("Key has been rejected");
        entries[std::string(key)] = std::string(value);
        return quorvane::platform::SecretWriteResult::success();
    }
};

inline std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
}

// Console streams backed by temporary files: `input` is what the user types.
class FakeConsole {
public:
    explicit FakeConsole(const std::string& input)
        : in_(std::tmpfile()), out_(std::tmpfile()), err_(std::tmpfile()) {
        std::fwrite(input.data(), 1, input.size(), in_);
        std::rewind(in_);
    }
    ~FakeConsole() {
        for (std::FILE* f : {in_, out_, err_}) std::fclose(f);
    }
    FakeConsole(const FakeConsole&) = delete;
    FakeConsole& operator=(const FakeConsole&) = delete;
    quorvane::core::ConsoleIo io() const { return quorvane::core::ConsoleIo{in_, out_, err_}; }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

private:
    std::FILE* in_;
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace coretest
