#pragma once
// settings.bin: a JSON object, each byte XOR-ed with byte (i mod key length) of the
// deployment key, written as hexadecimal text. The launcher only decodes; the publishing
// tool encodes with the same functions.

#include <optional>
#include <string>
#include <string_view>

#include "config/launcher_config.h"

namespace hv {

// XOR of every byte with the key, cycling through it. An empty key changes nothing.
std::string XorWithKey(std::string_view data, std::string_view key);

// The first whitespace-delimited token of a settings.bin text ("" when there is none).
std::string FirstToken(std::string_view text);

// Payload token -> plain JSON text. nullopt when the payload is not hexadecimal.
std::optional<std::string> DecodeSettingsPayload(std::string_view token, std::string_view key);
// Plain JSON text -> payload token (lower-case hex).
std::string EncodeSettingsPayload(std::string_view plain, std::string_view key);

// Parses the plain text into the deployment values. nullopt (with a reason in `error` when
// given) when the text is not one JSON object, or "patch_url", "remote_debug_enabled" or
// "remote_debug_log_url" has another type. Non-string mirrors and social links are
// skipped; optional members of another type count as absent.
std::optional<DeploymentSettings> ParseDeploymentSettings(std::string_view plain,
                                                          std::string* error = nullptr);

}  // namespace hv
