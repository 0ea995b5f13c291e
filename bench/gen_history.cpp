// gen_history N FILE: writes a realistic history of N entries to FILE.
// gen_history NM FILE (N followed by M): one of at least N megabytes
// (10^6 bytes).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "history_gen.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_history N|NM FILE\n");
    return 2;
  }
  char* end = nullptr;
  const size_t n = std::strtoull(argv[1], &end, 10);
  const bool megabytes = end != nullptr && *end == 'M' && end[1] == '\0';
  if (end == argv[1] || (*end != '\0' && !megabytes)) {
    std::fprintf(stderr, "gen_history: not a count or size: %s\n", argv[1]);
    return 2;
  }
  const std::string text =
      megabytes ? vup::bench::GenerateHistory(0, 42, n * 1000000) : vup::bench::GenerateHistory(n);
  FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
