// The monitor against a scripted clipboard backend and a real history file.
#include "service/monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "capture.hpp"
#include "service/pause.hpp"
#include "support/support.hpp"

namespace vup::service {
namespace {

using testing::CaptureOutput;
using testing::TempDir;

// A backend whose watches follow scripts: the n-th call of Watch hands over
// the texts of the n-th script and then closes its stream or waits for the
// cancellation. Watches beyond the scripts close at once, like a watcher
// that cannot start.
struct WatchScript {
  std::vector<std::string> texts;
  // When true, the stream closes after the last text; when false, it stays open until the context
  // is cancelled.
  bool closes = false;
};

// Each Watch call starts a thread that plays one script into the returned stream. The destructor
// joins these threads, so the context of a watch whose script does not close must be cancelled
// before the object goes away, or the join waits forever.
class ScriptedClipboard : public clipboard::Clipboard {
 public:
  explicit ScriptedClipboard(std::vector<WatchScript> scripts) : scripts_(std::move(scripts)) {}
  ~ScriptedClipboard() override {
    for (auto& t : tasks_) t.join();
  }

  Result<std::string> Read() override { return std::string(); }
  Status Write(const std::string&) override { return {}; }
  std::shared_ptr<clipboard::TextStream> Watch(const core::Context& ctx) override {
    auto stream = std::make_shared<clipboard::TextStream>();
    const size_t n = watches_++;
    // The fallback script has no texts and closes at once. A test therefore lists only the watches
    // it cares about, and further restarts fail quickly by themselves.
    WatchScript script = n < scripts_.size() ? scripts_[n] : WatchScript{{}, true};
    // Stream, context and script are captured by value because the thread goes on after Watch has
    // returned and its locals are gone.
    tasks_.emplace_back([stream, ctx, script] {
      for (const auto& t : script.texts) {
        // A refused text ends the sending but not the script: the thread still goes on to the
        // wait, if there is one, and closes the stream.
        if (!stream->Send(t, ctx)) break;
      }
      if (!script.closes) ctx.Wait();
      stream->Close();
    });
    return stream;
  }

 private:
  std::vector<WatchScript> scripts_;
  size_t watches_ = 0;
  std::vector<std::thread> tasks_;
};

// The order of the members matters: path is built from dir, and db is loaded from path.
// Destruction runs the other way, so the database goes before its directory.
struct Store {
  TempDir dir;
  std::string path = dir / "history.db";
  std::unique_ptr<database::Database> db = load();
  // Opens the file anew on each call. Checks made through it see what was written to disk and not
  // what db holds in memory.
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

// Without scripts a watch would close at once; that suits the tests that call handleChange
// directly and never start Run.
Monitor monitorOver(const config::Config& cfg, database::Database& db, std::vector<WatchScript> scripts = {},
                    clipboard::DisplayServer server = clipboard::DisplayServerX11,
                    RestartPolicy policy = {}) {
  return Monitor(cfg, db, std::make_unique<ScriptedClipboard>(std::move(scripts)), server, policy);
}

// Runs `m` on a thread of its own, waits until `until` holds, then
// stops it with SIGTERM. Returns what Run returned.
Status runUntil(Monitor& m, const std::function<bool()>& until) {
  auto run = std::async(std::launch::async, [&] { return m.Run(); });
  // The result is only noted here and checked after the stop, so a condition that never came true
  // still lets Run end and its thread finish.
  const bool reached = testing::WaitFor(until, std::chrono::seconds(10));
  ::kill(::getpid(), SIGTERM);
  // The future of std::async waits for its thread when destroyed. Returning while Run is stuck
  // would hang the test binary without a word, so it aborts instead.
  if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
  EXPECT_TRUE(reached);
  return run.get();
}

TEST(HandleChange, StoresWhatIsNewAndDropsTheRestSilently) {
  // A limit of 0 or below switches the size test off, and a text exactly as long as the limit is
  // still stored. In the A, B, A case the last A is kept because only the newest entry, B, is
  // compared with it.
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
    // The capture ends before the checks, so what gtest prints about a failure goes to the real
    // output and not into the captured text.
    cap.restore();
    EXPECT_EQ(s.values(), c.stored);
    // One "Added" line per stored entry, and nothing else.
    size_t lines = 0;
    // Adds 1 for each line break. Previews hold no line breaks of their own, so this is the number
    // of "Added" lines.
    for (char ch : cap.Out()) lines += ch == '\n';
    EXPECT_EQ(lines, c.stored.size()) << cap.Out();
    EXPECT_EQ(cap.Err(), "");
  }
}

// A text left out for its size is told in one line with its size and the
// reason, never with its content, whichever limit it reached; one that
// fits is stored.
TEST(HandleChange, ATextLeftOutForItsSizeGetsOneLineWithoutItsContent) {
  // The text is 716800 bytes, below 1 MiB, but escaping doubles it to 1433600. The other 58 bytes
  // of the expected 1433658 are the rest of the history line. The limit thus applies to the line
  // as written, not to the text.
  const std::string tabs(700 * 1024, '\t');  // each tab is "\t" in the line
  // 1048477 bytes, none of which needs escaping. That leaves 99 bytes below 1 MiB for the rest of
  // the line.
  const std::string nearLine = "z" + std::string((1 << 20) - 100, 'x');
  const struct {
    const char* name;
    int64_t maxEntrySize;
    std::string text;
    std::string err;  // empty: stored
  } cases[] = {
      {"over maxEntrySize", 10, "secret-text",
       "Not recorded: a text of 11 bytes, larger than maxEntrySize (10 bytes)\n"},
      {"a line grown past the limit by escaping", 0, tabs,
       "Not recorded: a text of 716800 bytes, whose history line would be 1433658 bytes; a history line is "
       "read "
       "back only below 1 MiB (1048576 bytes)\n"},
      {"just below the line limit", 0, nearLine, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    config::Config cfg;
    cfg.MaxEntrySize = c.maxEntrySize;
    Monitor m = monitorOver(cfg, *s.db);
    CaptureOutput cap;
    ASSERT_TRUE(m.handleChange(c.text));
    cap.restore();
    EXPECT_EQ(cap.Err(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(s.values(), std::vector<std::string>{c.text});
    } else {
      EXPECT_EQ(s.values(), std::vector<std::string>{});
      // Nothing may appear on standard output either, since an "Added" line would carry a preview
      // of the text.
      EXPECT_EQ(cap.Out(), "");
    }
  }
}

// What the pause file asks of handleChange: a pause drops texts without a
// line while it lasts; "skip-next" takes exactly one text that would be
// stored (not a repeat of the newest entry) and is then gone; a file that
// cannot be read counts as a pause.
PauseState pausedState(int64_t until) {
  PauseState s;
  s.paused = true;
  s.untilUnix = until;
  return s;
}

TEST(HandleChange, HonoursThePauseFile) {
  const std::string future = FormatPause(pausedState(NowUnix() + 3600));
  // What the file holds once the mark has taken "secret" (within this
  // second or the next).
  PauseState skipped;
  skipped.skippedHash = TextHash("secret");
  skipped.skippedAt = NowUnix();
  const std::string skippedSecret = FormatPause(skipped);
  const struct {
    const char* name;
    std::string file;  // the pause file's text; empty: no file
    std::vector<std::string> texts;
    std::vector<std::string> stored;  // newest first
    std::string err;
    std::string fileAfter;  // "-": removed
    size_t before = 0;      // texts handled before the file is written
  } cases[] = {
      {"no pause file", "", {"a"}, {"a"}, "", "-"},
      {"paused", "paused\n", {"a", "b"}, {}, "", "paused\n"},
      {"paused until a time to come", future, {"a"}, {}, "", ""},
      {"a pause that has ended", "paused\nuntil 2001-01-01T00:00:00Z\n", {"a"}, {"a"}, "", ""},
      {"an earlier version's pause file", "12345", {"a"}, {}, "", "12345"},
      {"skip the next text",
       "skip-next\n",
       {"secret", "after"},
       {"after"},
       "Skipped one text (vup service pause --next)\n",
       skippedSecret},
      {"a repeat of the newest entry is not the next text",
       "skip-next\n",
       {"old", "old", "secret", "after"},
       {"after", "old"},
       "Skipped one text (vup service pause --next)\n",
       skippedSecret,
       1},
      {"the text another monitor skipped", skippedSecret, {"secret", "after"}, {"after"}, "", skippedSecret},
      {"an unreadable pause file", "what is this\n", {"a"}, {}, "", "what is this\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    const std::string pauseFile = s.dir / "vup.paused";
    const std::string& file = c.file;
    config::Config cfg;
    Monitor m = monitorOver(cfg, *s.db);
    m.SetPauseFile(pauseFile);
    CaptureOutput cap;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      if (i == c.before && !file.empty()) testing::WriteFile(pauseFile, file);
      ASSERT_TRUE(m.handleChange(c.texts[i]));
    }
    cap.restore();
    EXPECT_EQ(s.values(), c.stored);
    if (std::string(c.name) == "an unreadable pause file") {
      EXPECT_NE(cap.Err().find("Not recorded: " + pauseFile + ": line 1: unknown keyword"), std::string::npos)
          << cap.Err();
    } else {
      EXPECT_EQ(cap.Err(), c.err);
    }
    if (c.fileAfter == "-") {
      EXPECT_FALSE(testing::Exists(pauseFile));
    } else if (c.fileAfter == skippedSecret) {
      auto after = ReadPause(pauseFile);
      ASSERT_TRUE(after) << after.error().Text();
      EXPECT_EQ(after->skippedHash, TextHash("secret"));
      EXPECT_FALSE(after->skipNext);
      EXPECT_LE(after->skippedAt - skipped.skippedAt, 1);
    } else {
      EXPECT_EQ(testing::ReadFile(pauseFile), c.fileAfter.empty() ? file : c.fileAfter);
    }
  }
}

TEST(HandleChange, AnnouncesTheEntryWithItsIdAndAOneLinePreview) {
  const std::string fifty(50, 'a');
  // 49 letters, then a two-byte character across the 50-byte cut: it is
  // left out whole.
  const std::string straddle = std::string(49, 'b') + "\xc3\xa9" + std::string(9, 'c');
  // The last case shows that the cut comes before the line breaks are replaced. The first 50 bytes
  // are 48 letters and "\r\n", which become 48 letters and one space. Replacing first would have
  // let the "t" of "tail" into the preview.
  const struct {
    std::string text, preview;
  } cases[] = {
      {"hello world", "hello world"},
      {fifty, fifty},
      {fifty + "z", fifty + "..."},
      {"one\r\ntwo\nthree\rfour\tfive", "one two threefour\tfive"},
      {straddle, std::string(49, 'b') + "..."},
      {std::string(48, 'd') + "\r\n" + "tail", std::string(48, 'd') + " ..."},
  };
  for (const auto& c : cases) {
    Store s;
    config::Config cfg;
    Monitor m = monitorOver(cfg, *s.db);
    CaptureOutput cap;
    ASSERT_TRUE(m.handleChange(c.text));
    cap.restore();
    // The id is made when the entry is stored, so the expected line can only be put together after
    // reading the entry back from the file.
    auto newest = s.load()->MostRecent();
    ASSERT_NE(newest, nullptr);
    // Only the preview is shortened and flattened; the entry keeps the full text with its line
    // breaks.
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
  // Succeeds without storing anything: the newest entry in the file is already this text, although
  // the monitor's own store did not add it.
  ASSERT_TRUE(m.handleChange("copied once"));
  EXPECT_EQ(s.values(), (std::vector<std::string>{"copied once", "deleted later", "kept"}));

  // ... and `vup -d` removes an entry: it must not come back.
  auto deleter = s.load();
  auto victim = deleter->List(0);
  // The list is newest first, so victim[1] is "deleted later". The size is asserted before the
  // index is used.
  ASSERT_EQ(victim.size(), 3u);
  ASSERT_TRUE(deleter->Delete(victim[1]->ID));
  // Storing another text is what would bring the deleted entry back, if the monitor wrote out its
  // own older view of the history.
  ASSERT_TRUE(m.handleChange("new after delete"));
  EXPECT_EQ(s.values(), (std::vector<std::string>{"new after delete", "copied once", "kept"}));
}

TEST(HandleChange, ReturnsTheStoreErrorAndPrintsNothing) {
  // The store is loaded while nothing exists at its path and the directory is made afterwards, so
  // the failure falls into handleChange and not into the set-up.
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
  auto m = NewMonitor(cfg, *s.db,
                      [&]() -> Result<std::unique_ptr<clipboard::Clipboard>> { return Fail(backend); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "failed to initialize clipboard: " + backend.Text());
  // Callers can still recognise the cause behind the longer message, so the wrapping must keep the
  // error itself and not just its text.
  EXPECT_TRUE(m.error().Is(backend));

  auto ok = NewMonitor(cfg, *s.db, [] {
    return Result<std::unique_ptr<clipboard::Clipboard>>(
        std::make_unique<ScriptedClipboard>(std::vector<WatchScript>{}));
  });
  EXPECT_TRUE(ok);
}

TEST(Run, StoresEveryChangeUntilSignalled) {
  Store s;
  config::Config cfg;
  // One script with four texts that stays open. The empty text and the repeated "first" leave no
  // trace, so two entries remain.
  Monitor m = monitorOver(cfg, *s.db, {{{"first", "", "first", "second"}}});
  CaptureOutput cap;
  // The line break is part of what is awaited, so the whole "Added" line is out before the signal
  // is sent.
  ASSERT_TRUE(runUntil(m, [&] { return cap.Out().find("]: second\n") != std::string::npos; }));
  cap.restore();
  auto entries = s.load()->List(0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(cap.Out(),
            "Clipboard monitor started. Press Ctrl+C to stop.\n"
            "Added [" +
                entries[1]->ID +
                "]: first\n"
                "Added [" +
                entries[0]->ID +
                "]: second\n"
                "\nShutting down...\n");
  EXPECT_EQ(cap.Err(), "");
}

TEST(Run, ReportsAFailedStoreAndKeepsWatching) {
  Store s;
  config::Config cfg;
  ASSERT_EQ(::mkdir(s.path.c_str(), 0755), 0);
  Monitor m = monitorOver(cfg, *s.db, {{{"one", "two"}}});
  CaptureOutput cap;
  const std::string line = "Error handling clipboard change: ";
  // Holds once the output starts with one error line and another starts after a line break: "one"
  // failed, and "two" was still taken from the same watch.
  auto twoErrors = [&] {
    const std::string err = cap.Err();
    return err.rfind(line, 0) == 0 && err.find("\n" + line) != std::string::npos;
  };
  // Run returns success here: a text that could not be stored is reported, but it does not count
  // as a failure of the monitor.
  ASSERT_TRUE(runUntil(m, twoErrors)) << cap.Err();
  cap.restore();
  EXPECT_EQ(cap.Out(), "Clipboard monitor started. Press Ctrl+C to stop.\n\nShutting down...\n");
}

TEST(Run, RestartsAWatchThatEndsWithAGrowingPause) {
  Store s;
  config::Config cfg;
  // The first pause is 10 ms and 15 ms is the longest. Doubling gives 10, then 20 cut to 15, then
  // 15 again, which are the three lines expected below. Three quick ends stay under the limit of
  // 5.
  RestartPolicy fast{std::chrono::milliseconds(10), std::chrono::milliseconds(15), std::chrono::seconds(60),
                     5};
  Monitor m = monitorOver(cfg, *s.db, {{{"one"}, true}, {{"two"}, true}, {{}, true}, {{"three"}, false}},
                          clipboard::DisplayServerX11, fast);
  CaptureOutput cap;
  ASSERT_TRUE(runUntil(m, [&] { return cap.Out().find("]: three\n") != std::string::npos; }));
  cap.restore();
  auto values = s.load()->List(0);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]->Value, "three");
  const std::string stopped = "Clipboard watch ended: the X11 clipboard watch stopped; restarting it in ";
  EXPECT_EQ(cap.Err(), stopped + "10ms\n" + stopped + "15ms\n" + stopped + "15ms\n");
}

TEST(Run, GivesUpAfterFiveQuickRestartsInARow) {
  const struct {
    clipboard::DisplayServer server;
    std::string watch, hint;
  } cases[] = {
      {clipboard::DisplayServerWayland, "wl-paste --watch", "data-control protocol"},
      {clipboard::DisplayServerX11, "the X11 clipboard watch", "X server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watch);
    Store s;
    config::Config cfg;
    RestartPolicy fast{std::chrono::milliseconds(1), std::chrono::milliseconds(4), std::chrono::seconds(60),
                       5};
    // Only the first watch has a script; the restarted ones close at once.
    Monitor m = monitorOver(cfg, *s.db, {{{"before"}, true}}, c.server, fast);
    CaptureOutput cap;
    // Called directly on this thread, since Run must return by itself here without any signal.
    auto st = m.Run();
    cap.restore();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.watch), std::string::npos) << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.hint), std::string::npos) << st.error().Text();
    const std::string err = cap.Err();
    // Five restarts make six watches, and the end of the sixth is returned as the error instead of
    // being printed. The pauses are 1, 2, 4, 4 and 4 ms, so the last line names 4 ms.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
    EXPECT_TRUE(err.ends_with("restarting it in 4ms\n")) << err;
    EXPECT_NE(cap.Out().find("]: before\n"), std::string::npos);
  }
}

TEST(Run, AWatchThatLastedResetsTheCountAndThePause) {
  Store s;
  config::Config cfg;
  // Every watch counts as healthy: seven ends in a row never add up.
  RestartPolicy lenient{std::chrono::milliseconds(1), std::chrono::milliseconds(64),
                        std::chrono::milliseconds(0), 5};
  // Seven ends are more than the limit of 5, so a count that was not reset would make Run give up
  // before it reached the open script.
  std::vector<WatchScript> scripts(7, WatchScript{{}, true});
  scripts.push_back({{"still here"}, false});
  Monitor m = monitorOver(cfg, *s.db, scripts, clipboard::DisplayServerX11, lenient);
  CaptureOutput cap;
  ASSERT_TRUE(runUntil(m, [&] { return cap.Out().find("]: still here\n") != std::string::npos; }));
  cap.restore();
  const std::string err = cap.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 7) << err;
  // The pause would double to 2 ms after the second end if it were not set back to 1 ms.
  EXPECT_EQ(err.find("in 2ms"), std::string::npos) << err;
}

TEST(Run, FirstSigintOrSigtermShutsDownAndLaterOnesAreSwallowed) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Store s;
    config::Config cfg;
    Monitor m = monitorOver(cfg, *s.db, {{{"before"}, false}});
    CaptureOutput cap;
    auto run = std::async(std::launch::async, [&] { return m.Run(); });
    // The recorded text shows that Run is up and watching before the signal is sent.
    ASSERT_TRUE(cap.WaitOut("]: before\n"));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // A second signal after the shutdown must not end this process.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    // The capture lasts until after the second signal, so a second "Shutting down..." printed by
    // then would break the check on the end of the output.
    cap.restore();
    const std::string out = cap.Out();
    EXPECT_TRUE(out.ends_with("]: before\n\nShutting down...\n")) << out;
    EXPECT_NE(out.find("Clipboard monitor started. Press Ctrl+C to stop.\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vup::service
