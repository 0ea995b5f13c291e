// What `vup doctor` says of keepClipboard without a desktop: nothing while
// it is off, and that it is on. With a monitor on X11: keep_clipboard_test.
#include <gtest/gtest.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

bool has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

TEST(DoctorKeepClipboard, SaysNothingWhileOffAndHowItWorksWhileOn) {
  {
    Home home("", "{\"keepClipboard\": false}");
    auto r = home.vup({"doctor"});
    EXPECT_FALSE(has(r.out, "keepClipboard")) << r.out;
  }
  Home home("", "{\"keepClipboard\": true}");
  auto r = home.vup({"doctor"});
  EXPECT_TRUE(has(r.out, "\nkeepClipboard: on, with no display server to keep a clipboard on\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Restart it")) << r.out;
}

}  // namespace
}  // namespace vup::testing
