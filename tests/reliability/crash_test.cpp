// Crash consistency: a process saving a large history is killed with SIGKILL
// at random moments, again and again. After every kill the file must load
// and hold the entries from before the interrupted operation or those after
// it, never a mix; an unterminated last line may only be the start of the
// entry being appended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "append_values.hpp"
#include "child.hpp"
#include "database/codec.hpp"
#include "database/database.hpp"
#include "support/support.hpp"

namespace vup::testing {
namespace {

using Entries = std::map<std::string, std::string>;  // ID -> value

constexpr int kKills = 210;
constexpr int kBaseEntries = 8000;

std::string baseFile() {
  std::string out;
  for (int k = 0; k < kBaseEntries; ++k) {
    database::Entry e;
    char id[8];
    std::snprintf(id, sizeof id, "%04x", k);
    e.ID = id;
    e.Value = "base-" + std::to_string(k) + "-" + std::string(120, 'v');
    e.DateTime.unix = 1700000000 + k;
    e.DateTime.offset = 3600;
    database::AppendLine(out, e);
  }
  return out;
}

Entries loadEntries(const std::string& path, std::string& err) {
  Entries out;
  auto db = database::Database::Load(path);
  if (!db) {
    err = db.error().Text();
    return out;
  }
  for (const auto& e : (*db)->List(0)) out[e->ID] = e->Value;
  return out;
}

struct Op {
  long index = -1;
  char kind = 0;  // A, D, S
  std::string arg;
  bool done = false;
  std::string newId;  // for a finished add
};

std::vector<Op> parseJournal(const std::string& out) {
  std::vector<Op> ops;
  std::istringstream in(out);
  std::string tag;
  while (in >> tag) {
    if (tag == "R") continue;
    if (tag == "B") {
      Op op;
      in >> op.index >> op.kind;
      if (op.kind != 'S') in >> op.arg;
      ops.push_back(op);
    } else if (tag == "E") {
      long i;
      in >> i;
      if (!ops.empty() && ops.back().index == i) {
        ops.back().done = true;
        if (ops.back().kind == 'A') in >> ops.back().newId;
      }
    } else {
      std::string rest;
      std::getline(in, rest);
      ADD_FAILURE() << "worker reported: " << tag << rest;
    }
  }
  return ops;
}

void apply(Entries& state, const Op& op) {
  if (op.kind == 'A') state[op.newId] = op.arg;
  if (op.kind == 'D') state.erase(op.arg);
}

// The raw file: complete lines all decode with distinct IDs; a cut last line
// is the beginning of `appending`'s line, if anything.
void checkLines(const std::string& raw, const std::string* appending, long round) {
  size_t pos = 0;
  std::map<std::string, int> seen;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    if (nl == std::string::npos) {
      const std::string tail = raw.substr(pos);
      ASSERT_NE(appending, nullptr) << "round " << round << ": cut line with no add in flight: " << tail;
      const std::string head = "{\"id\":\"";
      const std::string mid = "\",\"value\":\"" + *appending + "\",\"datetime\":\"";
      bool ok = tail.compare(0, std::min(tail.size(), head.size()), head, 0,
                             std::min(tail.size(), head.size())) == 0;
      if (ok && tail.size() > head.size() + 4) {
        const std::string after = tail.substr(head.size() + 4);
        ok = after.compare(0, std::min(after.size(), mid.size()), mid, 0,
                           std::min(after.size(), mid.size())) == 0;
      }
      EXPECT_TRUE(ok) << "round " << round << ": cut line is not the appended entry: " << tail;
      return;
    }
    auto e = database::DecodeLine(std::string_view(raw).substr(pos, nl - pos));
    ASSERT_TRUE(e.has_value()) << "round " << round
                               << ": undecodable line: " << raw.substr(pos, std::min<size_t>(nl - pos, 200));
    EXPECT_EQ(++seen[e->ID], 1) << "round " << round << ": ID " << e->ID << " twice in the file";
    pos = nl + 1;
  }
}

TEST(CrashConsistency, SigkillDuringSavesLeavesTheOldOrTheNewEntries) {
  TempDir dir;
  const std::string path = dir / "history";
  WriteFile(path, baseFile(), 0600);
  std::string err;
  Entries state = loadEntries(path, err);
  ASSERT_EQ(state.size(), static_cast<size_t>(kBaseEntries)) << err;

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  long next = 0;
  int kills = 0, inFlight = 0, cutLines = 0;
  // Kills land within about two operations of the first one, however fast
  // this machine and build are: time four operations first.
  std::chrono::microseconds window{0};
  for (int round = 0; round < kKills; ++round) {
    Child worker({VUP_RELIABILITY_WORKER, "save", path, std::to_string(next), "100000"});
    ASSERT_TRUE(worker.Started());
    ASSERT_TRUE(worker.ReadUntil("B ", std::chrono::seconds(60))) << worker.Out();
    if (round == 0) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(worker.ReadUntil("E " + std::to_string(next + 3), std::chrono::seconds(60)))
          << worker.Out();
      window = std::max(
          std::chrono::microseconds(5000),
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) /
              2);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % window.count()));
    worker.Kill();
    const int status = worker.Wait();
    worker.ReadToEnd();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << worker.Out();
    ++kills;

    const std::vector<Op> ops = parseJournal(worker.Out());
    Entries before = state;
    const Op* pending = nullptr;
    for (const Op& op : ops) {
      if (op.done) {
        apply(before, op);
      } else {
        pending = &op;
      }
    }
    if (!ops.empty()) next = ops.back().index + 1;

    const std::string raw = ReadFile(path);
    const bool appending = pending && pending->kind == 'A';
    checkLines(raw, appending ? &pending->arg : nullptr, round);
    if (!raw.empty() && raw.back() != '\n') ++cutLines;
    Entries now = loadEntries(path, err);
    ASSERT_TRUE(err.empty()) << "round " << round << ": " << err;

    if (pending) ++inFlight;
    if (now == before) {
      state = now;
      continue;
    }
    ASSERT_NE(pending, nullptr) << "round " << round << ": the file lost finished operations";
    Entries after = before;
    if (pending->kind == 'D') after.erase(pending->arg);
    if (pending->kind == 'A') {
      // The new entry under an ID that only the file knows.
      ASSERT_EQ(now.size(), before.size() + 1) << "round " << round;
      for (const auto& [id, value] : now) {
        if (before.count(id)) continue;
        after[id] = value;
        EXPECT_EQ(value, pending->arg) << "round " << round;
      }
    }
    ASSERT_EQ(now, after) << "round " << round << ": a mix of old and new entries";
    state = now;
  }
  // A save killed between naming its temporary file and renaming it over the
  // history leaves that one file behind (the next save removes it). Nothing
  // else may appear beside the history but the lock file.
  int strays = 0;
  std::vector<std::string> others;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = f.path().filename().string();
    if (name == "history" || name == ".history.lock") continue;
    if (name.starts_with(".history.tmp-")) {
      ++strays;
    } else {
      others.push_back(name);
    }
  }
  EXPECT_LE(strays, 1) << "temporary files pile up beside the history";
  EXPECT_TRUE(others.empty()) << "unexpected file beside the history: " << others.front();
  // The kills must have landed inside operations, or nothing was tested.
  EXPECT_GT(inFlight, kills / 4);
  std::printf(
      "crash consistency: %d kills survived, %d inside an operation, %d left a cut line, "
      "%ld operations started, %zu entries at the end, %d temporary file(s) left\n",
      kills, inFlight, cutLines, next, state.size(), strays);
}

// Whether `tail` is a start of the line the store writes for `value`, under
// any ID.
bool startOfLineFor(const std::string& tail, const std::string& value) {
  const std::string head = "{\"id\":\"";
  const std::string mid = "\",\"value\":\"" + value + "\",\"datetime\":\"";
  const size_t h = std::min(tail.size(), head.size());
  if (tail.compare(0, h, head, 0, h) != 0) return false;
  if (tail.size() <= head.size() + 4) return true;
  const std::string after = tail.substr(head.size() + 4);
  const size_t m = std::min(after.size(), mid.size());
  return after.compare(0, m, mid, 0, m) == 0;
}

// Appends of 10 B to 1 MB killed at random moments: after each kill the file
// loads to the entries before the add or after it; a cut line may only be
// the end of the file and the start of the add in flight (or of the one cut
// before, while no later add finished); once a writer has run after it, no
// cut line is left.
TEST(CrashConsistency, SigkillDuringAppendsLeavesNoCutLineOnceTheNextWriterRan) {
  TempDir dir;
  const std::string path = dir / "history";
  std::string base;
  for (int k = 0; k < 50; ++k) {
    database::Entry e;
    char id[8];
    std::snprintf(id, sizeof id, "%04x", 0xf000 + k);
    e.ID = id;
    e.Value = "base-" + std::to_string(k);
    e.DateTime.unix = 1700000000 + k;
    database::AppendLine(base, e);
  }
  WriteFile(path, base, 0600);
  std::string err;
  const Entries baseEntries = loadEntries(path, err);
  ASSERT_EQ(baseEntries.size(), 50u) << err;
  Entries state = baseEntries;

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kAppendKills = 220;
  constexpr size_t kResetAbove = size_t{4} << 20;  // keeps each round quick
  long next = 0, lastCut = -1;
  int inFlight = 0, cutLines = 0, mended = 0;
  for (int round = 0; round < kAppendKills; ++round) {
    if (ReadFile(path).size() > kResetAbove) {
      WriteFile(path, base, 0600);
      state = baseEntries;
      lastCut = -1;
    }
    Child worker({VUP_RELIABILITY_WORKER, "append", path, std::to_string(next), "100000"});
    ASSERT_TRUE(worker.Started());
    ASSERT_TRUE(worker.ReadUntil("R\n", std::chrono::seconds(60))) << worker.Out();
    // After a cut line, let this writer finish an add first: the repair is
    // what this round checks.
    if (lastCut >= 0) {
      ASSERT_TRUE(worker.ReadUntil("E ", std::chrono::seconds(60))) << worker.Out();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 12000));
    worker.Kill();
    const int status = worker.Wait();
    worker.ReadToEnd();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << worker.Out();

    // The journal: "B i" before add i, "E i id" after it.
    long pending = -1;
    int finished = 0;
    std::istringstream in(worker.Out());
    std::string tag;
    while (in >> tag) {
      if (tag == "R") continue;
      long i;
      in >> i;
      if (tag == "B") {
        pending = i;
        next = i + 1;
      } else if (tag == "E") {
        std::string id;
        in >> id;
        state[id] = AppendValue(i);
        pending = -1;
        ++finished;
      } else {
        std::string rest;
        std::getline(in, rest);
        FAIL() << "round " << round << ": worker reported: " << tag << " " << i << rest;
      }
    }
    if (pending >= 0) ++inFlight;
    if (finished > 0 && lastCut >= 0) ++mended;

    const std::string raw = ReadFile(path);
    size_t pos = 0;
    long cut = -1;
    while (pos < raw.size()) {
      const size_t nl = raw.find('\n', pos);
      if (nl == std::string::npos) {
        const std::string tail = raw.substr(pos);
        if (pending >= 0 && startOfLineFor(tail, AppendValue(pending))) {
          cut = pending;
        } else if (finished == 0 && lastCut >= 0 && startOfLineFor(tail, AppendValue(lastCut))) {
          cut = lastCut;  // no writer finished since it was cut
        } else {
          FAIL() << "round " << round << ": cut line that no kill in flight explains: " << tail.substr(0, 80);
        }
        ++cutLines;
        break;
      }
      ASSERT_TRUE(database::DecodeLine(std::string_view(raw).substr(pos, nl - pos)).has_value())
          << "round " << round << ": undecodable line: " << raw.substr(pos, std::min<size_t>(nl - pos, 80));
      pos = nl + 1;
    }
    lastCut = cut;

    Entries now = loadEntries(path, err);
    ASSERT_TRUE(err.empty()) << "round " << round << ": " << err;
    if (now != state) {
      ASSERT_GE(pending, 0) << "round " << round << ": the file lost finished adds";
      ASSERT_EQ(now.size(), state.size() + 1) << "round " << round << ": not the old or the new entries";
      for (const auto& [id, value] : now) {
        if (state.count(id)) {
          ASSERT_EQ(value, state[id]) << "round " << round;
        } else {
          ASSERT_EQ(value, AppendValue(pending)) << "round " << round;
        }
      }
      state = now;
    }
  }
  // One more writer, not killed: it leaves no cut line.
  auto db = database::Database::Load(path);
  ASSERT_TRUE(db) << db.error().Text();
  auto last = (*db)->Add("after the kills");
  ASSERT_TRUE(last) << last.error().Text();
  state[(*last)->ID] = "after the kills";
  const std::string raw = ReadFile(path);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  checkLines(raw, nullptr, kAppendKills);
  EXPECT_EQ(loadEntries(path, err), state) << err;
  EXPECT_GT(inFlight, kAppendKills / 4);  // the kills landed inside adds
  std::printf(
      "append kills: %d survived, %d inside an add, %d left a cut line, %d cut lines mended by the next "
      "writer, %ld adds started\n",
      kAppendKills, inFlight, cutLines, mended, next);
}

}  // namespace
}  // namespace vup::testing
