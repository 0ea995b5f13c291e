// The processes that the reliability tests kill and race: each works on one
// history file through the real store and reports every step on standard
// output, one write(2) per line, so that a line is either whole or absent
// when the process dies.
//
//   worker save PATH FIRST COUNT      ops FIRST.. in turn: add, delete the
//                                     oldest entry, plain save, add; prints
//                                     "R" once loaded, "B i A value" /
//                                     "B i D id" / "B i S" before op i and
//                                     "E i [id]" after it succeeded
//   worker stress PATH SEED COUNT TAG COUNT random adds and deletes; prints
//                                     "A id value", "D id" or "N id" (not
//                                     found) for each
//   worker append PATH FIRST COUNT    adds AppendValue(i) for i FIRST.. in
//                                     turn; prints "R" once loaded, "B i"
//                                     before add i and "E i id" after it
//   worker monitor PATH COUNT         the real monitor over a backend that
//                                     hands it COUNT texts; runs until SIGTERM
// Any other failure prints "X message" and exits 1.
//
// With VUP_LOCK_JOURNAL set, every taking and releasing of the history's
// lock is appended to that file while the lock is held, so the journal's
// order is the order in which the processes held the lock:
//   "L TAG"           TAG has just taken the lock
//   "U TAG LINE"      TAG is about to release it; LINE is the history
//                     file's last line at that moment
// TAG is the stress worker's tag, or "monitor".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "append_values.hpp"
#include "clipboard/clipboard.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "service/monitor.hpp"

namespace {

using vup::database::Database;

struct LockJournal {
  int fd = -1;
  std::string tag;
  std::string history;
};
LockJournal journal;

bool writeAll(int fd, const std::string& out) {
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool isHistoryLock(int fd) {
  char buf[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  return std::string_view(buf, static_cast<size_t>(n)).ends_with("/.history.lock");
}

std::string lastLine(const std::string& path) {
  std::string all;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (all.empty() || all.back() != '\n') return all.empty() ? "" : "(unterminated)";
  all.pop_back();
  const size_t nl = all.rfind('\n');
  return nl == std::string::npos ? all : all.substr(nl + 1);
}

void startJournal(const std::string& tag, const std::string& history) {
  const char* path = std::getenv("VUP_LOCK_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  journal.fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  journal.tag = tag;
  journal.history = history;
}

}  // namespace

// The store's lock goes through flock(2); this definition takes the place of
// the C library's in this program and journals the history's lock.
extern "C" int flock(int fd, int op) noexcept {
  const bool watched = journal.fd >= 0 && isHistoryLock(fd);
  if (watched && (op & LOCK_UN) != 0) {
    if (!writeAll(journal.fd, "U " + journal.tag + " " + lastLine(journal.history) + "\n")) std::_Exit(3);
  }
  const int r = static_cast<int>(::syscall(SYS_flock, fd, op));
  if (watched && r == 0 && (op & LOCK_EX) != 0) {
    if (!writeAll(journal.fd, "L " + journal.tag + "\n")) std::_Exit(3);
  }
  return r;
}

namespace {

void line(const std::string& s) {
  std::string out = s + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(1, out.data() + off, out.size() - off);
    if (n <= 0) std::_Exit(2);
    off += static_cast<size_t>(n);
  }
}

[[noreturn]] void fail(const std::string& what) {
  line("X " + what);
  std::exit(1);
}

std::unique_ptr<Database> load(const std::string& path) {
  auto db = Database::Load(path);
  if (!db) fail("load: " + db.error().Text());
  return std::move(*db);
}

int save(const std::string& path, long first, long count) {
  auto db = load(path);
  line("R");
  for (long i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 1: {
        auto all = db->List(0);
        if (all.empty()) break;
        const std::string id = all.back()->ID;
        line("B " + n + " D " + id);
        if (auto st = db->Delete(id); !st) fail("delete: " + st.error().Text());
        line("E " + n);
        break;
      }
      case 2:
        line("B " + n + " S");
        if (auto st = db->Save(); !st) fail("save: " + st.error().Text());
        line("E " + n);
        break;
      default: {
        const std::string value = "crash-" + n;
        line("B " + n + " A " + value);
        auto e = db->Add(value);
        if (!e) fail("add: " + e.error().Text());
        line("E " + n + " " + (*e)->ID);
      }
    }
  }
  return 0;
}

int append(const std::string& path, long first, long count) {
  auto db = load(path);
  line("R");
  for (long i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    line("B " + n);
    auto e = db->Add(vup::testing::AppendValue(i));
    if (!e) fail("add: " + e.error().Text());
    line("E " + n + " " + (*e)->ID);
  }
  return 0;
}

int stress(const std::string& path, unsigned seed, long count, const std::string& tag) {
  startJournal(tag, path);
  auto db = load(path);
  std::mt19937 rng(seed);
  for (long i = 0; i < count; ++i) {
    if (rng() % 8 == 0) {
      if (auto st = db->Refresh(); !st) fail("refresh: " + st.error().Text());
    }
    auto all = db->List(0);
    if (all.empty() || rng() % 2 == 0) {
      const std::string value = tag + "-" + std::to_string(i);
      auto e = db->Add(value);
      if (!e) fail("add: " + e.error().Text());
      line("A " + (*e)->ID + " " + value);
    } else {
      const std::string id = all[rng() % all.size()]->ID;
      auto st = db->Delete(id);
      if (st) {
        line("D " + id);
      } else if (st.error().Is(vup::database::ErrNotFound)) {
        line("N " + id);
      } else {
        fail("delete: " + st.error().Text());
      }
    }
  }
  return 0;
}

// Hands out "monitor-0".."monitor-<count-1>" a few milliseconds apart on the
// first watch, then keeps every stream open until the monitor is stopped.
class CountingClipboard : public vup::clipboard::Clipboard {
 public:
  explicit CountingClipboard(long count) : count_(count) {}
  ~CountingClipboard() override {
    for (auto& t : tasks_) t.join();
  }
  vup::Result<std::string> Read() override { return std::string(); }
  vup::Status Write(const std::string&) override { return {}; }
  std::shared_ptr<vup::clipboard::TextStream> Watch(const vup::core::Context& ctx) override {
    auto stream = std::make_shared<vup::clipboard::TextStream>();
    const long count = tasks_.empty() ? count_ : 0;
    tasks_.emplace_back([stream, ctx, count] {
      for (long i = 0; i < count && !ctx.Cancelled(); ++i) {
        if (!stream->Send("monitor-" + std::to_string(i), ctx)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ctx.Wait();
      stream->Close();
    });
    return stream;
  }

 private:
  long count_;
  std::vector<std::thread> tasks_;
};

int monitor(const std::string& path, long count) {
  startJournal("monitor", path);
  auto db = load(path);
  vup::config::Config cfg;
  cfg.DBLocation = path;
  auto m = vup::service::NewMonitor(cfg, *db,
                                    [count]() -> vup::Result<std::unique_ptr<vup::clipboard::Clipboard>> {
                                      return std::make_unique<CountingClipboard>(count);
                                    });
  if (!m) fail("monitor: " + m.error().Text());
  if (auto st = (*m)->Run(); !st) fail("run: " + st.error().Text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "save" && argc == 5) return save(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (mode == "stress" && argc == 6)
    return stress(argv[2], static_cast<unsigned>(std::atol(argv[3])), std::atol(argv[4]), argv[5]);
  if (mode == "append" && argc == 5) return append(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (mode == "monitor" && argc == 4) return monitor(argv[2], std::atol(argv[3]));
  fail("usage: worker save|append|stress|monitor ...");
}
