#include <cstdio>

int main() {
  std::fputs("bidvault: not built yet\n", stderr);
  return 1;
}
