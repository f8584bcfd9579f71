#pragma once
// `--limit-rate RATE` (or `--limit-rate=RATE`) before or after the command: the download
// budget of this one run of halvorn-cli, over config.json's "download_limit_kib" (0: none).

#include <optional>
#include <string>
#include <vector>

namespace hv::cli {

// Takes the option out of `args` (the arguments after the program name; nothing after a
// "--" is looked at) and sets the process's download budget. Returns the exit code of a
// usage error, or nullopt.
std::optional<int> TakeLimitRateOption(std::vector<std::string>& args);

}  // namespace hv::cli
