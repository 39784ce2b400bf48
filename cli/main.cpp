#include <cstdio>

int main() {
  std::fputs("usage: korvane-swe < task.json\n", stderr);
  return 1;
}
