// Concurrency: eight processes make random adds and deletes on one history
// file while a monitor records texts into it. Afterwards the file must hold
// exactly what a serial replay of the operations that succeeded gives: no
// add lost, no deleted entry back, nothing that nobody added.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "database/codec.hpp"
#include "database/database.hpp"
#include "support/support.hpp"

namespace vup::testing {
namespace {

constexpr int kWriters = 8;
constexpr int kOpsEach = 200;
constexpr int kMonitorTexts = 300;

struct IdHistory {
  std::vector<std::string> added;  // values added under this ID (initial one first)
  int deletes = 0;
};

TEST(ConcurrencyStress, WritersAndAMonitorMatchASerialReplay) {
  TempDir dir;
  const std::string path = dir / "history";
  std::map<std::string, IdHistory> ids;
  std::string initial;
  for (int k = 0; k < 50; ++k) {
    database::Entry e;
    char id[8];
    std::snprintf(id, sizeof id, "%04x", 0xf000 + k);
    e.ID = id;
    e.Value = "initial-" + std::to_string(k);
    e.DateTime.unix = 1700000000 + k;
    database::AppendLine(initial, e);
    ids[e.ID].added.push_back(e.Value);
  }
  WriteFile(path, initial, 0600);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::unique_ptr<Child>> children;
  children.push_back(std::make_unique<Child>(
      std::vector<std::string>{VUP_RELIABILITY_WORKER, "monitor", path, std::to_string(kMonitorTexts)}));
  for (int w = 0; w < kWriters; ++w)
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        VUP_RELIABILITY_WORKER, "stress", path, std::to_string(seed + w), std::to_string(kOpsEach),
        "w" + std::to_string(w)}));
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

  int replayed = 0, notFound = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const int status = children[i]->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "process " << i << " ended with " << status << ":\n" << children[i]->Out();
    std::istringstream in(children[i]->Out());
    std::string tag, id, value;
    while (in >> tag) {
      if (tag == "A") {
        in >> id >> value;
        ids[id].added.push_back(value);
        ++replayed;
      } else if (tag == "D") {
        in >> id;
        ids[id].deletes++;
        ++replayed;
      } else if (tag == "N") {
        in >> id;
        ++notFound;
      } else if (tag == "Added") {  // the monitor: "Added [id]: text"
        in >> id >> value;
        ASSERT_GE(id.size(), 4u);
        ids[id.substr(1, id.size() - 3)].added.push_back(value);
        ++replayed;
      } else {
        std::string rest;
        std::getline(in, rest);
        if (tag == "X") ADD_FAILURE() << "process " << i << ": " << rest;
      }
    }
  }

  auto db = database::Database::Load(path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  std::map<std::string, std::string> final;
  for (const auto& e : (*db)->List(0)) final[e->ID] = e->Value;
  EXPECT_EQ(ReadFile(path).find("\n\n"), std::string::npos);

  // Per ID the serial history alternates add, delete, add...: an ID is
  // present at the end exactly when it was added once more than deleted, and
  // then with a value added under it.
  size_t expected = 0;
  for (const auto& [id, h] : ids) {
    const int balance = static_cast<int>(h.added.size()) - h.deletes;
    ASSERT_TRUE(balance == 0 || balance == 1)
        << "ID " << id << ": added " << h.added.size() << " times, deleted " << h.deletes << " times";
    auto it = final.find(id);
    if (balance == 0) {
      EXPECT_EQ(it, final.end()) << "deleted ID " << id << " is back with " << it->second;
      continue;
    }
    ++expected;
    ASSERT_NE(it, final.end()) << "added ID " << id << " (" << h.added.back() << ") is lost";
    EXPECT_NE(std::find(h.added.begin(), h.added.end(), it->second), h.added.end())
        << "ID " << id << " holds " << it->second;
  }
  EXPECT_EQ(final.size(), expected) << "the file holds entries that nobody added";
  std::printf("concurrency stress: %d successful operations replayed (%d deletes found nothing), "
              "%zu entries at the end, all accounted for\n",
              replayed, notFound, final.size());
}

}  // namespace
}  // namespace vup::testing
