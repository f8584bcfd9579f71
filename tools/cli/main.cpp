// halvorn-cli: the headless front end.
#include <cstdio>
int main() {
  std::fprintf(stderr, "halvorn-cli: no commands yet\n");
  return 64;
}
