// halvorn-publish: patch tree builder and deployment tool.
#include <cstdio>
int main() {
  std::fprintf(stderr, "halvorn-publish: no commands yet\n");
  return 64;
}
