/*
 * Builds each `ConfigError` kind through its named constructor, filling only the fields that
 * kind's display text reads and leaving the rest empty. It also turns an error into its Polish
 * display text. `throw_exception_from_error` reuses that text, so `value()` on a failed result
 * throws a runtime_error carrying the words the user would see.
 */
#include "config/config_error.h"

#include <stdexcept>

#include <fmt/format.h>

#include "util/text.h"

namespace quorvane::config {

ConfigError ConfigError::created_default(std::filesystem::path path) {
    return ConfigError(Kind::CreatedDefault, std::move(path), {}, {});
}

ConfigError ConfigError::write_default(std::filesystem::path path, std::string message) {
    return ConfigError(Kind::WriteDefault, std::move(path), {}, std::move(message));
}

ConfigError ConfigError::read(std::filesystem::path path, std::string message) {
    return ConfigError(Kind::Read, std::move(path), {}, std::move(message));
}

ConfigError ConfigError::missing_section(std::string name) {
    return ConfigError(Kind::MissingSection, {}, std::move(name), {});
}

ConfigError ConfigError::missing_value(std::string name) {
    return ConfigError(Kind::MissingValue, {}, std::move(name), {});
}

ConfigError ConfigError::invalid_value(std::string key, std::string message) {
    return ConfigError(Kind::InvalidValue, {}, std::move(key), std::move(message));
}

// Works on the path's native string, so bytes that are not valid UTF-8 come out as U+FFFD instead
// of failing the conversion.
std::string display_path(const std::filesystem::path& path) { return util::to_utf8_lossy(path.native()); }

std::string fmt_config_error(const ConfigError& error) {
    switch (error.kind()) {
        case ConfigError::Kind::CreatedDefault:
            return fmt::format("Utworzono plik konfiguracji {}", display_path(error.path()));
        case ConfigError::Kind::WriteDefault:
            return fmt::format("Nie udało się utworzyć pliku konfiguracji {}: {}", display_path(error.path()),
                               error.message());
        case ConfigError::Kind::Read:
            return fmt::format("Błąd odczytu pliku konfiguracji {}: {}", display_path(error.path()), error.message());
        case ConfigError::Kind::MissingSection:
            return fmt::format("Brak sekcji [{}] w pliku konfiguracji", error.name());
        case ConfigError::Kind::MissingValue:
            return fmt::format("Brak wymaganej wartości: {}", error.name());
        case ConfigError::Kind::InvalidValue:
            return fmt::format("Niepoprawna wartość {}: {}", error.name(), error.message());
    }
    // Reached only for a kind value outside the enumerators, which then gets an empty text.
    return {};
}

// The source location is dropped; the exception carries only the display text.
void throw_exception_from_error(const ConfigError& error, const boost::source_location&) {
    throw std::runtime_error(fmt_config_error(error));
}

}  // namespace quorvane::config
