// The desktop fixtures themselves: each server comes up on a display of its
// own and the other-side clients reach it.
#include <gtest/gtest.h>

#include "support/desktop.hpp"

namespace vup::testing {
namespace {

TEST(DesktopFixtures, XvfbServesXclipAndComesBackOnTheSameDisplay) {
  VUP_REQUIRE_XVFB(x);
  ASSERT_EQ(x.Display().front(), ':');
  x.Copy("first");
  EXPECT_EQ(x.Paste().out, "first");
  const std::string before = x.Display();
  x.Restart();
  EXPECT_EQ(x.Display(), before);
  EXPECT_NE(x.Paste().out, "first") << "a restarted server starts with an empty clipboard";
  x.Copy("second");
  EXPECT_EQ(x.Paste().out, "second");
}

TEST(DesktopFixtures, SwayServesWlClipboardToRoot) {
  VUP_REQUIRE_SWAY(w);
  EXPECT_FALSE(w.WaylandDisplay().empty());
  w.Copy("abc\n");
  EXPECT_EQ(w.Paste().out, "abc\n");
}

}  // namespace
}  // namespace vup::testing
