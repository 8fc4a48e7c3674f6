// Skeleton entry: starts and exits cleanly.
#include <cstdio>

int main() {
  std::fprintf(stderr, "[diskwarden] nothing to do yet\n");
  return 0;
}
