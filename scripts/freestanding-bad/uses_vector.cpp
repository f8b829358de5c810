// Not part of the driver: the freestanding check must refuse this file, which
// pulls in hosted library code the firmware does not have.
#include <cstdio>
#include <vector>

int Count(int n) {
  std::vector<int> v(n, 1);
  std::printf("%zu\n", v.size());
  return static_cast<int>(v.size());
}
