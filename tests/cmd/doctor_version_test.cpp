// Reading wl-clipboard's version, which decides whether vup is told of
// copies a password manager marks as secret (2.2 and later).
#include <gtest/gtest.h>

#include "cmd/doctor.hpp"

namespace vup::cmd {
namespace {

TEST(WlClipboardVersion, ReadFromTheFirstLineOfVersionOutput) {
  using V = std::optional<std::array<int, 3>>;
  struct Case {
    std::string out;
    V want;
  } cases[] = {
      {"wl-clipboard 2.2.1\nCopyright (C) 2019 Sergey Bugaev\n", V({2, 2, 1})},
      {"wl-clipboard 2.1.0\n", V({2, 1, 0})},
      {"wl-clipboard 2.2\n", V({2, 2, 0})},
      {"wl-clipboard 10.12.3-rc1", V({10, 12, 3})},
      {"wl-clipboard 2\n", std::nullopt},
      {"wl-clipboard v2.2\n", std::nullopt},
      {"", std::nullopt},
      {"xclip version 0.13\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWlClipboardVersion(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace vup::cmd
