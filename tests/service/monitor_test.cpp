// The monitor against a scripted clipboard backend and a real history file.
#include "service/monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "capture.hpp"
#include "support/support.hpp"

namespace vup::service {
namespace {

using testing::CaptureOutput;
using testing::TempDir;

// A backend whose watch hands over `texts` one by one and then either closes
// its stream or waits for the cancellation.
class ScriptedClipboard : public clipboard::Clipboard {
 public:
  ScriptedClipboard(std::vector<std::string> texts, bool closeAtEnd)
      : texts_(std::move(texts)), closeAtEnd_(closeAtEnd) {}
  ~ScriptedClipboard() override = default;

  Result<std::string> Read() override { return std::string(); }
  Status Write(const std::string&) override { return {}; }
  std::shared_ptr<clipboard::TextStream> Watch(const platform::Context& ctx) override {
    auto stream = std::make_shared<clipboard::TextStream>();
    task_ = std::jthread([this, stream, ctx] {
      for (const auto& t : texts_) {
        if (!stream->Send(t, ctx)) break;
      }
      if (!closeAtEnd_) ctx.Wait();
      stream->Close();
    });
    return stream;
  }

 private:
  std::vector<std::string> texts_;
  bool closeAtEnd_;
  std::jthread task_;
};

struct Store {
  TempDir dir;
  std::string path = dir / "history.db";
  std::unique_ptr<database::Database> db = load();
  std::unique_ptr<database::Database> load() const {
    auto d = database::Database::Load(path);
    if (!d) throw std::runtime_error(d.error().Text());
    return std::move(*d);
  }
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const auto& e : load()->List(0)) out.push_back(e->Value);
    return out;
  }
};

Monitor monitorOver(const config::Config& cfg, database::Database& db, std::vector<std::string> texts = {},
                    bool closeAtEnd = true) {
  return Monitor(cfg, db, std::make_unique<ScriptedClipboard>(std::move(texts), closeAtEnd));
}

TEST(ReplaceNewlines, LineFeedBecomesSpaceCarriageReturnGoesEverythingElseStays) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a\nb", "a b"},
      {"a\r\nb", "a b"},
      {"a\rb", "ab"},
      {"\n\n", "  "},
      {"tab\there", "tab\there"},
      {std::string("nul\0\x1b[1m", 8), std::string("nul\0\x1b[1m", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceNewlines(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(HandleChange, StoresWhatIsNewAndDropsTheRestSilently) {
  const struct {
    const char* name;
    int64_t maxEntrySize;
    std::vector<std::string> texts;
    std::vector<std::string> stored;  // newest first
  } cases[] = {
      {"empty text", 0, {""}, {}},
      {"first text on an empty store", 0, {"hello"}, {"hello"}},
      {"repeat", 0, {"a", "a"}, {"a"}},
      {"only the newest entry counts", 0, {"A", "B", "A"}, {"A", "B", "A"}},
      {"at the size limit", 10, {"0123456789"}, {"0123456789"}},
      {"over the size limit", 10, {"0123456789x"}, {}},
      {"no limit", 0, {std::string(100000, 'x')}, {std::string(100000, 'x')}},
      {"negative limit means none", -1, {std::string(300, 'y')}, {std::string(300, 'y')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    config::Config cfg;
    cfg.MaxEntrySize = c.maxEntrySize;
    Monitor m = monitorOver(cfg, *s.db);
    CaptureOutput cap;
    for (const auto& t : c.texts) ASSERT_TRUE(m.handleChange(t));
    cap.restore();
    EXPECT_EQ(s.values(), c.stored);
    // One "Added" line per stored entry, and nothing else.
    size_t lines = 0;
    for (char ch : cap.Out()) lines += ch == '\n';
    EXPECT_EQ(lines, c.stored.size()) << cap.Out();
    EXPECT_EQ(cap.Err(), "");
  }
}

TEST(HandleChange, AnnouncesTheEntryWithItsIdAndAOneLinePreview) {
  const std::string fifty(50, 'a');
  // 49 letters, then a two-byte character across the 50-byte cut.
  const std::string straddle = std::string(49, 'b') + "\xc3\xa9" + std::string(9, 'c');
  const struct {
    std::string text, preview;
  } cases[] = {
      {"hello world", "hello world"},
      {fifty, fifty},
      {fifty + "z", fifty + "..."},
      {"one\r\ntwo\nthree\rfour\tfive", "one two threefour\tfive"},
      {straddle, std::string(49, 'b') + "\xc3..."},
      {std::string(48, 'd') + "\r\n" + "tail", std::string(48, 'd') + " ..."},
  };
  for (const auto& c : cases) {
    Store s;
    config::Config cfg;
    Monitor m = monitorOver(cfg, *s.db);
    CaptureOutput cap;
    ASSERT_TRUE(m.handleChange(c.text));
    cap.restore();
    auto newest = s.load()->MostRecent();
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->Value, c.text);
    EXPECT_EQ(cap.Out(), "Added [" + newest->ID + "]: " + c.preview + "\n");
  }
}

// Other processes change the history file under a running monitor: the
// duplicate test and the rewrite work on the file as it is now.
TEST(HandleChange, SeesChangesThatOtherProcessesMadeToTheFile) {
  Store s;
  config::Config cfg;
  Monitor m = monitorOver(cfg, *s.db);
  CaptureOutput cap;
  ASSERT_TRUE(m.handleChange("kept"));
  ASSERT_TRUE(m.handleChange("deleted later"));

  // Another store (a second monitor) records the next copy first ...
  auto other = s.load();
  ASSERT_TRUE(other->Add("copied once"));
  ASSERT_TRUE(m.handleChange("copied once"));
  EXPECT_EQ(s.values(), (std::vector<std::string>{"copied once", "deleted later", "kept"}));

  // ... and `vup -d` removes an entry: it must not come back.
  auto deleter = s.load();
  auto victim = deleter->List(0);
  ASSERT_EQ(victim.size(), 3u);
  ASSERT_TRUE(deleter->Delete(victim[1]->ID));
  ASSERT_TRUE(m.handleChange("new after delete"));
  EXPECT_EQ(s.values(), (std::vector<std::string>{"new after delete", "copied once", "kept"}));
}

TEST(HandleChange, ReturnsTheStoreErrorAndPrintsNothing) {
  Store s;
  config::Config cfg;
  Monitor m = monitorOver(cfg, *s.db);
  // A directory where the history file should be: no write can succeed.
  ASSERT_EQ(::mkdir(s.path.c_str(), 0755), 0);
  CaptureOutput cap;
  auto st = m.handleChange("text");
  cap.restore();
  EXPECT_FALSE(st);
  EXPECT_EQ(cap.Out(), "");
}

TEST(NewMonitor, WrapsTheBackendErrorAndKeepsItAsCause) {
  Store s;
  config::Config cfg;
  const Error backend("exec: \"wl-paste\": executable file not found in $PATH");
  auto m = NewMonitor(cfg, *s.db, [&]() -> Result<std::unique_ptr<clipboard::Clipboard>> { return Fail(backend); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "failed to initialize clipboard: " + backend.Text());
  EXPECT_TRUE(m.error().Is(backend));

  auto ok = NewMonitor(cfg, *s.db, [] { return Result<std::unique_ptr<clipboard::Clipboard>>(
                                            std::make_unique<ScriptedClipboard>(std::vector<std::string>{}, true)); });
  EXPECT_TRUE(ok);
}

TEST(Run, StoresEveryChangeAndEndsQuietlyWhenTheStreamCloses) {
  Store s;
  config::Config cfg;
  Monitor m = monitorOver(cfg, *s.db, {"first", "", "first", "second"});
  CaptureOutput cap;
  ASSERT_TRUE(m.Run());
  cap.restore();
  auto entries = s.load()->List(0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(cap.Out(), "Clipboard monitor started. Press Ctrl+C to stop.\n"
                       "Added [" + entries[1]->ID + "]: first\n"
                       "Added [" + entries[0]->ID + "]: second\n");
  EXPECT_EQ(cap.Err(), "");
}

TEST(Run, ReportsAFailedStoreAndKeepsWatching) {
  Store s;
  config::Config cfg;
  ASSERT_EQ(::mkdir(s.path.c_str(), 0755), 0);
  Monitor m = monitorOver(cfg, *s.db, {"one", "two"});
  CaptureOutput cap;
  ASSERT_TRUE(m.Run());
  cap.restore();
  EXPECT_EQ(cap.Out(), "Clipboard monitor started. Press Ctrl+C to stop.\n");
  const std::string err = cap.Err();
  const std::string prefix = "Error handling clipboard change: ";
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  // One line for each of the two texts: the first failure did not stop it.
  EXPECT_NE(err.find("\n" + prefix), std::string::npos) << err;
}

TEST(Run, FirstSigintOrSigtermShutsDownAndLaterOnesAreSwallowed) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Store s;
    config::Config cfg;
    Monitor m = monitorOver(cfg, *s.db, {"before"}, /*closeAtEnd=*/false);
    CaptureOutput cap;
    auto run = std::async(std::launch::async, [&] { return m.Run(); });
    ASSERT_TRUE(cap.WaitOut("]: before\n"));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // A second signal after the shutdown must not end this process.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    cap.restore();
    const std::string out = cap.Out();
    EXPECT_TRUE(out.ends_with("]: before\n\nShutting down...\n")) << out;
    EXPECT_NE(out.find("Clipboard monitor started. Press Ctrl+C to stop.\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vup::service
