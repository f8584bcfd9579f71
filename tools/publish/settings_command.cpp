// `halvorn-publish settings encode|decode [--key K]`: turns a deployment's settings JSON
// into settings.bin and back, stdin to stdout. Encoding refuses a document the launcher
// would reject, so a bad settings.bin is caught here and not on the players' machines.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "config/settings_file.h"
#include "halvorn/build_config.h"

namespace {

constexpr const char* kProgram = "halvorn-publish";

int BadInput(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return hv::tool::kExitBadInput;
}

std::string ReadStdin() {
  std::cin >> std::noskipws;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int Encode(const std::string& key) {
  std::string input = ReadStdin();
  std::string why;
  if (!hv::ParseDeploymentSettings(input, &why)) return BadInput("settings encode: " + why);
  // Compact form: the launcher reads any JSON, and a smaller file is quicker to scan.
  WriteStdout(hv::EncodeSettingsPayload(nlohmann::json::parse(input).dump(), key) + "\n");
  return hv::tool::kExitOk;
}

int Decode(const std::string& key) {
  std::string input = ReadStdin();
  std::optional<std::string> plain = hv::DecodeSettingsPayload(hv::FirstToken(input), key);
  if (!plain) return BadInput("settings decode: the input is not hexadecimal text");
  std::string why;
  if (!hv::ParseDeploymentSettings(*plain, &why)) {
    return BadInput("settings decode: the decoded text is unusable (" + why + "; wrong key?)");
  }
  nlohmann::json doc = nlohmann::json::parse(*plain);
  WriteStdout(doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return hv::tool::kExitOk;
}

int RunSettings(const hv::tool::Args& args) {
  std::string action;
  std::string key = hv::kBuildSettingsKey;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key") {
      if (i + 1 >= args.size()) return hv::tool::UsageError(kProgram, "--key needs a value");
      key = args[++i];
    } else if (action.empty()) {
      action = args[i];
    } else {
      return hv::tool::UsageError(kProgram, "unexpected argument '" + args[i] + "'");
    }
  }
  if (key.size() != 16) return hv::tool::UsageError(kProgram, "the settings key must be 16 characters");
  if (action == "encode") return Encode(key);
  if (action == "decode") return Decode(key);
  return hv::tool::UsageError(kProgram, action.empty() ? "settings needs encode or decode"
                                                       : "unknown settings action '" + action + "'");
}

hv::tool::CommandRegistration registration{
    {"settings", "encode|decode [--key K]",
     "settings JSON on stdin -> settings.bin on stdout (encode), or back (decode); default key: the build's",
     RunSettings}};

}  // namespace
