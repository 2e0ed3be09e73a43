/*
 * Checks the text fmt_config_error shows for each ConfigError kind: read, missing section, missing
 * value, invalid value and failed default write. Each text is a fixed Polish prefix joined to the
 * given path, name or detail.
 */
#include "config/config_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quorvane::config::ConfigError;
using quorvane::config::fmt_config_error;

TEST(ConfigError, DisplayTexts) {
    struct Case {
        ConfigError error;
        std::string text;
    };
    // In the second read case the path holds two bytes that are not UTF-8, and the expected text
    // shows each one as U+FFFD, so such a path is still shown rather than failing. Section names
    // are put in brackets exactly as given, even a compound name with spaces.
    const std::vector<Case> cases = {
        {ConfigError::read("/etc/q/config.ini", "2:1 missing key"),
         "Błąd odczytu pliku konfiguracji /etc/q/config.ini: 2:1 missing key"},
        {ConfigError::read("/tmp/\xff\xfe.ini", "x"), "Błąd odczytu pliku konfiguracji /tmp/\uFFFD\uFFFD.ini: x"},
        {ConfigError::missing_section("application"), "Brak sekcji [application] w pliku konfiguracji"},
        {ConfigError::missing_section("tipply lub streamelements"),
         "Brak sekcji [tipply lub streamelements] w pliku konfiguracji"},
        {ConfigError::missing_value("channel_id"), "Brak wymaganej wartości: channel_id"},
        {ConfigError::missing_value("W sekcji [anna_user] brakuje tipply_receiver_id lub se_jwt_token"),
         "Brak wymaganej wartości: W sekcji [anna_user] brakuje tipply_receiver_id lub se_jwt_token"},
        {ConfigError::invalid_value("receiver_id", "Musi być poprawnym UUID"),
         "Niepoprawna wartość receiver_id: Musi być poprawnym UUID"},
        {ConfigError::invalid_value("bool", "Wartość 'maybe' nie jest poprawnym bool (użyj on/off)"),
         "Niepoprawna wartość bool: Wartość 'maybe' nie jest poprawnym bool (użyj on/off)"},
        {ConfigError::write_default("/nope/config.ini", "Permission denied"),
         "Nie udało się utworzyć pliku konfiguracji /nope/config.ini: Permission denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_config_error(c.error), c.text);
}

}  // namespace
