#include "platform/secret_store.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <keyutils.h>

#include "util/text.h"

namespace quorvane::platform {
namespace {

constexpr const char* kKeyType = "user";

// What the owning user may do with an entry when the key is reached without
// possession (from another session, or a session keyring that does not link the
// user keyring): without these the key is found but cannot be read.
constexpr key_perm_t kEntryPermissions =
    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH;

std::string errno_text(int err) { return std::system_category().message(err); }

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

KernelKeyring::KernelKeyring(std::string write_service) : write_service_(std::move(write_service)) {}

std::string KernelKeyring::description(std::string_view service, std::string_view account) {
    // The service is escaped so that no other (service, account) pair can give
    // the same text; the account follows the first ':' unchanged.
    std::string desc;
    desc.reserve(service.size() + account.size() + 1);
    for (char c : service) {
        if (c == '%') {
            desc += "%25";
        } else if (c == ':') {
            desc += "%3A";
        } else {
            desc += c;
        }
    }
    desc += ':';
    desc.append(account);
    return desc;
}

std::optional<std::string> KernelKeyring::get(std::string_view service, std::string_view account) const {
    const std::string desc = description(service, account);
    const long id = keyctl_search(KEY_SPEC_USER_KEYRING, kKeyType, desc.c_str(), 0);
    if (id < 0) return std::nullopt;
    void* raw = nullptr;
    const int len = keyctl_read_alloc(static_cast<key_serial_t>(id), &raw);
    std::unique_ptr<void, FreeDeleter> buffer(raw);
    if (len < 0 || raw == nullptr) return std::nullopt;
    std::string value(static_cast<const char*>(raw), static_cast<std::size_t>(len));
    if (!util::is_valid_utf8(value)) return std::nullopt;
    return value;
}

SecretWriteResult KernelKeyring::set(std::string_view key, std::string_view value) {
    const std::string desc = description(write_service_, key);
    // The key is made in this thread's private keyring, where the thread possesses
    // it and may set its permissions, then moved into the user keyring; linking
    // there displaces an earlier entry of the same description.
    const key_serial_t id = add_key(kKeyType, desc.c_str(), value.data(), value.size(), KEY_SPEC_THREAD_KEYRING);
    if (id < 0) return SecretWriteResult::failure(errno_text(errno));
    SecretWriteResult result = SecretWriteResult::success();
    if (keyctl_setperm(id, kEntryPermissions) < 0 || keyctl_link(id, KEY_SPEC_USER_KEYRING) < 0) {
        result = SecretWriteResult::failure(errno_text(errno));
    }
    keyctl_unlink(id, KEY_SPEC_THREAD_KEYRING);
    return result;
}

SecretStore& system_secret_store() {
    static KernelKeyring store;
    return store;
}

std::optional<std::string> secret_get(std::string_view service, std::string_view account) {
    return system_secret_store().get(service, account);
}

SecretWriteResult secret_set(std::string_view key, std::string_view value) {
    return system_secret_store().set(key, value);
}

}  // namespace quorvane::platform
