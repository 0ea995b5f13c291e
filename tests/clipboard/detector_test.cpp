// Backend selection and the error paths that need no display server (fake
// tools on PATH stand in where a real one cannot fail that way).
#include <gtest/gtest.h>

#include "clipboard/clipboard.hpp"
#include "clipboard/wayland.hpp"
#include "clipboard/x11_selection.hpp"
#include "support/desktop.hpp"
#include "support/support.hpp"

namespace vup::clipboard {
namespace {

using testing::ScopedEnv;
using Vars = std::map<std::string, std::string>;

TEST(Detect, ChoosesFromTheTwoVariablesWaylandFirst) {
  struct Case {
    const char* wayland;
    const char* display;
    DisplayServer want;
  } cases[] = {
      {"", "", DisplayServerUnknown},
      {"", ":1", DisplayServerX11},
      {"wayland-1", "", DisplayServerWayland},
      {"wayland-1", ":1", DisplayServerWayland},
  };
  for (auto& c : cases) {
    ScopedEnv env({{"WAYLAND_DISPLAY", c.wayland}, {"DISPLAY", c.display}});
    EXPECT_EQ(Detect(), c.want) << "WAYLAND_DISPLAY=" << c.wayland << " DISPLAY=" << c.display;
  }
  // Set to the empty string counts as absent.
  setenv("WAYLAND_DISPLAY", "", 1);
  ScopedEnv display(Vars{{"DISPLAY", ":1"}});
  EXPECT_EQ(Detect(), DisplayServerX11);
  unsetenv("WAYLAND_DISPLAY");
}

// A PATH holding only the given fake tools (shell scripts).
struct FakeTools {
  testing::TempDir dir;
  explicit FakeTools(std::map<std::string, std::string> scripts) {
    for (auto& [name, body] : scripts) testing::WriteFile(dir / name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string path() const { return dir.path() + ":/usr/bin:/bin"; }
};

TEST(New, WaylandWithMissingToolsNamesWlPasteFirst) {
  FakeTools none({});
  ScopedEnv env({{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":1"}, {"PATH", none.dir.path()}});
  auto c = New();
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Text(),
      "exec: \"wl-paste\": executable file not found in $PATH (install the Debian package wl-clipboard)");

  FakeTools pasteOnly(Vars{{"wl-paste", "exit 0"}});
  ScopedEnv env2(Vars{{"PATH", pasteOnly.dir.path()}});
  auto c2 = New();
  ASSERT_FALSE(c2) << "an X display must not be used as a fallback";
  EXPECT_EQ(
      c2.error().Text(),
      "exec: \"wl-copy\": executable file not found in $PATH (install the Debian package wl-clipboard)");
}

TEST(New, WithoutAnyDisplayGivesTheX11InitialisationError) {
  ScopedEnv env({{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}});
  auto c = New();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), x11::InitErrorText("clipboard unavailable"));
  EXPECT_EQ(c.error().Text().rfind("clipboard unavailable: Failed to initialize the X11 display", 0), 0u);
  auto again = New();  // the outcome is fixed for the process
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), c.error().Text());
}

TEST(WaylandClipboard, FailingToolsGiveTheRunsErrorOrAnEmptyRead) {
  FakeTools tools({{"wl-copy", "cat >/dev/null; exit 1"}, {"wl-paste", "echo partial; exit 3"}});
  ScopedEnv env({{"WAYLAND_DISPLAY", "wayland-1"}, {"PATH", tools.path()}});
  auto c = NewWayland();
  ASSERT_TRUE(c) << c.error().Text();
  auto w = (*c)->Write("text");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "exit status 1");
  auto r = (*c)->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "") << "a failing wl-paste reads as the empty clipboard";
}

TEST(WaylandClipboard, AHangingWlPasteIsKilledAndReadsEmpty) {
  FakeTools tools({{"wl-copy", "exit 0"}, {"wl-paste", "echo early; exec sleep 60"}});
  ScopedEnv env({{"WAYLAND_DISPLAY", "wayland-1"}, {"PATH", tools.path()}});
  auto c = NewWayland();
  ASSERT_TRUE(c);
  auto r = (*c)->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(WaylandClipboard, WatchClosesAtOnceWhenTheWatcherCannotRun) {
  FakeTools tools({{"wl-copy", "exit 0"}, {"wl-paste", "exit 0"}});
  ScopedEnv env({{"WAYLAND_DISPLAY", "wayland-1"}, {"PATH", tools.path()}});
  auto c = NewWayland();
  ASSERT_TRUE(c);
  ScopedEnv gone(Vars{{"PATH", "/nonexistent"}});
  core::Context ctx;
  auto s = (*c)->Watch(ctx);
  bool closed = false;
  auto v = s->ReceiveFor(std::chrono::seconds(10), &closed);
  EXPECT_FALSE(v);
  EXPECT_TRUE(closed);
}

// The watch's report of an emptied clipboard, for states wl-clipboard 2.2
// names (the wl-clipboard here may be older): a fake wl-paste prints the
// state lines of WL_STATES and offers "held text" on every change.
TEST(WaylandClipboard, ReportsAnEmptiedClipboardOnlyAfterATextHandedOver) {
  const struct {
    const char* states;
    bool reportEmptied;
    std::vector<std::string> want;  // the first values received
  } cases[] = {
      {"data nil", true, {"held text", ""}},
      // Cleared on purpose: the next value is the next text.
      {"data clear data", true, {"held text", "held text"}},
      // A secret's owner leaving says nothing, nor does an empty start.
      {"sensitive nil data", true, {"held text"}},
      {"nil data", true, {"held text"}},
      // Off: as before, an emptied clipboard is no value.
      {"data nil data", false, {"held text", "held text"}},
  };
  FakeTools tools({{"wl-copy", "exit 0"},
                   {"wl-paste",
                    "case \"$1\" in\n"
                    "  --watch) for s in $WL_STATES; do echo \"$s\"; done; exec sleep 600 ;;\n"
                    "  --list-types) echo text/plain ;;\n"
                    "  *) printf %s 'held text' ;;\n"
                    "esac"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states);
    ScopedEnv env({{"WAYLAND_DISPLAY", "wayland-1"}, {"PATH", tools.path()}, {"WL_STATES", c.states}});
    auto cb = NewWayland();
    ASSERT_TRUE(cb);
    WatchOptions options;
    options.reportEmptied = c.reportEmptied;
    (*cb)->SetWatchOptions(options);
    core::Context ctx;
    auto s = (*cb)->Watch(ctx);
    for (const std::string& want : c.want) {
      bool closed = false;
      auto v = s->ReceiveFor(std::chrono::seconds(10), &closed);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, want);
    }
    ctx.Cancel();
  }
}

}  // namespace
}  // namespace vup::clipboard
