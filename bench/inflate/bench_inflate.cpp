// Inflates one raw-DEFLATE transfer form with the launcher's streaming inflate, the call
// the download phase makes for a ".gz" file.
//
//   halvorn-bench-inflate <transfer form> <target> <inflated size>

#include <cstdio>
#include <string>

#include "update/transfer/inflate.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: halvorn-bench-inflate <transfer form> <target> <inflated size>\n");
    return 2;
  }
  const hv::InflateResult result = hv::InflateToFile(argv[1], argv[2], std::stoull(argv[3]));
  if (result) return 0;
  std::fprintf(stderr, "inflate failed: %s\n", result.errorKey.c_str());
  return 1;
}
