#pragma once
// An in-memory secret store for tests: entries by (service, account), an optional
// refusal for every write, and a switch that makes every read fail.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.h"

namespace qvtest {

class FakeSecretStore final : public quorvane::platform::SecretStore {
public:
    std::optional<std::string> get(std::string_view service, std::string_view account) const override {
        if (unusable) return std::nullopt;
        auto it = entries.find({std::string(service), std::string(account)});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }

    quorvane::platform::SecretWriteResult set(std::string_view key, std::string_view value) override {
        if (refuse_writes) return quorvane::platform::SecretWriteResult::failure(*refuse_writes);
        entries[{std::string(quorvane::platform::kSecretService), std::string(key)}] = std::string(value);
        return quorvane::platform::SecretWriteResult::success();
    }

    // Stores under the program's service.
    void put(const std::string& account, const std::string& value) {
        entries[{std::string(quorvane::platform::kSecretService), account}] = value;
    }

    std::map<std::pair<std::string, std::string>, std::string> entries;
    std::optional<std::string> refuse_writes;
    bool unusable = false;
};

}  // namespace qvtest
