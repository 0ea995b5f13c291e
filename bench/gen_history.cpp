// gen_history N FILE: writes a realistic history of N entries to FILE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "history_gen.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_history N FILE\n");
    return 2;
  }
  const std::string text = vup::bench::GenerateHistory(std::strtoull(argv[1], nullptr, 10));
  FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
