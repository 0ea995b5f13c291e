// The monitor's side of a synced history: every text it records carries the
// identity it was given and is handed on once stored; a text it does not
// record (paused, too large, empty, a repeat) is never handed on.
#include <gtest/gtest.h>

#include "capture.hpp"
#include "service/monitor.hpp"
#include "support/support.hpp"

namespace vup::service {
namespace {

// Never watched: these tests call handleChange directly.
class Unwatched : public clipboard::Clipboard {
 public:
  Result<std::string> Read() override { return std::string(); }
  Status Write(const std::string&) override { return {}; }
  std::shared_ptr<clipboard::TextStream> Watch(const core::Context&) override {
    auto s = std::make_shared<clipboard::TextStream>();
    s->Close();
    return s;
  }
};

TEST(MonitorSyncHook, OnlyRecordedTextsAreHandedOnWithTheirIdentity) {
  const struct {
    const char* what;
    bool paused;
    int64_t maxEntrySize;
    std::vector<std::string> texts;
    std::vector<std::string> handedOn;
  } cases[] = {
      {"a new text", false, 0, {"one"}, {"one"}},
      {"a repeat of the newest", false, 0, {"one", "one"}, {"one"}},
      {"an empty text", false, 0, {""}, {}},
      {"over the size limit", false, 4, {"12345", "1234"}, {"1234"}},
      {"while paused", true, 0, {"secret"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto db = database::Database::Load(dir / "history.db");
    ASSERT_TRUE(db);
    config::Config cfg;
    cfg.MaxEntrySize = c.maxEntrySize;
    Monitor m(cfg, **db, std::make_unique<Unwatched>(), clipboard::DisplayServerX11);
    if (c.paused) {
      testing::WriteFile(dir / "vup.paused", "paused\n");
      m.SetPauseFile(dir / "vup.paused");
    }
    int drawn = 0;
    std::vector<database::Entry> handed;
    m.SetSync(
        [&] {
          ++drawn;
          return std::string(31, '0') + std::to_string(drawn % 10);
        },
        [&](const database::Entry& e) { handed.push_back(e); });
    testing::CaptureOutput cap;
    for (const auto& t : c.texts) ASSERT_TRUE(m.handleChange(t));
    cap.restore();
    ASSERT_EQ(handed.size(), c.handedOn.size());
    for (size_t i = 0; i < handed.size(); ++i) {
      EXPECT_EQ(handed[i].Value, c.handedOn[i]);
      ASSERT_EQ(handed[i].Sync.size(), 32u);
      // The history line carries the very identity handed on.
      const std::string file = testing::ReadFile(dir / "history.db");
      EXPECT_NE(file.find(",\"sync\":\"" + handed[i].Sync + "\"}"), std::string::npos) << file;
    }
  }
}

}  // namespace
}  // namespace vup::service
