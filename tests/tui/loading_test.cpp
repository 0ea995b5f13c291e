// The list drawn before its history is read: the frame claims no count, the
// reading runs once, on the first tick or key (never on the window's size),
// and the list it gives answers from then on with the size kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/support.hpp"
#include "tui/run.hpp"

namespace vup::tui {
namespace {

struct Case {
  const char* name;
  term::Msg first;  // what comes after the window's size
  int entries;
};

TEST(LoadingList, DrawsTheTitleAloneThenReadsOnceOnTheFirstTickOrKey) {
  const Case cases[] = {
      {"tick", term::TickMsg{}, 3},
      {"key", term::KeyMsg{"j"}, 3},
      {"tick, empty history", term::TickMsg{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string text;
    for (int i = 0; i < c.entries; ++i) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "{\"id\":\"b%03d\",\"value\":\"v%d\",\"datetime\":\"2024-03-07T09:%02d:00Z\"}\n", i, i,
                    50 - i);
      text += line;
    }
    testing::WriteFile(dir / "h.db", text, 0600);
    int reads = 0;
    LoadingList m;
    m.title = "Clipboard History";
    m.profile = term::ColorProfile::Ascii;
    m.load = [&] {
      ++reads;
      Listing l;
      auto db = database::Database::Load(dir / "h.db");
      EXPECT_TRUE(db);
      l.db = std::move(*db);
      l.entries = l.db->List(0);
      l.title = "Clipboard History (" + std::to_string(l.entries.size()) + " entries)";
      return l;
    };
    EXPECT_EQ(m.Init(), term::Cmd::Work);
    EXPECT_EQ(m.View(), "Clipboard History\n");
    auto [sized, cmd] = std::move(m).Update(term::WindowSizeMsg{30, 12});
    EXPECT_EQ(cmd, term::Cmd::Work);
    EXPECT_EQ(reads, 0) << "read on the window's size";
    EXPECT_EQ(sized.View(), "Clipboard History\n");
    auto [loaded, next] = std::move(sized).Update(c.first);
    EXPECT_EQ(reads, 1);
    if (c.entries == 0) {
      EXPECT_EQ(next, term::Cmd::Quit);
      EXPECT_TRUE(loaded.empty);
      EXPECT_EQ(loaded.View(), "");
      continue;
    }
    ASSERT_TRUE(loaded.list);
    EXPECT_EQ(loaded.list->width, 30);
    const std::string view = loaded.View();
    EXPECT_TRUE(view.starts_with("Clipboard History (3 entries)\n")) << view;
    // The key went to the list: the cursor moved to the second row.
    EXPECT_NE(view.find(std::string(c.name) == "key" ? "> b001" : "> b000"), std::string::npos) << view;
    auto [after, last] = std::move(loaded).Update(term::TickMsg{});
    (void)last;
    EXPECT_EQ(reads, 1) << "read again";
  }
}

}  // namespace
}  // namespace vup::tui
