// What the fish widget inserts: every control character other than tab and
// line feed in fish's own notation, everything else as it is.
#include <gtest/gtest.h>

#include "cmd/root.hpp"

namespace vup::cmd {
namespace {

TEST(FishInsertable, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain 'quoted' $(x) \xc3\xa9\xe2\x82\xac", "plain 'quoted' $(x) \xc3\xa9\xe2\x82\xac"},
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"\x1b]2;title\x07 \x1b[7mrev", "\\e]2;title\\x07 \\e[7mrev"},
      {std::string("nul\0cr\rdel\x7f", 11), "nul\\x00cr\\x0ddel\\x7f"},
      {"c1 \xc2\x9b\xc2\x85 not c1 \xc2\xa0", "c1 \\u009b\\u0085 not c1 \xc2\xa0"},
      {"bad \x9b\xff utf-8", "bad \\x9b\\xff utf-8"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(FishInsertable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vup::cmd
