// The synced history's figures, side by side in one run:
//
//   - an import of 10,000 new entries from another device's log into a
//     history of 1,000, against the same 10,000 entries appended to such a
//     history locally in one batch (target: at most 2x), with the monitor's
//     way of storing them one copy at a time beside it for scale;
//   - the CPU time of an import after one new record on a 65,536-entry
//     peer log, appended in place and written anew (target: 2 ms);
//   - the CPU time of a real monitor with "syncDir" set and nothing
//     changing, over IDLE seconds (argument 1; 0 skips it), on an X server
//     of its own (target: 0), after which one copy made on another device
//     must still arrive.
//
// Exits 1 when a target is missed or a check fails. Works in $TMPDIR.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "database/database.hpp"
#include "os/clock.hpp"
#include "support/desktop.hpp"
#include "support/support.hpp"
#include "sync/syncer.hpp"

namespace {

using namespace vup;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEntries = 10000;
constexpr int kSizes[] = {1000, 50000};  // entries the history holds before
constexpr int kRounds = 5;

std::string valueOf(const char* what, int i) {
  // Texts of the sizes people copy: a word to a paragraph.
  std::string v = std::string(what) + " " + std::to_string(i) + " ";
  v.append(static_cast<size_t>(i % 7) * 37, "lorem ipsum dolor "[i % 18]);
  return v;
}

std::unique_ptr<database::Database> freshHistory(const std::string& path, int existing) {
  std::filesystem::remove(path);
  auto db = database::Database::Load(path);
  if (!db) throw std::runtime_error(db.error().Text());
  std::vector<database::Entry> old;
  for (int i = 0; i < existing; ++i) {
    database::Entry e;
    e.Value = valueOf("local", i);
    e.DateTime = os::Now();
    old.push_back(std::move(e));
  }
  if (!(*db)->AddBatch(std::move(old))) throw std::runtime_error("cannot fill the history");
  return std::move(*db);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string recordLine(int i) {
  sync::Record r;
  r.id = sync::Identity::Random();
  r.value = valueOf("remote", i);
  r.time = os::Now();
  r.device = "other";
  return *sync::EncodeRecord(r);
}

// Whether every target was met; what was missed is printed as NOT met.
struct Targets {
  bool missed = false;
  void Met(bool met) { missed = missed || !met; }
};

bool importFigures(const std::string& work, int existing, Targets& targets) {
  const std::string shared = work + "/shared";
  std::filesystem::create_directories(shared);
  // What the other device's log gains: 10,000 entry records.
  std::string grown;
  for (int i = 0; i < kEntries; ++i) grown += recordLine(i);
  std::vector<double> imports, batches, copies;
  for (int round = 0; round < kRounds; ++round) {
    // Alternating, so that neither side always runs on a warmer cache.
    {
      // A device that has synced before: its state has read the other
      // device's log, which then grows by 10,000 entries.
      auto db = freshHistory(work + "/import.db", existing);
      std::filesystem::remove(work + "/vup-sync.state");
      const std::string first = recordLine(kEntries);
      vup::testing::WriteFile(shared + "/other.jsonl", first);
      config::Config cfg;
      cfg.SyncDir = shared;
      cfg.Device = "this";
      const auto log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
      {
        sync::Syncer before(cfg, work, *db, log);
        if (!before.Import()) return false;
      }
      vup::testing::WriteFile(shared + "/other.jsonl", first + grown);
      sync::Syncer syncer(cfg, work, *db, log);
      const auto t0 = Clock::now();
      auto r = syncer.Import();
      imports.push_back(seconds(Clock::now() - t0));
      if (!r || r->offered != kEntries) {
        std::fprintf(stderr, "import failed or incomplete\n");
        return false;
      }
      auto check = database::Database::Load(work + "/import.db");
      if (!check || (*check)->Count() != static_cast<size_t>(kEntries + existing + 1)) {
        std::fprintf(stderr, "the imported history does not hold every entry\n");
        return false;
      }
    }
    {
      auto db = freshHistory(work + "/local.db", existing);
      std::vector<database::Entry> batch;
      for (int i = 0; i < kEntries; ++i) {
        database::Entry e;
        e.Value = valueOf("remote", i);
        e.DateTime = os::Now();
        e.Sync = sync::Identity::Random().Hex();
        batch.push_back(std::move(e));
      }
      const auto t0 = Clock::now();
      auto n = db->AddBatch(std::move(batch));
      batches.push_back(seconds(Clock::now() - t0));
      if (!n || *n != static_cast<size_t>(kEntries)) return false;
    }
    if (round == 0) {
      auto db = freshHistory(work + "/copies.db", existing);
      const auto t0 = Clock::now();
      for (int i = 0; i < kEntries; ++i) {
        database::AddOptions o;
        o.sync = sync::Identity::Random().Hex();
        if (!db->AddIfNew(valueOf("remote", i), o)) return false;
      }
      copies.push_back(seconds(Clock::now() - t0));
    }
  }
  const double imp = median(imports), bat = median(batches);
  const double ratio = imp / bat;
  std::printf(
      "  import of %d new entries into %d: %.3f s; appended locally in one batch: %.3f s: %.2fx (%s: at most "
      "2x)\n",
      kEntries, existing, imp, bat, ratio, ratio <= 2.0 ? "met" : "NOT met");
  std::printf("  for scale, the monitor storing them one copy at a time: %.3f s\n", copies[0]);
  targets.Met(ratio <= 2.0);
  return true;
}

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU time of an import after one new record on a peer log of 65,536,
// into a history that took that log in (target: at most 2 ms), both as an
// append in place and as the sync engine delivers it: a new file.
bool oneRecordFigures(const std::string& work, Targets& targets) {
  constexpr int kLog = 65536;
  const std::string shared = work + "/one-shared";
  std::filesystem::create_directories(shared);
  std::string log;
  for (int i = 0; i < kLog; ++i) log += recordLine(i);
  vup::testing::WriteFile(shared + "/other.jsonl", log);
  std::filesystem::remove(work + "/one.db");
  std::filesystem::remove(work + "/vup-sync.state");
  auto db = database::Database::Load(work + "/one.db");
  if (!db) return false;
  config::Config cfg;
  cfg.SyncDir = shared;
  cfg.Device = "this";
  cfg.MaxEntries = 50000;
  const auto quiet = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  sync::Syncer syncer(cfg, work, **db, quiet);
  if (!syncer.Import()) return false;
  bool ok = true;
  for (const bool engine : {false, true}) {
    std::vector<double> cpu;
    for (int round = 0; round < kRounds; ++round) {
      const std::string next = recordLine(kLog + round + (engine ? kRounds : 0));
      if (engine) {
        log += next;
        vup::testing::WriteFile(shared + "/.other.tmp", log);
        std::filesystem::rename(shared + "/.other.tmp", shared + "/other.jsonl");
      } else {
        std::ofstream(shared + "/other.jsonl", std::ios::app) << next;
        log += next;
      }
      const double t0 = cpuSeconds();
      auto r = syncer.Import();
      cpu.push_back(cpuSeconds() - t0);
      if (!r || r->offered != 1) {
        std::fprintf(stderr, "the one new record was not imported alone\n");
        return false;
      }
    }
    const double ms = median(cpu) * 1e3;
    std::printf("  import after one new record on a %d-entry peer log (%s): %.3f ms CPU (%s: at most 2 ms)\n",
                kLog, engine ? "a new file, as the engine writes it" : "appended in place", ms,
                ms <= 2.0 ? "met" : "NOT met");
    targets.Met(ms <= 2.0);
  }
  return ok;
}

// CPU time of a process and its threads, in nanoseconds (schedstat).
uint64_t cpuNanos(pid_t pid) {
  uint64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(t.path() / "schedstat");
    uint64_t run = 0;
    if (in >> run) total += run;
  }
  return total;
}

bool idleFigures(const std::string& work, int idleSeconds, Targets& targets) {
  using vup::testing::RunVup;
  vup::testing::XvfbServer x;
  const std::string shared = work + "/idle-shared", home = work + "/idle-home";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(home + "/.config/vup");
  vup::testing::WriteFile(home + "/.config/vup/config.json", "{\"dbLocation\": \"" + home +
                                                                 "/history.db\", \"syncDir\": \"" + shared +
                                                                 "\", \"device\": \"idle\"}\n");
  auto env = vup::testing::BaseEnv(home);
  env["DISPLAY"] = x.Display();
  const int out = ::open((work + "/idle.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  vup::testing::ChildProcess monitor({vup::testing::VupBinary(), "service", "start", "--foreground"}, env,
                                     out);
  ::close(out);
  const auto outText = [&] { return vup::testing::ReadFile(work + "/idle.out"); };
  if (!vup::testing::WaitFor([&] { return outText().find("monitor started") != std::string::npos; }, 15s)) {
    std::fprintf(stderr, "the monitor did not start:\n%s\n", outText().c_str());
    return false;
  }
  std::this_thread::sleep_for(3s);
  const uint64_t before = cpuNanos(monitor.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const uint64_t after = cpuNanos(monitor.pid());
  // Still importing after the idle period: another device's copy arrives.
  sync::Record r;
  r.id = sync::Identity::Random();
  r.value = "arrived after the idle period";
  r.time = os::Now();
  r.device = "other";
  vup::testing::WriteFile(shared + "/other.jsonl", *sync::EncodeRecord(r));
  const bool arrived = vup::testing::WaitFor(
      [&] {
        auto db = database::Database::Load(home + "/history.db");
        if (!db) return false;
        for (const auto& e : (*db)->List(0)) {
          if (e->Value == r.value) return true;
        }
        return false;
      },
      15s);
  const double ms = static_cast<double>(after - before) / 1e6;
  std::printf("  monitor with syncDir set, nothing changing: %.3f ms CPU over %d s (%s: 0)%s\n", ms,
              idleSeconds, after == before ? "met" : "NOT met",
              arrived ? "" : "; a later copy did NOT arrive");
  targets.Met(after == before);
  return arrived;
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/vup-sync-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return 1;
  bool ok = false;
  Targets targets;
  try {
    std::printf("synced history:\n");
    ok = true;
    for (int existing : kSizes) ok = importFigures(work, existing, targets) && ok;
    ok = oneRecordFigures(work, targets) && ok;
    if (idleSeconds > 0) ok = idleFigures(work, idleSeconds, targets) && ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync bench: %s\n", e.what());
    ok = false;
  }
  std::filesystem::remove_all(work);
  // A figure that failed to come fails the benchmark; a target missed only
  // under BENCH_STRICT=1, as the other benchmarks do.
  const char* strict = std::getenv("BENCH_STRICT");
  const bool failOnMiss = strict != nullptr && std::string(strict) == "1";
  return ok && !(failOnMiss && targets.missed) ? 0 : 1;
}
