// A game client for the tests under Wine: writes "played.txt" with "played" and the
// arguments it got into its working folder, so a test sees that it ran, where, and that it
// was started without arguments.
#include <cstdio>

int main(int argc, char**) {
  std::FILE* out = std::fopen("played.txt", "wb");
  if (!out) return 1;
  std::fprintf(out, "played args=%d\n", argc - 1);
  return std::fclose(out) == 0 ? 0 : 1;
}
