#pragma once
// Pieces shared by the halvorn-publish commands: argument parsing, error exits, whole-file
// reads and the launcher package signature.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"

namespace hv::publish {

inline constexpr const char* kProgram = "halvorn-publish";

// Prints "halvorn-publish: <message>" on stderr; returns the bad-input exit code.
int BadInput(const std::string& message);

void WriteStdout(const std::string& text);

struct OptionSpec {
  std::string name;      // "--version"
  bool takesValue = true;
  bool required = true;
  bool repeatable = false;  // may be given more than once; all values in ParsedArgs::lists
};

struct ParsedArgs {
  std::map<std::string, std::string> values;  // options with a value (the last one)
  std::map<std::string, std::vector<std::string>> lists;  // every value of each option, in order
  std::set<std::string> flags;                // options without one that were given
  std::vector<std::string> positionals;

  bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
  std::string Value(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  std::vector<std::string> Values(const std::string& name) const {
    auto it = lists.find(name);
    return it == lists.end() ? std::vector<std::string>{} : it->second;
  }
};

// "--name value" options (each at most once unless repeatable, value not empty), "--flag" options and exactly
// `positionals` further arguments, in any order. nullopt after a usage error was printed
// (its exit code in `rc`). `positionalNames` names the positionals in the error text.
std::optional<ParsedArgs> ParseArgs(const hv::tool::Args& args, const std::vector<OptionSpec>& specs,
                                    const std::vector<std::string>& positionalNames, const std::string& command,
                                    int& rc);

std::optional<std::string> ReadWholeFile(const std::string& path);

// The signed version file for a launcher package: "version" (dot-separated numbers),
// "launcher_url", "size" and "sha256" (hex) of the package, and "signature" (base64 Ed25519
// over the package's PackageStatement), signed with the PEM private key in `keyPath`.
// nullopt with a reason in `why`.
std::optional<nlohmann::json> SignLauncherPackage(const std::string& keyPath, const std::string& package,
                                                  const std::string& version, const std::string& url,
                                                  std::string& why);

// The base64 Ed25519 signature over `message` with the PEM private key in `keyPath`.
// nullopt with a reason in `why`.
std::optional<std::string> SignWithKeyFile(const std::string& keyPath, const std::string& message, std::string& why);

// A package every launcher's swapkin would install: a regular file that passes the
// launcher's own extraction checks (read through, nothing written) and holds at least one
// entry. False with a reason in `why`.
bool CheckLauncherPackage(const std::string& path, std::string& why);

}  // namespace hv::publish
