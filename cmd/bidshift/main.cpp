#include <cstdio>

int main() {
  std::fputs("bidshift: not built yet\n", stderr);
  return 1;
}
