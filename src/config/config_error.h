#pragma once
// The failure of reading the configuration: one value per failure, with the Polish
// display text shown to the user (`fmt_config_error`). Every variant ends the
// start with exit status 2; CreatedDefault is reported by the caller with its own
// line ("Utworzono plik konfiguracji ...") instead of a display text.

#include <filesystem>
#include <string>

#include <boost/assert/source_location.hpp>

namespace quorvane::config {

class ConfigError {
public:
    enum class Kind {
        CreatedDefault,  // path: config.ini was missing and the template was written there
        WriteDefault,    // path, message: config.ini was missing and the template could not be written
        Read,            // path, message: open/read/UTF-8/syntax failure of config.ini
        MissingSection,  // name: a required section is missing
        MissingValue,    // name: a required value (or a sentence naming it) is empty
        InvalidValue,    // name (the key), message: a value has the wrong form
    };

    // An empty Read error: only so that result<T, ConfigError>::error() compiles.
    ConfigError() = default;

    static ConfigError created_default(std::filesystem::path path);
    static ConfigError write_default(std::filesystem::path path, std::string message);
    static ConfigError read(std::filesystem::path path, std::string message);
    static ConfigError missing_section(std::string name);
    static ConfigError missing_value(std::string name);
    static ConfigError invalid_value(std::string key, std::string message);

    Kind kind() const { return kind_; }
    // CreatedDefault, WriteDefault and Read: the configuration file.
    const std::filesystem::path& path() const { return path_; }
    // MissingSection, MissingValue: the name or sentence; InvalidValue: the key.
    const std::string& name() const { return name_; }
    // WriteDefault, Read, InvalidValue: the message.
    const std::string& message() const { return message_; }

    friend bool operator==(const ConfigError&, const ConfigError&) = default;

private:
    ConfigError(Kind kind, std::filesystem::path path, std::string name, std::string message)
        : kind_(kind), path_(std::move(path)), name_(std::move(name)), message_(std::move(message)) {}

    Kind kind_ = Kind::Read;
    std::filesystem::path path_;
    std::string name_;
    std::string message_;
};

// The display text:
//   Read            "Błąd odczytu pliku konfiguracji {path}: {message}"
//   MissingSection  "Brak sekcji [{name}] w pliku konfiguracji"
//   MissingValue    "Brak wymaganej wartości: {name}"
//   InvalidValue    "Niepoprawna wartość {key}: {message}"
//   WriteDefault    "Nie udało się utworzyć pliku konfiguracji {path}: {message}"
//   CreatedDefault  "Utworzono plik konfiguracji {path}" (normally not displayed)
// A path's bytes that are not valid UTF-8 are shown as U+FFFD.
std::string fmt_config_error(const ConfigError& error);

// Lets boost::system::result<T, ConfigError>::value() throw on a failure (a
// programming error: callers check the result first).
[[noreturn]] void throw_exception_from_error(const ConfigError& error, const boost::source_location& loc);

// A path as display text: its bytes, each invalid UTF-8 sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace quorvane::config
