#include <cstdio>

int main() {
  std::fputs("bidhall: not built yet\n", stderr);
  return 1;
}
