// swapkin's entry: see helper/swapkin.h.
#include <string>
#include <vector>

#include "helper/swapkin.h"

// Hands the arguments after the program name to RunSwapkin and returns its result.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return hv::helper::RunSwapkin(args);
}
