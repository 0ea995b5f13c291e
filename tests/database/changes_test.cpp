// Changes beyond one entry at a time: deleting many IDs in one rewrite,
// entries added in a batch, the optional members (pinned, sync), and the
// policy's decisions on a history held in a table, without a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "database/load.hpp"
#include "database/policy.hpp"
#include "database/table_history.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Builds an entry's line in the encoder's member order, line feed included, so that calls can be
// joined into a file. Nothing is escaped: a value with a quote or a backslash would give a
// different line from the one meant.
std::string line(const std::string& id, const std::string& value, const std::string& datetime) {
  return "{\"id\":\"" + id + "\",\"value\":\"" + value + "\",\"datetime\":\"" + datetime + "\"}\n";
}

// Tells a replaced file from one appended to or left alone: a new file renamed over the path has
// another inode. Equal inodes do not prove equal bytes, so the tests compare the content as well
// where that matters.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// The limit 0 asks List for all entries, and its newest-first order is kept, so the expected lists
// below are written newest first too.
std::vector<std::string> ids(const Database& db) {
  std::vector<std::string> out;
  for (const auto& e : db.List(0)) out.push_back(e->ID);
  return out;
}

// Each case starts from the same three entries with a note between them, and checks the answer,
// the open store, the file read afresh and the line that is no entry.
TEST(DeleteIDs, RemovesEveryListedEntryInOneRewrite) {
  const std::string file = line("0001", "a", "2024-03-07T09:01:00Z") + "a note\n" +
                           line("0002", "b", "2024-03-07T09:02:00Z") +
                           line("0003", "c", "2024-03-07T09:03:00Z");
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    // One answer for each ID asked, in the order asked, and not a count of removals: asking for
    // 0002 twice gives true twice though one line goes.
    std::vector<bool> found;
    std::vector<std::string> left;  // newest first
  } cases[] = {
      {"two of three", {"0001", "0003"}, {true, true}, {"0002"}},
      {"one absent, the others still go", {"0002", "beef", "0001"}, {true, false, true}, {"0003"}},
      {"duplicates", {"0002", "0002"}, {true, true}, {"0003", "0001"}},
      {"none found leaves the file", {"beef", "0004"}, {false, false}, {"0003", "0002", "0001"}},
      {"nothing asked", {}, {}, {"0003", "0002", "0001"}},
      {"an ID that a line which is no entry mentions", {"a note"}, {false}, {"0003", "0002", "0001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "h.db";
    WriteFile(path, file);
    // Taken before the delete, since a rewrite that replaces the file would change it.
    const ino_t before = inodeOf(path);
    auto db = load(path);
    auto found = db->DeleteIDs(c.ids);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, c.found);
    EXPECT_EQ(ids(*db), c.left);
    // A second load shows that the removal reached the file and not just the store in memory.
    EXPECT_EQ(ids(*load(path)), c.left);
    EXPECT_NE(ReadFile(path).find("a note\n"), std::string::npos) << "the line that is no entry stays";
    // When no ID was found there is nothing to write: both the bytes and the inode must be as
    // before.
    const bool any = std::find(c.found.begin(), c.found.end(), true) != c.found.end();
    if (!any) {
      EXPECT_EQ(ReadFile(path), file);
      EXPECT_EQ(inodeOf(path), before) << "untouched";
    }
  }
}

// Another process's change lands between this one's load and its delete:
// the delete works on the file as it is then.
TEST(DeleteIDs, JudgesByTheFilesCurrentContent) {
  TempDir dir;
  const std::string path = dir / "h.db";
  WriteFile(path, line("0001", "a", "2024-03-07T09:01:00Z") + line("0002", "b", "2024-03-07T09:02:00Z"));
  auto mine = load(path);
  auto theirs = load(path);
  // From here on what mine loaded is out of date: it still holds 0001 and knows nothing of the
  // entry added next.
  ASSERT_TRUE(theirs->Delete("0001"));
  auto added = theirs->Add("c");
  ASSERT_TRUE(added);
  auto found = mine->DeleteIDs({"0001", "0002", (*added)->ID});
  ASSERT_TRUE(found);
  // 0001 is already gone from the file, so it counts as not found, while the ID mine never loaded
  // is found and removed.
  EXPECT_EQ(*found, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(load(path)->Count(), 0u);
}

// The four rows are the combinations of pinned and sync. Each goes through the encoder, the
// scanner, the decoder and then a store whose file is rewritten.
TEST(OptionalMembers, EncodedOnlyWhenSetAndKeptByRewrites) {
  // A fraction and an offset other than Z, so that a rewrite which normalised the time would show
  // in the compared bytes.
  text::Time t = text::ParseRFC3339("2024-03-07T09:05:31.5+01:00").value();
  const std::string sync = "0123456789abcdef0123456789abcdef";
  struct Case {
    Entry e;
    std::string line;
  } cases[] = {
      {{"3f0a", "v", t}, R"({"id":"3f0a","value":"v","datetime":"2024-03-07T09:05:31.5+01:00"})"},
      {{"3f0a", "v", t, true},
       R"({"id":"3f0a","value":"v","datetime":"2024-03-07T09:05:31.5+01:00","pinned":true})"},
      {{"3f0a", "v", t, false, sync},
       R"({"id":"3f0a","value":"v","datetime":"2024-03-07T09:05:31.5+01:00","sync":"0123456789abcdef0123456789abcdef"})"},
      {{"3f0a", "v", t, true, sync},
       R"({"id":"3f0a","value":"v","datetime":"2024-03-07T09:05:31.5+01:00","pinned":true,"sync":"0123456789abcdef0123456789abcdef"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // EncodeLine ends its line with a line feed, which the table leaves out because ScanLine and
    // DecodeLine are given the line without it.
    EXPECT_EQ(EncodeLine(c.e), c.line + "\n");
    ScannedLine s;
    ASSERT_TRUE(ScanLine(c.line, s));
    EXPECT_TRUE(s.canonical) << "what the encoder writes is written back as it stands";
    auto back = DecodeLine(c.line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Pinned, c.e.Pinned);
    EXPECT_EQ(back->Sync, c.e.Sync);
    // Through the store: loaded, a rewrite of another line, loaded again.
    TempDir dir;
    const std::string path = dir / "h.db";
    WriteFile(path, c.line + "\n" + line("0001", "x", "2024-03-07T09:00:00Z"));
    auto db = load(path);
    // Deleting the other line forces a rewrite while 3f0a itself is unchanged, so its line has to
    // come through byte for byte.
    ASSERT_TRUE(db->Delete("0001"));
    EXPECT_EQ(ReadFile(path), c.line + "\n");
    auto e = load(path)->Get("3f0a");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->Pinned, c.e.Pinned);
    EXPECT_EQ((*e)->Sync, c.e.Sync);
  }
}

// A member name in another case or place is still read; a pinned that is no boolean, or the sync
// "ABC", reads as not set and does not cost the entry itself.
TEST(OptionalMembers, OtherSpellingsReadLikeAWholeReadingAndAreRewritten) {
  struct Case {
    std::string line;
    bool pinned;
    std::string sync;
  } cases[] = {
      {R"({"id":"0001","value":"v","datetime":"2024-03-07T09:00:00Z","pinned":false})", false, ""},
      {R"({"id":"0001","value":"v","datetime":"2024-03-07T09:00:00Z","Pinned":true})", true, ""},
      {R"({"id":"0001","value":"v","datetime":"2024-03-07T09:00:00Z","pinned":"yes"})", false, ""},
      {R"({"id":"0001","value":"v","datetime":"2024-03-07T09:00:00Z","sync":"ABC"})", false, ""},
      {R"({"sync":"0123456789abcdef0123456789abcdef","id":"0001","value":"v","datetime":"2024-03-07T09:00:00Z"})",
       false, "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The same line is loaded with the short way on and off, and both must give the same entry and
    // the same saved file.
    for (const bool shortWay : {true, false}) {
      TempDir dir;
      const std::string path = dir / "h.db";
      WriteFile(path, c.line + "\n");
      auto db = Database::Load(path, LoadOptions{.scan = {.shortWay = shortWay}});
      ASSERT_TRUE(db);
      auto e = (*db)->Get("0001");
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)->Pinned, c.pinned);
      EXPECT_EQ((*e)->Sync, c.sync);
      ASSERT_TRUE((*db)->Save());
      // Save puts the line into the encoder's form. The first row loses its "pinned":false, since
      // the encoder writes the member only for a pinned entry, and the last row gets its sync
      // moved behind the time.
      EXPECT_EQ(ReadFile(path), EncodeLine(**e));
    }
  }
}

// Like DeleteIDs, the answer has one flag for each ID asked: the repeated 0001 is true twice and
// the absent beef is false without stopping the others.
TEST(SetPinned, RewritesTheFlagsOfTheListedEntries) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string b = line("0002", "b", "2024-03-07T09:02:00Z");
  WriteFile(path, line("0001", "a", "2024-03-07T09:01:00Z") + b + "a note\n");
  auto db = load(path);
  auto found = db->SetPinned({"0001", "beef", "0001"}, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<bool>{true, false, true}));
  // Only the line of 0001 changes, and in its place: the other entry and the note keep their bytes
  // and their order.
  EXPECT_EQ(ReadFile(path), R"({"id":"0001","value":"a","datetime":"2024-03-07T09:01:00Z","pinned":true})"
                            "\n" +
                                b + "a note\n");
  EXPECT_TRUE(db->Get("0001").value()->Pinned);
  // Unchanged flags leave the file untouched.
  const ino_t before = inodeOf(path);
  // 0001 is pinned already, so the call succeeds with nothing to write, and the inode shows that
  // no new file was made.
  ASSERT_TRUE(db->SetPinned({"0001"}, true));
  EXPECT_EQ(inodeOf(path), before);
  ASSERT_TRUE(db->SetPinned({"0001"}, false));
  EXPECT_FALSE(load(path)->Get("0001").value()->Pinned);
}

TEST(AddBatch, AddsEntriesWithTheirTimesAndSyncInOneAppend) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string a = line("0001", "a", "2024-03-07T09:01:00Z");
  WriteFile(path, a);
  const ino_t before = inodeOf(path);
  auto db = load(path);
  const text::Time t1 = text::ParseRFC3339("2023-01-01T00:00:00Z").value();
  // This is 2024-12-31T22:00:00Z, still later than the entry in the file, while t1 is earlier. The
  // batch therefore lands on both sides of 0001 in the list, though both its lines stand after it
  // in the file.
  const text::Time t2 = text::ParseRFC3339("2025-01-01T00:00:00+02:00").value();
  const std::string sync = "fedcba9876543210fedcba9876543210";
  // The first entry brings an ID that the store already holds and the second brings none; both
  // must be given a new one, or the first would replace the line of 0001 at the next load.
  auto n = db->AddBatch({Entry{"0001", "old one", t1, false, sync}, Entry{"", "new one", t2, true, ""}});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(inodeOf(path), before) << "appended";
  const std::string text = ReadFile(path);
  // Together with the unchanged inode this shows an append: the old bytes are still the start of
  // the file.
  EXPECT_EQ(text.substr(0, a.size()), a);
  auto reread = load(path);
  auto all = reread->List(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Value, "new one");
  EXPECT_TRUE(all[0]->Pinned);
  // The offset is compared besides the instant, because the time has to come back in the zone it
  // was given in.
  EXPECT_TRUE(all[0]->DateTime.Equal(t2) && all[0]->DateTime.offset == t2.offset);
  EXPECT_EQ(all[1]->ID, "0001");
  EXPECT_EQ(all[2]->Value, "old one");
  EXPECT_EQ(all[2]->Sync, sync);
  EXPECT_NE(all[2]->ID, "0001") << "every entry gets an ID of its own";
  EXPECT_NE(all[0]->ID, all[2]->ID);
  // A value too long to read back refuses the whole batch.
  const std::string full = ReadFile(path);
  // The value alone is kMaxLineBytes long, so its line with the members around it is over the
  // limit. The entry before it would fit, but must not be written either.
  EXPECT_FALSE(db->AddBatch({Entry{"", "fits", t1}, Entry{"", std::string(kMaxLineBytes, 'x'), t1}}));
  EXPECT_EQ(ReadFile(path), full);
}

// Sets the seconds alone, which is all the policy tests need to put entries in order.
text::Time at(int64_t unix) {
  text::Time t;
  t.unix = unix;
  return t;
}

TEST(Policy, AddDecidesFromTheHistoryAlone) {
  // A row holds ID, seconds, pinned and text; a last false marks a line that is no entry. Plans
  // name rows by their index here. The newest entry is 0002 at 300, which is not the last row, so
  // "newest" has to be found by time.
  const std::vector<TableHistory::Row> rows = {{"0001", 100, false, "a"},
                                               {"0002", 300, false, "b"},
                                               {"0003", 200, false, "a"},
                                               {"0004", 50, false, "x", false}};
  struct Case {
    const char* name;
    std::string value;
    AddOptions options;
    bool added;
    // For the limit of 1, three entries and the new one make four, so rows 0, 1 and 2 go. Row 3
    // has the earliest time, 50, but is no entry and stays.
    std::vector<uint32_t> removed;  // sorted
    std::string id;                 // when it must be a given one
  } cases[] = {
      {"the newest text is skipped", "b", {}, false, {}, ""},
      {"an older text is added again by default", "a", {}, true, {}, ""},
      {"dedupe all moves it up with the first ID", "a", {.dedupeAll = true}, true, {0, 2}, "0001"},
      {"a limit removes the oldest entries, not lines that are none",
       "n",
       {.maxEntries = 1},
       true,
       {0, 1, 2},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableHistory h(rows);
    IDDraw draw;
    // The time 400 is later than each row's, so an added text becomes the newest.
    auto plan = PlanAdd(h, c.value, at(400), true, c.options, draw);
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->added.has_value(), c.added);
    std::vector<uint32_t> removed = plan->edit.remove;
    // The plan's order of removals is not part of what is tested, so it is sorted before
    // comparing.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    if (!c.added) {
      // A skipped text must leave the whole edit empty, without even a removal.
      EXPECT_TRUE(plan->edit.Empty());
      continue;
    }
    ASSERT_EQ(plan->edit.add.size(), 1u);
    if (!c.id.empty()) {
      EXPECT_EQ(plan->added->ID, c.id);
    } else {
      EXPECT_FALSE(h.Find(plan->added->ID)) << "a fresh ID";
    }
  }
}

// An undo puts entries back as they were: its own ID when free (also one
// not of the store's form), else a new one; under dedupe "all" a text the
// history holds again is not added twice, and the held entry takes its pin.
TEST(Policy, RestorePutsEntriesBackAsTheyWere) {
  // Row 0 holds the text "a" and row 1 the ID 0003, which the entries below run into; row 2 is no
  // entry.
  const TableHistory h(
      {{"0001", 100, false, "a"}, {"0003", 300, false, "c"}, {"0004", 400, false, "x", false}});
  const Entry freeID{"0002", "b", at(200), true, std::string(32, 'e')};
  // The ID is held by an entry with another text, so "d" has to come back under a new ID while the
  // held "c" stays as it is.
  const Entry takenID{"0003", "d", at(250)};
  const Entry ownForm{"hand", "e", at(260)};
  const Entry heldAgain{"0009", "a", at(50), true};
  IDDraw draw;
  std::vector<Entry> restored;
  auto plan = PlanRestore(h, {freeID, takenID, ownForm, heldAgain}, AddOptions{}, draw, restored);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->remove.empty());
  ASSERT_EQ(plan->add.size(), 4u);
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_EQ(plan->add[0].ID, "0002");
  EXPECT_EQ(plan->add[0].Value, "b");
  EXPECT_TRUE(plan->add[0].DateTime.Equal(at(200)));
  EXPECT_TRUE(plan->add[0].Pinned);
  EXPECT_EQ(plan->add[0].Sync, std::string(32, 'e'));
  EXPECT_NE(plan->add[1].ID, "0003");
  EXPECT_FALSE(h.Find(plan->add[1].ID)) << "a fresh ID";
  EXPECT_EQ(plan->add[2].ID, "hand");
  EXPECT_EQ(plan->add[3].ID, "0009") << "without dedupe all a repeat is put back";
  // restored reports the entries under the IDs they really got, in the order they were handed in,
  // so a caller can see that 0003 came back as something else.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(restored[i].ID, plan->add[i].ID);

  // Under dedupe all the held "a" stays and takes the pin; the others come back.
  auto dedupe = PlanRestore(h, {heldAgain, freeID}, AddOptions{.dedupeAll = true}, draw, restored);
  ASSERT_TRUE(dedupe) << dedupe.error().Text();
  ASSERT_EQ(dedupe->add.size(), 1u);
  EXPECT_EQ(dedupe->add[0].ID, "0002");
  // A replacement is a row's index with the entry that takes its place: row 0, the held "a",
  // changes only to take the pin from 0009.
  ASSERT_EQ(dedupe->replace.size(), 1u);
  EXPECT_EQ(dedupe->replace[0].first, 0u);
  EXPECT_TRUE(dedupe->replace[0].second.Pinned);
  ASSERT_EQ(restored.size(), 2u);
  // For a text that was already held, restored names the held entry, 0001, and not the 0009 that
  // was asked for. It is also refilled and not added to: it held four entries after the plan
  // before.
  EXPECT_EQ(restored[0].ID, "0001");
  EXPECT_TRUE(restored[0].Pinned);
}

TEST(Policy, DeleteClearAndExactDeleteSkipLinesThatAreNoEntries) {
  TableHistory h({{"0001", 100, false, "a"}, {"0002", 200, false, "x", false}, {"0003", 300, false, "c"}});
  std::vector<bool> found;
  auto del = PlanDelete(h, {"0002", "0003", "0003"}, found);
  ASSERT_TRUE(del);
  // 0002 stands on a line that is no entry and so is not found. 0003 is asked for twice and found
  // twice, yet its row 2 is listed for removal once.
  EXPECT_EQ(found, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(del->remove, (std::vector<uint32_t>{2}));
  auto clear = PlanClear(h);
  ASSERT_TRUE(clear);
  std::vector<uint32_t> cleared = clear->remove;
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<uint32_t>{0, 2}));
  auto exact = PlanDeleteExact(h, Entry{"0001", "a", at(100)});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->remove, (std::vector<uint32_t>{0}));
  // ID and time match but the text does not, so the entry is no longer the one meant: the plan
  // succeeds and is empty, and nothing is deleted.
  auto other = PlanDeleteExact(h, Entry{"0001", "changed", at(100)});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Empty());
}

// With maxEntries set the batch never takes the history past the 65,536
// IDs, so a full ID space trims the oldest instead of refusing.
TEST(Policy, TrimBoundsStayWithinTheIDSpace) {
  // The expected numbers follow a batch of a tenth, rounded down: 20 gives 20 + 2 = 22, and 59579
  // + 5957 is exactly 65536. From 59580 on the sum would pass 65536, so the ceiling stops there
  // and keep gives way: 65536 - 5958 = 59578. The batch itself stops growing at 6553, which leaves
  // 58983 for both last rows.
  struct Case {
    size_t maxEntries, ceiling, keep;
  } cases[] = {
      {1, 1, 1},
      {20, 22, 20},
      {5000, 5500, 5000},
      {59579, 65536, 59579},
      {59580, 65536, 59578},
      {60000, 65536, 59536},
      {65536, 65536, 58983},
      {1000000, 65536, 58983},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxEntries);
    const TrimBounds b = TrimBoundsFor(c.maxEntries);
    EXPECT_EQ(b.ceiling, c.ceiling);
    EXPECT_EQ(b.keep, c.keep);
    EXPECT_LE(b.ceiling, kIDSpace);
    // Strictly below, so that a trim leaves at least one ID free for the entry being added.
    EXPECT_LT(b.keep, kIDSpace);
  }
}

}  // namespace
}  // namespace vup::database

namespace vup::database {
namespace {

// The oldest unpinned entry the snapshot keeps, through loads, appends (of
// entries older than the rest too), pins, deletions and superseded lines,
// against a walk over every line.
TEST(OldestUnpinned, IsKeptThroughEveryChange) {
  TempDir dir;
  const std::string path = dir / "h.db";
  // The later line of 0001 supersedes the first one, and neither file order nor the time as
  // written gives the oldest: 0003's offset has to be taken into account.
  WriteFile(path, line("0001", "a", "2024-03-07T09:03:00Z") + line("0002", "b", "2024-03-07T09:01:00Z") +
                      line("0001", "c", "2024-03-07T09:05:00Z") + "not an entry\n" +
                      line("0003", "d", "2024-03-07T09:02:00+01:00"));
  auto db = Database::Load(path);
  ASSERT_TRUE(db);
  // The reference answer, worked out afresh from all lines, against which the kept one is checked
  // after each change.
  const auto walk = [](const Snapshot& s) -> std::optional<int64_t> {
    std::optional<int64_t> oldest;
    for (size_t i = 0; i < s.Lines(); ++i) {
      const Line& l = s.At(i);
      if (l.IsEntry() && !l.pinned && (!oldest || l.sec < *oldest)) oldest = l.sec;
    }
    return oldest;
  };
  // Compares by time and not by slot, so that two entries of the same second could stand for each
  // other.
  const auto kept = [](const Snapshot& s) -> std::optional<int64_t> {
    if (!s.OldestUnpinned()) return std::nullopt;
    return s.At(*s.OldestUnpinned()).sec;
  };
  const auto check = [&](const char* step) {
    // Asked for anew at each check, since the changes in between may have put another snapshot in
    // place.
    const Snapshot& s = (*db)->Current();
    EXPECT_EQ(kept(s), walk(s)) << step;
    EXPECT_TRUE(s.OldestUnpinned() || !walk(s)) << step;
  };
  check("loaded");  // 0003 at 08:02Z, earlier than 0002 at 09:01Z
  // Pinning takes 0003 out of the running, so the oldest has to move on to 0002 at 09:01Z.
  ASSERT_TRUE((*db)->SetPinned({"0003"}, true));
  check("pinned");
  Entry old;
  old.Value = "from elsewhere";
  old.DateTime = *text::ParseRFC3339("2020-01-01T00:00:00Z");
  // The line goes to the end of the file but its time is before all others, so an append has to be
  // able to move the oldest as well.
  ASSERT_TRUE((*db)->AddBatch({old}));
  check("an older entry appended");
  ASSERT_TRUE((*db)->Add("new"));
  check("a new entry appended");
  auto oldest = (*db)->Current().OldestUnpinned();
  ASSERT_TRUE(oldest);
  // The batch chose the ID, so it is looked up from the slot. With this entry gone the next oldest
  // has to be found again: 0002, as 0003 is still pinned.
  ASSERT_TRUE((*db)->Delete((*db)->Current().IDOf(*oldest)));
  check("the oldest deleted");
  // Now 0001, 0002 and 0003 are all pinned and "new" is the one entry left that Clear may remove,
  // after which there is no oldest unpinned entry to keep.
  ASSERT_TRUE((*db)->SetPinned({"0001", "0002"}, true));
  ASSERT_TRUE((*db)->Clear());
  check("cleared but the pinned");
  EXPECT_FALSE((*db)->Current().OldestUnpinned());
}

}  // namespace
}  // namespace vup::database
