// Google Benchmark figures of the history store on generated histories of
// 1,000, 10,000 and 60,000 entries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "history_gen.hpp"

namespace {

using vup::database::Database;

// One directory per run, removed at exit.
// Never destroyed, so the exit handler can still read it.
const std::string* kept = nullptr;

// Creates the directory on the first call and returns the same path afterwards. The static is a
// reference to a heap string that is never freed, so the path outlives static destruction. The
// exit handler captures nothing and reaches it through `kept`, which is therefore set before the
// handler is registered.
const std::string& benchDir() {
  static const std::string& dir = *[] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vup-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    kept = new std::string(tmpl);
    std::atexit([] { std::system(("rm -rf '" + *kept + "'").c_str()); });
    return kept;
  }();
  return dir;
}

// Generates each size once. Map nodes don't move when others are inserted, so a returned reference
// stays valid while further sizes are added.
const std::string& historyText(size_t n) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, vup::bench::GenerateHistory(n)).first;
  return it->second;
}

// A fresh copy of the n-entry history file; returns its path.
std::string freshFile(size_t n, const std::string& name) {
  // Name and size both go into the file name, so "add" and "delete" at 1,000 entries become
  // add1000.db and delete1000.db. Opening with "wb" truncates, which undoes what an earlier run of
  // the same benchmark changed.
  const std::string path = benchDir() + "/" + name + std::to_string(n) + ".db";
  FILE* f = std::fopen(path.c_str(), "wb");
  const std::string& text = historyText(n);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::remove((benchDir() + "/." + name + std::to_string(n) + ".db.lock").c_str());
  return path;
}

// Turns a failed load into a skipped benchmark and a null pointer. Callers that use the store must
// test for null first; BM_Delete, for one, calls it before its timed loop.
std::unique_ptr<Database> mustLoad(const std::string& path, benchmark::State& state,
                                   const vup::database::LoadOptions& options = {}) {
  auto db = Database::Load(path, options);
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return nullptr;
  }
  return std::move(*db);
}

// The file is written once, outside the timing. Each iteration loads it anew and also destroys the
// store, so teardown is part of the figure.
void BM_Load(benchmark::State& state) {
  const std::string path = freshFile(static_cast<size_t>(state.range(0)), "load");
  for (auto _ : state) {
    auto db = mustLoad(path, state);
    benchmark::DoNotOptimize(db);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * historyText(static_cast<size_t>(state.range(0))).size()));
}

// Loading 60,000 entries with the string scanner held to one instruction set.
void BM_LoadWithISA(benchmark::State& state) {
  using vup::database::ScanISA;
  const auto isa = static_cast<ScanISA>(state.range(0));
  // Tested before the large file is generated and written, so an unsupported set costs nothing and
  // its instructions are never executed.
  if (!vup::database::Supported(isa)) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const std::string path = freshFile(60000, "isa");
  for (auto _ : state) {
    auto db = mustLoad(path, state, {.scan = {.isa = isa}});
    benchmark::DoNotOptimize(db);
  }
  state.SetLabel(isa == ScanISA::kPortable ? "portable"
                 : isa == ScanISA::kSSE2   ? "SSE2"
                 : isa == ScanISA::kAVX2   ? "AVX2"
                                           : "AVX-512");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * historyText(60000).size()));
}

// The short way alone over the 60,000-entry text held in memory, one
// instruction set at a time: no file, no records, no index.
void BM_ScanLinesWithISA(benchmark::State& state) {
  using vup::database::ScanISA;
  const auto isa = static_cast<ScanISA>(state.range(0));
  if (!vup::database::Supported(isa)) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const vup::database::ScanOptions options{.isa = isa};
  const std::string& text = historyText(60000);
  const char* const end = text.data() + text.size();
  for (auto _ : state) {
    vup::database::ScannedLine line;
    size_t lines = 0;
    for (const char* p = text.data(); p < end;) {
      const size_t len = vup::database::ScanCanonicalLine(p, end, line, options);
      // Zero means the line was not accepted. The break leaves only the inner loop; the skip is
      // what ends the outer one.
      if (len == 0) {
        state.SkipWithError("a generated line left the short way");
        break;
      }
      // The length excludes the newline: a 100-byte line at offset 0 puts the next at 101. Every
      // generated line ends in a newline, so the last step lands exactly on `end`.
      p += len + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetLabel(isa == ScanISA::kPortable ? "portable"
                 : isa == ScanISA::kSSE2   ? "SSE2"
                 : isa == ScanISA::kAVX2   ? "AVX2"
                                           : "AVX-512");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_List20(benchmark::State& state) {
  auto db = mustLoad(freshFile(static_cast<size_t>(state.range(0)), "list"), state);
  if (!db) return;
  for (auto _ : state) benchmark::DoNotOptimize(db->List(20));
}

void BM_MostRecent(benchmark::State& state) {
  auto db = mustLoad(freshFile(static_cast<size_t>(state.range(0)), "recent"), state);
  if (!db) return;
  for (auto _ : state) benchmark::DoNotOptimize(db->MostRecent());
}

// The monitor storing one new text: AddIfNew on a loaded store; with
// maxAge set (a year, so that nothing is due), the same with the age check.
void addIfNew(benchmark::State& state, const vup::database::AddOptions& options, const char* name) {
  auto db = mustLoad(freshFile(static_cast<size_t>(state.range(0)), name), state);
  if (!db) return;
  int64_t i = 0;
  for (auto _ : state) {
    // Keep the ID space from filling up on long runs (the scan's count: the
    // exact Count reads every line, which the monitor never does per copy).
    if (db->Current().Count() > 64000) {
      state.PauseTiming();
      db->Delete(db->MostRecent()->ID);
      state.ResumeTiming();
    }
    auto e = db->AddIfNew("copied text number " + std::to_string(i++), options);
    if (!e || !*e) state.SkipWithError("add failed");
  }
}

void BM_AddIfNew(benchmark::State& state) { addIfNew(state, {}, "add"); }

void BM_AddIfNewMaxAge(benchmark::State& state) {
  vup::database::AddOptions options;
  options.maxAge = std::chrono::hours(24 * 365 * 100);
  addIfNew(state, options, "addage");
}

void BM_Delete(benchmark::State& state) {
  auto db = mustLoad(freshFile(static_cast<size_t>(state.range(0)), "delete"), state);
  if (!db) return;
  // Listed once before timing, so choosing the next ID costs only an index step.
  auto all = db->List(0);
  size_t next = 0;
  for (auto _ : state) {
    if (next == all.size()) break;
    if (!db->Delete(all[next++]->ID)) state.SkipWithError("delete failed");
  }
}

BENCHMARK(BM_Load)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadWithISA)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLinesWithISA)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List20)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MostRecent)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddIfNew)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddIfNewMaxAge)->Arg(1000)->Arg(60000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delete)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
