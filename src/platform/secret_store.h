#pragma once
// The user's secret store: credentials addressed by a service name and an account
// name, one text per entry, stored and returned byte for byte.
//
// `SecretStore` is the seam: production code uses `KernelKeyring` (the Linux
// kernel key-retention service, through libkeyutils); tests inject their own
// store. Reads hide every failure (none means "no credential, use the next
// source"); writes report the store's own error text and are never retried.
//
// The implementations keep no state of their own beyond their service name and
// may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::platform {

// The service name every credential of the program is stored under.
inline constexpr std::string_view kSecretService = "Quorvane";

// The outcome of a write: success, or the store's own error message.
class SecretWriteResult {
public:
    static SecretWriteResult success() { return SecretWriteResult{}; }
    static SecretWriteResult failure(std::string message) {
        SecretWriteResult r;
        r.error_ = std::move(message);
        return r;
    }
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The store's message; empty on success.
    const std::string& error() const {
        static const std::string none;
        return error_ ? *error_ : none;
    }

private:
    std::optional<std::string> error_;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The text stored for (service, account); none when there is no entry, the
    // store cannot be used for any reason, or the stored bytes are not valid UTF-8.
    virtual std::optional<std::string> get(std::string_view service, std::string_view account) const = 0;

    // Stores `value` under the service "Quorvane" and the account `key`, replacing
    // an earlier value. On failure returns the store's message and changes nothing.
    virtual SecretWriteResult set(std::string_view key, std::string_view value) = 0;
};

// The kernel key-retention service. Entries are "user" keys in the calling user's
// user keyring (shared by all sessions of that user, kept while the kernel keeps
// the keyring); each is described by the service and account names, and its
// permissions let the owning user view, read, search and update it also when the
// keyring is reached without possession. The kernel refuses empty values and
// values over 32 767 bytes; its error text is returned then.
class KernelKeyring final : public SecretStore {
public:
    // `write_service` is the service that set() writes under: the program's name
    // in production, a private name in tests.
    explicit KernelKeyring(std::string write_service = std::string(kSecretService));

    std::optional<std::string> get(std::string_view service, std::string_view account) const override;
    SecretWriteResult set(std::string_view key, std::string_view value) override;

    // The key description used for (service, account): unambiguous for any pair.
    static std::string description(std::string_view service, std::string_view account);

private:
    std::string write_service_;
};

// The program's own store (a KernelKeyring for the service "Quorvane").
SecretStore& system_secret_store();

// Shorthands over system_secret_store(), named as the callers know them.
std::optional<std::string> secret_get(std::string_view service, std::string_view account);
SecretWriteResult secret_set(std::string_view key, std::string_view value);

}  // namespace quorvane::platform
