// Concurrency: eight processes make random adds and deletes on one history
// file while a monitor records texts into it. Each process journals when it
// takes and releases the history's lock (while holding it), so the journal
// gives the order in which the operations held the lock. Replaying the
// operations serially in that order must give the final file byte for byte:
// no add lost, no deleted entry back, nothing that nobody added, the lines in
// the order they were added; and each delete that found nothing must have
// found nothing at its turn.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "database/codec.hpp"
#include "database/database.hpp"
#include "support/desktop.hpp"
#include "support/support.hpp"

namespace vup::testing {
namespace {

constexpr int kWriters = 8;
constexpr int kOpsEach = 200;
constexpr int kMonitorTexts = 300;

struct Op {
  char kind;  // A (add), D (delete), N (delete that found nothing)
  std::string id, value;
};

struct Held {  // one turn of a process holding the lock
  std::string tag;
  std::string lastLine;  // the file's last line when it let go
};

// The journal as turns; fails the test unless every "L tag" is followed by
// "U tag ...", that is, unless the lock was held by one process at a time.
std::vector<Held> turnsOf(const std::string& journal) {
  std::vector<Held> turns;
  std::istringstream in(journal);
  std::string l, u;
  for (size_t n = 1; std::getline(in, l); n += 2) {
    if (!std::getline(in, u)) {
      ADD_FAILURE() << "journal line " << n << ": a lock never released: " << l;
      break;
    }
    const std::string tag = l.substr(std::min<size_t>(2, l.size()));
    if (!l.starts_with("L ") || !u.starts_with("U " + tag + " ")) {
      ADD_FAILURE() << "journal line " << n << ": two holders at once:\n" << l << "\n" << u;
      break;
    }
    turns.push_back({tag, u.substr(3 + tag.size())});
  }
  return turns;
}

TEST(ConcurrencyStress, WritersAndAMonitorMatchASerialReplay) {
  TempDir dir;
  const std::string path = dir / "history";
  std::vector<std::pair<std::string, std::string>> lines;  // ID, line: the serial replay's file
  std::string initial;
  for (int k = 0; k < 50; ++k) {
    database::Entry e;
    char id[8];
    std::snprintf(id, sizeof id, "%04x", 0xf000 + k);
    e.ID = id;
    e.Value = "initial-" + std::to_string(k);
    e.DateTime.unix = 1700000000 + k;
    std::string line;
    database::AppendLine(line, e);
    initial += line;
    line.pop_back();
    lines.emplace_back(e.ID, line);
  }
  WriteFile(path, initial, 0600);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string journalPath = dir / "lock-journal";
  ScopedEnv journalEnv({{"VUP_LOCK_JOURNAL", journalPath}});
  std::vector<std::unique_ptr<Child>> children;
  children.push_back(std::make_unique<Child>(
      std::vector<std::string>{VUP_RELIABILITY_WORKER, "monitor", path, std::to_string(kMonitorTexts)}));
  for (int w = 0; w < kWriters; ++w)
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{VUP_RELIABILITY_WORKER, "stress", path, std::to_string(seed + w),
                                 std::to_string(kOpsEach), "w" + std::to_string(w)}));
  for (auto& c : children) ASSERT_TRUE(c->Started());

  // Drain every pipe at once so no child blocks on a full one. The monitor
  // (child 0) is stopped with SIGTERM once the writers are done and it has
  // recorded its last text.
  const std::string lastText = "monitor-" + std::to_string(kMonitorTexts - 1) + "\n";
  std::vector<bool> open(children.size(), true);
  bool stopped = false;
  for (size_t left = children.size(); left > 0;) {
    if (!stopped && left == 1 && open[0] && children[0]->Out().find(lastText) != std::string::npos) {
      children[0]->Terminate();
      stopped = true;
    }
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < children.size(); ++i)
      if (open[i]) {
        fds.push_back({children[i]->Fd(), POLLIN, 0});
        which.push_back(i);
      }
    ASSERT_GT(::poll(fds.data(), fds.size(), 60000), 0) << "the workers stopped making progress";
    for (size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents && !children[which[k]]->ReadSome()) {
        open[which[k]] = false;
        --left;
      }
  }

  // What each process did, in its own order, by tag.
  std::map<std::string, std::vector<Op>> ops;
  std::vector<Op>& monitorOps = ops["monitor"];
  for (size_t i = 0; i < children.size(); ++i) {
    const int status = children[i]->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "process " << i << " ended with " << status << ":\n"
        << children[i]->Out();
    std::vector<Op>& mine = i == 0 ? monitorOps : ops["w" + std::to_string(i - 1)];
    std::istringstream in(children[i]->Out());
    std::string tag, id, value;
    while (in >> tag) {
      if (tag == "A") {
        in >> id >> value;
        mine.push_back({'A', id, value});
      } else if (tag == "D" || tag == "N") {
        in >> id;
        mine.push_back({tag[0], id, ""});
      } else if (tag == "Added") {  // the monitor: "Added [id]: text"
        in >> id >> value;
        ASSERT_GE(id.size(), 4u);
        mine.push_back({'A', id.substr(1, id.size() - 3), value});
      } else {
        std::string rest;
        std::getline(in, rest);
        if (tag == "X") ADD_FAILURE() << "process " << i << ": " << rest;
      }
    }
  }

  // The serial replay, one turn at a time in the journal's order.
  const std::vector<Held> turns = turnsOf(ReadFile(journalPath));
  std::map<std::string, size_t> next;  // per tag: its next operation
  int replayed = 0, notFound = 0, idle = 0;
  auto find = [&](const std::string& id) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == id; });
  };
  for (size_t t = 0; t < turns.size(); ++t) {
    const Held& h = turns[t];
    SCOPED_TRACE("turn " + std::to_string(t) + " of " + h.tag);
    auto decoded = database::DecodeLine(h.lastLine);
    std::vector<Op>& mine = ops[h.tag];
    if (h.tag == "monitor" && (!decoded || find(decoded->ID) != lines.end())) {
      // A turn of the monitor's that added nothing leaves the file as it was.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(h.lastLine, lines.back().second) << "the monitor changed the file without recording";
      ++idle;
      continue;
    }
    ASSERT_LT(next[h.tag], mine.size()) << "a turn with no operation reported for it";
    const Op& op = mine[next[h.tag]++];
    ++replayed;
    if (op.kind == 'A') {
      ASSERT_TRUE(decoded.has_value()) << "the last line after an add does not decode: " << h.lastLine;
      EXPECT_EQ(decoded->ID, op.id);
      EXPECT_EQ(decoded->Value, op.value);
      EXPECT_EQ(find(op.id), lines.end()) << "ID " << op.id << " given out while in use";
      lines.emplace_back(op.id, h.lastLine);
    } else if (op.kind == 'D') {
      auto it = find(op.id);
      ASSERT_NE(it, lines.end()) << "deleted ID " << op.id << " was not there at its turn";
      lines.erase(it);
    } else {
      EXPECT_EQ(find(op.id), lines.end())
          << "a delete of " << op.id << " found nothing although it was there";
      ++notFound;
    }
  }
  for (const auto& [tag, mine] : ops)
    EXPECT_EQ(next[tag], mine.size()) << tag << ": operations reported without a turn of the lock";

  std::string expected;
  for (const auto& [id, line] : lines) expected += line + "\n";
  const std::string got = ReadFile(path);
  if (got != expected) {
    std::istringstream a(got), b(expected);
    std::string la, lb;
    int n = 1;
    while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++n;
    ADD_FAILURE() << "the file differs from the serial replay from line " << n << ":\n  file:   " << la
                  << "\n  replay: " << lb << "\n(" << got.size() << " bytes against " << expected.size()
                  << ")";
  }
  auto db = database::Database::Load(path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ((*db)->Count(), lines.size());
  EXPECT_EQ(monitorOps.size(), static_cast<size_t>(kMonitorTexts)) << "the monitor did not record every text";
  std::printf(
      "concurrency stress: %zu turns of the lock replayed in order (%d operations, %d deletes found "
      "nothing, %d turns of the monitor's without a change), %zu entries at the end, the file equal "
      "byte for byte\n",
      turns.size(), replayed, notFound, idle, lines.size());
}

}  // namespace
}  // namespace vup::testing
