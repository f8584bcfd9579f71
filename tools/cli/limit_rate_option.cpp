/*
 * Removes each `--limit-rate` option from the argument list and sets the process-wide download
 * budget from it, so the command that runs next sees neither the option nor its value.
 */
#include "limit_rate_option.h"

#include "../common/command_table.h"
#include "client_session.h"
#include "net/bandwidth_limit.h"

namespace hv::cli {

std::optional<int> TakeLimitRateOption(std::vector<std::string>& args) {
  static const std::string kOption = "--limit-rate";
  // The index moves only past arguments that stay. After an erase the next argument slides into
  // the same place: in `--limit-rate 512K play`, two entries go and index 0 then holds `play`.
  // When the option is repeated, the last rate wins.
  for (std::size_t i = 0; i < args.size() && args[i] != "--";) {
    std::string value;
    std::size_t taken = 1;
    if (args[i] == kOption) {
      if (i + 1 >= args.size()) return tool::UsageError(kProgram, kOption + " needs a rate such as 512K or 2M");
      value = args[i + 1];
      taken = 2;
    } else if (args[i].rfind(kOption + "=", 0) == 0) {
      value = args[i].substr(kOption.size() + 1);
    } else {
      ++i;
      continue;
    }
    const auto rate = ParseRate(value);
    if (!rate) {
      return tool::UsageError(kProgram, "bad rate '" + value + "' for " + kOption +
                                            " (bytes per second, K = 1024 and M = 1048576, e.g. 512K; 0 for no limit)");
    }
    BandwidthLimit::Process().SetOverride(*rate);
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + taken));
  }
  return std::nullopt;
}

}  // namespace hv::cli
