#pragma once
// A small classic client published straight into a test nginx's tree, the way halvorn-publish
// lays it out: plain files, or raw-DEFLATE ".gz" forms for compressed ones, and the manifest.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/nginx_server.h"
#include "integration/update_fixture.h"

namespace hv::test {

// Returns the bytes one whole install of this version transfers.
inline std::int64_t PublishClassic(const Nginx& nginx, const std::string& version, const std::vector<ClientFile>& files) {
  nlohmann::json list = nlohmann::json::array();
  std::int64_t transfer = 0;
  for (const auto& f : files) {
    nlohmann::json e{{"path", f.path}, {"size", f.content.size()}, {"sha256", Sha256Hex(f.content)}};
    if (f.compressed) {
      const std::string form = RawDeflate(f.content);
      e["compressed_size"] = form.size();
      e["compressed_sha256"] = Sha256Hex(form);
      nginx.Put("classic/files/" + f.path + ".gz", form);
      transfer += static_cast<std::int64_t>(form.size());
    } else {
      nginx.Put("classic/files/" + f.path, f.content);
      transfer += static_cast<std::int64_t>(f.content.size());
    }
    list.push_back(e);
  }
  nginx.Put("classic/manifest.json",
            nlohmann::json{{"manifest_version", version}, {"run_path", "bin/game.sh"}, {"files", list}}.dump());
  return transfer;
}

}  // namespace hv::test
