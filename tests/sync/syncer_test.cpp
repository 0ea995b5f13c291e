// Two devices on this machine, each with its own history and reader state,
// sharing one folder: what one records or deletes reaches the other, and
// nothing comes back that should not, whatever order the logs arrive in.
#include "sync/syncer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "database/database.hpp"
#include "os/clock.hpp"
#include "os/logfile.hpp"
#include "support/support.hpp"
#include "sync/outbox.hpp"

namespace vup::sync {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// One machine: a history, its configuration and the sync beside it, as the
// monitor sets them up. Restart() is a new process on the same files.
class Device {
 public:
  Device(const std::string& shared, const std::string& name, const std::string& dedupe = "newest",
         uint64_t batchBytes = Syncer::kBatchBytes, const std::string& home = "")
      : homePath_(home.empty() ? home_.path() : home), batchBytes_(batchBytes) {
    cfg_.SyncDir = shared;
    cfg_.Device = name;
    cfg_.Dedupe = dedupe;
    cfg_.DBLocation = homePath_ + "/history.db";
    cfg_.Installation = Identity::Random().Hex();
    cfg_.InstallationSince = os::Now().unix - 1;
    Restart();
  }
  // The configuration, to change before a Restart.
  config::Config& settings() { return cfg_; }
  void Restart() {
    syncer_.reset();
    auto db = database::Database::Load(cfg_.DBLocation);
    if (!db) throw std::runtime_error(db.error().Text());
    db_ = std::move(*db);
    syncer_ = std::make_unique<Syncer>(
        cfg_, homePath_, *db_, [this](const std::string& l) { log_ += l + "\n"; }, batchBytes_);
  }
  // The monitor recording a copied text; its local ID ("" when not added).
  std::string Copy(const std::string& value, size_t maxEntries = 0) {
    database::AddOptions o;
    o.dedupeAll = cfg_.Dedupe == "all";
    o.maxEntries = maxEntries;
    o.sync = Identity::Random().Hex();
    auto e = db_->AddIfNew(value, o);
    EXPECT_TRUE(e) << e.error().Text();
    if (!e || !*e) return "";
    EXPECT_TRUE(syncer_->Recorded(*Identity::Parse((*e)->Sync), (*e)->Value, (*e)->DateTime));
    return (*e)->ID;
  }
  // The history's line of a recorded text, without the log's.
  void StoreOnly(const std::string& value) {
    database::AddOptions o;
    o.sync = Identity::Random().Hex();
    ASSERT_TRUE(db_->AddIfNew(value, o));
  }
  size_t Republish() {
    auto n = syncer_->Republish();
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : 0;
  }
  // A person deleting the entry holding `value`.
  void Delete(const std::string& value) {
    ASSERT_TRUE(db_->Refresh());
    for (const auto& e : db_->List(0)) {
      if (e->Value != value) continue;
      ASSERT_TRUE(db_->Delete(e->ID));
      if (!e->Sync.empty()) {
        ASSERT_TRUE(syncer_->Deleted({*Identity::Parse(e->Sync)}, os::Now()));
      }
    }
  }
  // A person pinning (or unpinning) the entry holding `value`, as `vup
  // --pin` does.
  void Pin(const std::string& value, bool pinned = true) {
    ASSERT_TRUE(db_->Refresh());
    for (const auto& e : db_->List(0)) {
      if (e->Value != value) continue;
      ASSERT_TRUE(db_->SetPinned({e->ID}, pinned));
      auto told = Outbox(cfg_, homePath_).Pinned({*e}, pinned);
      ASSERT_TRUE(told && *told == Outbox::Told::kWritten);
    }
  }
  // `vup --clear --yes`.
  void Clear() {
    ASSERT_TRUE(db_->Refresh());
    std::vector<database::Entry> gone;
    for (const auto& e : db_->List(0)) {
      if (!e->Pinned) gone.push_back(*e);
    }
    ASSERT_TRUE(db_->Clear());
    auto told = Outbox(cfg_, homePath_).Deleted(gone, true);
    ASSERT_TRUE(told && *told == Outbox::Told::kWritten);
  }
  // `vup -d` of the entry holding `value`, through the outbox.
  Result<Outbox::Told> DeleteByCommand(const std::string& value) {
    EXPECT_TRUE(db_->Refresh());
    for (const auto& e : db_->List(0)) {
      if (e->Value != value) continue;
      EXPECT_TRUE(db_->Delete(e->ID));
      return Outbox(cfg_, homePath_).Deleted({*e}, false);
    }
    ADD_FAILURE() << "no entry holds " << value;
    return Outbox::Told::kWritten;
  }
  // The stored texts, newest first, a pinned one marked with a "*".
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    auto db = database::Database::Load(cfg_.DBLocation);
    if (!db) return out;
    auto all = (*db)->List(0);
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& x, const auto& y) { return x->DateTime.After(y->DateTime); });
    for (const auto& e : all) out.push_back(e->Value + (e->Pinned ? "*" : ""));
    return out;
  }
  Syncer& syncer() { return *syncer_; }
  // The list's "d" on the entry holding `value`, told through the outbox;
  // the entry as it was.
  database::Entry DeleteInList(const std::string& value) {
    EXPECT_TRUE(db_->Refresh());
    for (const auto& e : db_->List(0)) {
      if (e->Value != value) continue;
      database::Entry was = *e;
      EXPECT_TRUE(db_->DeleteExact(was));
      auto told = Outbox(cfg_, homePath_).Deleted({was}, false);
      EXPECT_TRUE(told && *told == Outbox::Told::kWritten);
      return was;
    }
    ADD_FAILURE() << "no entry holds " << value;
    return {};
  }
  // The list's "u" for it: the store puts it back under a fresh identity,
  // which the outbox tells.
  database::Entry Undo(database::Entry deleted) {
    Outbox out(cfg_, homePath_);
    deleted.Sync = out.RestoredIdentity(deleted);
    auto back = db_->Restore({deleted});
    EXPECT_TRUE(back) << back.error().Text();
    if (!back) return {};
    EXPECT_TRUE(out.Restored({*back->front()}));
    return *back->front();
  }
  ImportResult Import() {
    auto r = syncer_->Import();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : ImportResult{};
  }
  // The stored texts, newest first, as a fresh reading of the file has them.
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    auto db = database::Database::Load(cfg_.DBLocation);
    if (!db) return out;
    for (const auto& e : (*db)->List(0)) out.push_back(e->Value);
    return out;
  }
  std::multiset<std::string> Bag() const {
    auto v = Values();
    return {v.begin(), v.end()};
  }
  std::string LogPath() const { return cfg_.SyncDir + "/" + cfg_.Device + ".jsonl"; }
  const std::string& Log() const { return log_; }
  const config::Config& cfg() const { return cfg_; }
  const std::string& home() const { return homePath_; }

 private:
  TempDir home_;
  std::string homePath_;
  config::Config cfg_;
  uint64_t batchBytes_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Syncer> syncer_;
  std::string log_;
};

struct Shared {
  TempDir tmp;
  std::string dir = tmp / "shared";
  Shared() { std::filesystem::create_directories(dir); }
};

using Values = std::vector<std::string>;

TEST(Syncer, ACopyOnOneDeviceAppearsOnTheOtherWithItsTime) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("first");
  a.Copy("second");
  b.Copy("b's own");
  EXPECT_EQ(b.Import().offered, 2u);
  EXPECT_EQ(b.Values(), (Values{"b's own", "second", "first"}));
  EXPECT_EQ(a.Import().offered, 1u);
  EXPECT_EQ(a.Values(), (Values{"b's own", "second", "first"}));
  // Nothing new: nothing offered, nothing written.
  const std::string before = ReadFile(b.cfg().DBLocation);
  EXPECT_EQ(b.Import().offered, 0u);
  EXPECT_EQ(ReadFile(b.cfg().DBLocation), before);
  // The imported line carries the same identity as the record it came from.
  EXPECT_NE(before.find(ReadFile(a.LogPath()).substr(9, 32)), std::string::npos);
}

TEST(Syncer, ADeleteTravelsAndStaysGoneAfterBothRestart) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("keep");
  a.Copy("secret");
  b.Import();
  ASSERT_EQ(b.Values(), (Values{"secret", "keep"}));
  b.Delete("secret");
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"keep"}));
  a.Restart();
  b.Restart();
  a.Import();
  b.Import();
  EXPECT_EQ(a.Values(), (Values{"keep"}));
  EXPECT_EQ(b.Values(), (Values{"keep"}));
  // Even with its reader state lost, b reads its own deletion before it
  // could take the entry back from a's log.
  ASSERT_EQ(::unlink(StatePath(b.home()).c_str()), 0);
  b.Restart();
  b.Import();
  EXPECT_EQ(b.Values(), (Values{"keep"}));
}

// A deletion undone in the list comes back on every machine the deletion
// reached, with its time, and stays after restarts: the old identity stays
// deleted, the entry travels under a fresh one.
TEST(Syncer, ADeletionUndoneComesBackEverywhere) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("keep");
  a.Copy("oops");
  b.Import();
  const database::Entry deleted = b.DeleteInList("oops");
  a.Import();
  ASSERT_EQ(a.Values(), (Values{"keep"}));
  const database::Entry back = b.Undo(deleted);
  EXPECT_EQ(back.Value, "oops");
  EXPECT_TRUE(back.DateTime.Equal(deleted.DateTime));
  EXPECT_NE(back.Sync, deleted.Sync);
  EXPECT_EQ(back.Sync.size(), 32u);
  a.Import();
  b.Import();
  EXPECT_EQ(a.Values(), (Values{"oops", "keep"}));
  EXPECT_EQ(b.Values(), (Values{"oops", "keep"}));
  a.Restart();
  b.Restart();
  a.Import();
  b.Import();
  EXPECT_EQ(a.Values(), (Values{"oops", "keep"}));
  EXPECT_EQ(b.Values(), (Values{"oops", "keep"}));
  // Deleted again on a, it goes everywhere once more.
  a.Delete("oops");
  b.Import();
  EXPECT_EQ(b.Values(), (Values{"keep"}));
}

TEST(Syncer, LimitsAndTrimsStayLocal) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  for (int i = 0; i < 10; ++i) b.Copy("from b " + std::to_string(i));
  a.Import();
  ASSERT_EQ(a.Values().size(), 10u);
  for (int i = 0; i < 12; ++i) a.Copy("from a " + std::to_string(i), /*maxEntries=*/3);
  const auto trimmed = a.Values();
  EXPECT_LE(trimmed.size(), 4u) << "a trims its own history";
  b.Import();
  EXPECT_EQ(b.Values().size(), 22u) << "a's trims delete nothing on b";
  // A sync engine replaces b's log with a copy of itself: a reads it again
  // from its start and still takes none of what it trimmed.
  WriteFile(s.tmp / "copy", ReadFile(b.LogPath()));
  ASSERT_EQ(::rename((s.tmp / "copy").c_str(), b.LogPath().c_str()), 0);
  a.Import();
  EXPECT_EQ(a.Values(), trimmed);
}

TEST(Syncer, BothRecordingTheSameTextAtOnceKeepOneEach) {
  for (const std::string dedupe : {"newest", "all"}) {
    Shared s;
    Device a(s.dir, "a", dedupe), b(s.dir, "b", dedupe);
    a.Copy("older");
    b.Import();
    a.Copy("same");
    b.Copy("same");
    a.Import();
    b.Import();
    EXPECT_EQ(a.Bag(), (std::multiset<std::string>{"older", "same"})) << dedupe;
    EXPECT_EQ(b.Bag(), (std::multiset<std::string>{"older", "same"})) << dedupe;
  }
}

TEST(Syncer, DeletingATextBothRecordedAtOnceDeletesItEverywhere) {
  for (const std::string dedupe : {"newest", "all"}) {
    SCOPED_TRACE(dedupe);
    Shared s;
    Device a(s.dir, "a", dedupe), b(s.dir, "b", dedupe);
    a.Copy("keep");
    b.Import();
    a.Copy("same");
    b.Copy("same");
    a.Import();
    b.Import();
    // b deletes its copy; a held the text under its own identity.
    b.Delete("same");
    a.Import();
    EXPECT_EQ(a.Values(), (Values{"keep"}));
    // A third device that took a's copy learns of it too.
    Device c(s.dir, "c", dedupe);
    c.Import();
    EXPECT_EQ(c.Values(), (Values{"keep"}));
    b.Import();
    EXPECT_EQ(b.Values(), (Values{"keep"}));
  }
}

TEST(Syncer, DedupeAllPassesOverATextHeldAnywhere) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b", "all");
  b.Copy("held");
  b.Copy("newer");
  a.Copy("held");
  b.Import();
  EXPECT_EQ(b.Bag(), (std::multiset<std::string>{"held", "newer"}));
}

TEST(Syncer, ALogCutOrReplacedByHandIsReadAgainAndNothingDoubles) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  b.Copy("one");
  b.Copy("two");
  a.Import();
  ASSERT_EQ(a.Values(), (Values{"two", "one"}));
  const std::string log = ReadFile(b.LogPath());
  const size_t firstLine = log.find('\n') + 1;

  // Cut to its first line in place.
  ASSERT_EQ(::truncate(b.LogPath().c_str(), static_cast<off_t>(firstLine)), 0);
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"two", "one"})) << "what a holds stays";

  // Replaced by another file: the old lines, a line of garbage and a new one.
  Record extra;
  extra.id = Identity::Random();
  extra.value = "three";
  extra.time = os::Now();
  extra.device = "b";
  WriteFile(s.tmp / "replacement", log + "not a record\n" + *EncodeRecord(extra));
  ASSERT_EQ(::rename((s.tmp / "replacement").c_str(), b.LogPath().c_str()), 0);
  auto r = a.Import();
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(a.Values(), (Values{"three", "two", "one"}));
}

TEST(Syncer, LogsArrivingLateAndOutOfOrder) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b"), c(s.dir, "c");
  b.Copy("b1");
  b.Copy("b2");
  // c learns of b2 and deletes it; a sees c's log before b's has arrived.
  c.Import();
  c.Delete("b2");
  const std::string bLog = ReadFile(b.LogPath());
  ASSERT_EQ(::rename(b.LogPath().c_str(), (s.tmp / "b-in-transit").c_str()), 0);
  a.Import();
  EXPECT_TRUE(a.Values().empty());
  ASSERT_EQ(::rename((s.tmp / "b-in-transit").c_str(), b.LogPath().c_str()), 0);
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"b1"})) << "the deletion seen first still holds";
  // A log whose last line is still arriving: the whole lines now, the rest later.
  b.Copy("b3");
  const std::string full = ReadFile(b.LogPath());
  WriteFile(b.LogPath(), full.substr(0, full.size() - 10));
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"b1"}));
  WriteFile(b.LogPath(), full);
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"b3", "b1"}));
}

TEST(Syncer, AThousandCopiesOnEachSideEndUpOnBothOnce) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  std::multiset<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    a.Copy("a " + std::to_string(i));
    b.Copy("b " + std::to_string(i));
    want.insert("a " + std::to_string(i));
    want.insert("b " + std::to_string(i));
    if (i % 250 == 0) {
      a.Import();
      b.Import();
    }
  }
  a.Import();
  b.Import();
  EXPECT_EQ(a.Bag(), want);
  EXPECT_EQ(b.Bag(), want);
}

TEST(Syncer, AKillMidImportLosesNothingAndImportsNothingTwice) {
  Shared s;
  Device b(s.dir, "b");
  std::multiset<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    b.Copy("entry " + std::to_string(i));
    want.insert("entry " + std::to_string(i));
  }
  // Small batches: many history writes and state saves to be killed between.
  int cutShort = 0;
  for (int delayMicros : {2000, 8000, 20000, 60000}) {
    Device a(s.dir, "a", "newest", 4096);
    const pid_t importer = ::fork();
    ASSERT_GE(importer, 0);
    if (importer == 0) {
      a.Import();
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
    ::kill(importer, SIGKILL);
    int status = 0;
    ::waitpid(importer, &status, 0);
    const size_t held = a.Values().size();
    if (WIFSIGNALED(status) && held > 0 && held < want.size()) ++cutShort;
    a.Restart();
    a.Import();
    EXPECT_EQ(a.Bag(), want) << "killed after " << delayMicros << " us";
  }
  EXPECT_GT(cutShort, 0) << "no kill landed in the middle of an import";
}

TEST(Syncer, TwoMonitorsOfOneHistoryImportEachEntryOnce) {
  Shared s;
  Device b(s.dir, "b");
  std::multiset<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    b.Copy("entry " + std::to_string(i));
    want.insert("entry " + std::to_string(i));
  }
  Device a(s.dir, "a", "newest", 4096);
  // Two processes on a's home, importing at the same moment.
  std::vector<pid_t> importers;
  for (int i = 0; i < 2; ++i) {
    const pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      Device same(s.dir, "a", "newest", 4096, a.home());
      auto r = same.Import();
      _exit(r.problems.empty() ? 0 : 1);
    }
    importers.push_back(p);
  }
  for (pid_t p : importers) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(a.Bag(), want);
}

TEST(Syncer, ARecordedTextWhoseAppendWasCutOffIsWrittenAtTheNextStart) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  b.Copy("from b");
  a.Import();
  a.Copy("logged");
  // The monitor ended between the history's line and the log's.
  a.StoreOnly("recorded, never logged");
  auto n = a.Republish();
  EXPECT_EQ(n, 1u) << "neither the logged text nor the one from b";
  EXPECT_EQ(a.Republish(), 0u);
  b.Import();
  EXPECT_EQ(b.Bag(), (std::multiset<std::string>{"from b", "logged", "recorded, never logged"}));
}

TEST(Syncer, AnUnreadableStateIsReportedAndEverythingReadAgain) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  b.Copy("x");
  a.Import();
  WriteFile(StatePath(a.home()), "garbage");
  a.Restart();
  EXPECT_NE(a.Log().find("Sync state unreadable"), std::string::npos) << a.Log();
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"x"}));
}

// Another device's log of `n` entry records ("peer 0" oldest), written at
// once as a sync engine would deliver it.
void writePeerLog(const std::string& path, const std::string& device, int n, int from = 0,
                  int64_t apart = 1) {
  std::string data;
  const text::Time now = os::Now();
  for (int i = from; i < from + n; ++i) {
    Record r;
    r.id = Identity::Random();
    r.value = "peer " + std::to_string(i);
    r.time = text::Time{now.unix - (from + n - i) * apart, 0, 0};
    r.device = device;
    data += *EncodeRecord(r);
  }
  std::string old;
  if (std::filesystem::exists(path)) old = ReadFile(path);
  WriteFile(path, old + data);
}

TEST(SyncerTrust, TheImportKeepsTheLocalLimitsAndNeverFailsAsAWhole) {
  Shared s;
  {
    // maxEntries 3: six imported leave three, at once.
    Device a(s.dir, "a");
    a.settings().MaxEntries = 3;
    a.Restart();
    writePeerLog(s.dir + "/b.jsonl", "b", 6);
    a.Import();
    EXPECT_EQ(a.Values(), (Values{"peer 5", "peer 4", "peer 3"}));
  }
  {
    // maxAge: what is older than it is not taken in.
    Shared t;
    Device a(t.dir, "a");
    a.settings().MaxAge = std::chrono::seconds(2000);
    a.Restart();
    writePeerLog(t.dir + "/b.jsonl", "b", 6, 0, 600);
    a.Import();
    EXPECT_EQ(a.Values(), (Values{"peer 5", "peer 4", "peer 3"}));
  }
  // More entries than there are IDs: the newest that fit, and every later
  // import still works.
  Shared u;
  Device a(u.dir, "a");
  a.settings().MaxEntries = 60000;
  a.Restart();
  writePeerLog(u.dir + "/b.jsonl", "b", 70000);
  auto first = a.Import();
  EXPECT_TRUE(first.problems.empty());
  const auto held = a.Values();
  ASSERT_GE(held.size(), database::TrimBoundsFor(60000).keep);
  EXPECT_LE(held.size(), 65536u);
  EXPECT_EQ(held.front(), "peer 69999");
  writePeerLog(u.dir + "/b.jsonl", "b", 1, 70000, /*apart=*/0);
  a.Import();
  EXPECT_EQ(a.Values().front(), "peer 70000");
  EXPECT_NE(a.Copy("a local copy after it"), "") << "the history still takes copies";
}

TEST(SyncerTrust, DedupeAllARepeatMovesUpEverywhereAndADeleteRemovesItEverywhere) {
  Shared s;
  Device a(s.dir, "a", "all"), b(s.dir, "b", "all");
  a.Copy("x");
  a.Copy("y");
  b.Import();
  ASSERT_EQ(b.Values(), (Values{"y", "x"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  b.Copy("x");  // copied again on b: to the top there
  ASSERT_EQ(b.Values(), (Values{"x", "y"}));
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"x", "y"})) << "and on a";
  a.Delete("x");
  b.Import();
  EXPECT_EQ(b.Values(), (Values{"y"}));
  // A text both recorded on their own is one entry with both identities:
  // a delete on either side removes it on both.
  a.Copy("both");
  b.Copy("both");
  a.Import();
  b.Import();
  ASSERT_EQ(a.Bag(), (std::multiset<std::string>{"y", "both"}));
  ASSERT_EQ(b.Bag(), (std::multiset<std::string>{"y", "both"}));
  b.Delete("both");
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"y"}));
}

TEST(SyncerTrust, PinsTravelAndNoClearRemovesAnEntryPinnedAnywhere) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("p");
  a.Copy("q");
  a.Copy("r");
  b.Import();
  a.Pin("p");
  b.Import();
  EXPECT_EQ(b.Shown(), (Values{"r", "q", "p*"})) << "the pin reached b";
  // q is pinned on a, but b clears before that pin arrives.
  a.Pin("q");
  b.Clear();

  EXPECT_EQ(b.Shown(), (Values{"p*"}));
  a.Import();
  EXPECT_EQ(a.Shown(), (Values{"q*", "p*"})) << "a keeps what it pinned; r goes";
  b.Import();
  EXPECT_EQ(b.Shown(), (Values{"q*", "p*"})) << "and b takes it back: one history";
  // Unpin travels too, and a person's delete of a pinned entry removes it
  // everywhere.
  b.Pin("p", false);
  a.Import();
  EXPECT_EQ(a.Shown(), (Values{"q*", "p"}));
  a.Delete("q");
  b.Import();
  EXPECT_EQ(b.Shown(), (Values{"p"}));
  EXPECT_EQ(a.Shown(), b.Shown());
}

TEST(SyncerTrust, APeerRecordReusingAnIdentityHeldHereIsNeverASecondEntry) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  b.Copy("from b");
  a.Import();  // the store's index of identities, kept from here on
  a.Copy("genuine");
  const std::string all = ReadFile(a.LogPath());
  const std::string line = all.substr(all.rfind('\n', all.size() - 2) + 1);
  auto own = DecodeRecord(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(own);
  Record planted = *own;
  planted.value = "impostor";
  planted.device = "b";
  planted.time = os::Now();
  WriteFile(b.LogPath(), ReadFile(b.LogPath()) + *EncodeRecord(planted));
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"genuine", "from b"}));
  a.Restart();
  ASSERT_EQ(::unlink(StatePath(a.home()).c_str()), 0);
  a.Restart();
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"genuine", "from b"})) << "also with the reader's state lost";
}

TEST(SyncerTrust, TheOwnLogHealsACutLineAndIsWrittenAgainWhenRemoved) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("one");
  a.Copy("two");
  // Cut mid-line by another program: the next record is a line of its own.
  const std::string log = ReadFile(a.LogPath());
  ASSERT_EQ(::truncate(a.LogPath().c_str(), static_cast<off_t>(log.size() - 20)), 0);
  a.Copy("three");
  b.Import();
  EXPECT_EQ(b.Values(), (Values{"three", "one"}));

  // c's copy reaches a, which deletes it; then a's log is removed (the
  // engine carries a deletion made on another machine). Written again with
  // the deletion, a machine added later neither misses a's entries nor
  // brings the deleted one back from c's log, which still holds it.
  Device c(s.dir, "c");
  c.Copy("deleted on a");
  a.Import();
  a.Delete("deleted on a");
  a.Import();
  ASSERT_EQ(::unlink(a.LogPath().c_str()), 0);
  EXPECT_TRUE(a.syncer().OwnLogLost());
  auto n = a.syncer().Republish(true);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GE(*n, 4u) << "three entries and the deletion";
  a.Import();
  EXPECT_FALSE(a.syncer().OwnLogLost());
  Device d(s.dir, "d");
  d.Import();
  EXPECT_EQ(d.Bag(), (std::multiset<std::string>{"one", "two", "three"}));
}

TEST(SyncerTrust, ADeletionTheFolderCannotTakeIsKeptAndWrittenLater) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("secret");
  a.Copy("other");
  b.Import();
  // b's log is a FIFO now: nothing can be appended to it.
  std::filesystem::remove(b.LogPath());
  ASSERT_EQ(::mkfifo(b.LogPath().c_str(), 0600), 0);
  auto told = b.DeleteByCommand("secret");
  ASSERT_TRUE(told) << told.error().Text();
  EXPECT_EQ(*told, Outbox::Told::kKept);
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"other", "secret"}));
  // The folder takes it again: the next command (or the monitor) writes it.
  ASSERT_EQ(::unlink(b.LogPath().c_str()), 0);
  auto flushed = Outbox(b.cfg(), b.home()).Flush();
  ASSERT_TRUE(flushed && *flushed);
  a.Import();
  EXPECT_EQ(a.Values(), (Values{"other"}));
  // Where it cannot even be kept, the caller hears of it.
  ASSERT_EQ(::unlink(b.LogPath().c_str()), 0);
  ASSERT_EQ(::mkfifo(b.LogPath().c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(OutboxPath(b.home())));
  EXPECT_FALSE(b.DeleteByCommand("other"));
}

TEST(SyncerTrust, ADeletedTextLeavesTheFolderAtOnce) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("password123");
  a.Copy("harmless");
  b.Import();
  auto told = a.DeleteByCommand("password123");
  ASSERT_TRUE(told && *told == Outbox::Told::kWritten);
  EXPECT_EQ(ReadFile(a.LogPath()).find("password123"), std::string::npos);
  // b's log holds no copy of it; b's history loses it at its next import.
  b.Import();
  EXPECT_EQ(b.Values(), (Values{"harmless"}));
}

TEST(SyncerTrust, TheStateForgetsWhatNoLogNamesAndKeepsItsDeletions) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.settings().MaxEntries = 2;
  a.Restart();
  for (int i = 0; i < 50; ++i) b.Copy("b " + std::to_string(i));
  b.Copy("deleted");
  a.Import();
  a.Delete("deleted");
  const auto grown = std::filesystem::file_size(StatePath(a.home()));
  // b's machine leaves the folder with its log.
  const std::string bLog = ReadFile(b.LogPath());
  ASSERT_EQ(::unlink(b.LogPath().c_str()), 0);
  ASSERT_TRUE(a.syncer().Prune());
  EXPECT_LT(std::filesystem::file_size(StatePath(a.home())), grown / 4);
  // A stale copy of b's log put back: the deletion still holds, and the
  // trims stay trims only as far as the history's limits go.
  WriteFile(b.LogPath(), bLog);
  a.Import();
  const auto values = a.Values();
  EXPECT_EQ(std::count(values.begin(), values.end(), "deleted"), 0);
  EXPECT_LE(values.size(), 3u);
}

TEST(SyncerTrust, AnotherInstallationWritingTheOwnLogIsFoundOut) {
  Shared s;
  Device a(s.dir, "desk"), clone(s.dir, "desk");
  a.Copy("from the first");
  clone.Copy("from the clone");
  auto r = a.Import();
  EXPECT_EQ(r.foreignOwn, 1u);
  // It stops writing there; the text stays in its history.
  const std::string before = ReadFile(a.LogPath());
  EXPECT_FALSE(a.syncer().Recorded(Identity::Random(), "not written", os::Now()));
  EXPECT_EQ(ReadFile(a.LogPath()), before);
  // An installation made later on the same machine (a new home) writes as
  // the old one's successor: the old records are not another machine's.
  Shared t;
  Device old(t.dir, "laptop");
  old.Copy("before");
  Device renewed(t.dir, "laptop");
  renewed.settings().InstallationSince = os::Now().unix + 5;
  renewed.Restart();
  EXPECT_EQ(renewed.Import().foreignOwn, 0u);
}

TEST(SyncerReport, DevicesLastWritesSkippedLinesAndForeignChanges) {
  Shared s;
  Device a(s.dir, "a"), b(s.dir, "b");
  a.Copy("mine");
  b.Copy("theirs");
  {
    auto fd = os::OpenAppendLog(b.LogPath(), 0600);
    ASSERT_TRUE(os::AppendUndoable(fd->get(), "not a record\n", "b"));
  }
  a.Import();
  auto clean = ReportFolder(a.cfg(), a.home());
  ASSERT_TRUE(clean) << clean.error().Text();
  ASSERT_EQ(clean->devices.size(), 2u);
  std::map<std::string, FolderReport::Device> by;
  for (const auto& d : clean->devices) by[d.name] = d;
  EXPECT_TRUE(by["a"].own);
  EXPECT_FALSE(by["b"].own);
  EXPECT_EQ(by["b"].skipped, 1u);
  EXPECT_GT(by["b"].bytes, 0u);
  EXPECT_GT(by["b"].lastWrite.unix, 1700000000);
  EXPECT_EQ(clean->foreignLines, 0u);

  // Another program writes into a's own log: a record of another device,
  // a line that is none, and a cut last line.
  Record other;
  other.id = Identity::Random();
  other.value = "planted";
  other.time = os::Now();
  other.device = "b";
  {
    auto fd = os::OpenAppendLog(a.LogPath(), 0600);
    ASSERT_TRUE(os::AppendUndoable(fd->get(), *EncodeRecord(other) + "junk\n{\"sync\":", "a"));
  }
  auto changed = ReportFolder(a.cfg(), a.home());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->foreignLines, 3u);
  EXPECT_FALSE(changed->ownLogCut);

  // Cut in place by another program, below what a's import had read.
  a.Import();
  ASSERT_EQ(::truncate(a.LogPath().c_str(), 10), 0);
  auto cut = ReportFolder(a.cfg(), a.home());
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->ownLogCut);
}

}  // namespace
}  // namespace vup::sync
