/*
 * Checks how settings are loaded from a home directory, and the path expansion and integer parsing
 * used by the same library. Environments are passed in as functions, so a temporary directory
 * plays HOME and the process's own environment stays untouched. Most load tests share a fixture
 * that pins the umask, owns the home and writes a candidate file before calling Load; the value
 * table runs on the same fixture, one home per row. Other tests put a blocking file in the way or
 * start several loaders at once. The last two tables call expandPath and ParseInt directly and
 * need no files.
 */
#include "config/config.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "config/jsonvalue.hpp"
#include "config/number.hpp"
#include "config/paths.hpp"
#include "support/support.hpp"

namespace vup::config {
namespace {

using vup::testing::Exists;
using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// The lambda holds its own copy of the map, so the returned function outlives the argument. A name
// not in the map gives nullopt, while one mapped to "" gives an empty string; HomeMissingOrEmpty
// needs both.
Getenv envWith(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The expected bytes, with no newline after the closing brace. The home is pasted in unescaped, so
// this serves only homes without characters that JSON output escapes.
std::string firstRunFile(const std::string& home) {
  return "{\n  \"dblocation\": \"" + home + "/.vup.db\",\n  \"defaultlimit\": 20,\n  \"maxentrysize\": 0\n}";
}

// GoogleTest builds a new fixture object for each test, so no test sees files that another left in
// home_.
class ConfigLoad : public ::testing::Test {
 protected:
  // The umask takes bits off the modes of new files and directories. With 022 fixed, the 0755 and
  // 0644 checked below do not depend on the shell that started the tests.
  void SetUp() override { oldMask_ = ::umask(022); }
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { ::umask(oldMask_); }
  std::string dir() const { return home_ / ".config/vup"; }
  void writeConfig(const std::string& name, const std::string& text) {
    // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(MkdirAll(dir(), 0755));
    WriteFile(dir() + "/" + name, text);
  }
  Result<Config> load() { return Load(envWith({{"HOME", home_.path()}})); }

  TempDir home_;
  mode_t oldMask_ = 0;
};

TEST_F(ConfigLoad, FirstRunWritesTheDefaultsByteForByte) {
  auto c = load();
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value. The checks below rely on the same rule.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DefaultLimit, 20);
  EXPECT_EQ(c->MaxEntrySize, 0);
  EXPECT_EQ(c->DBPath(), home_.path() + "/.vup.db");

  EXPECT_EQ(vup::testing::ModeOf(dir()), 0755u);
  EXPECT_EQ(vup::testing::ModeOf(dir() + "/config.json"), 0644u);
  EXPECT_EQ(ReadFile(dir() + "/config.json"), firstRunFile(home_.path()));

  // Read back, it gives the same values; no temporary file is left behind.
  auto again = load();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->DefaultLimit, 20);
  EXPECT_EQ(again->DBPath(), home_.path() + "/.vup.db");
  // Every name except the two dot entries is collected, so a leftover under any name breaks the
  // comparison. With a single name expected, readdir's order does not matter; if opendir fails,
  // the empty list fails the check too.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigLoad, FirstRunEscapesTheHomeDirectory) {
  TempDir base;
  std::string home = base / "a<b>&\"c";
  ASSERT_TRUE(MkdirAll(home, 0755));
  auto c = Load(envWith({{"HOME", home}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(
      ReadFile(home + "/.config/vup/config.json"),
      "{\n  \"dblocation\": \"" + base.path() +
          "/a\\u003cb\\u003e\\u0026\\\"c/.vup.db\",\n  \"defaultlimit\": 20,\n  \"maxentrysize\": 0\n}");
  EXPECT_EQ(c->DBPath(), home + "/.vup.db");
  auto again = Load(envWith({{"HOME", home}}));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->DBPath(), home + "/.vup.db");
}

// The file sets one key. The other two settings get their defaults in memory, and the text on disk
// must stay as the user wrote it.
TEST_F(ConfigLoad, AnExistingFileIsReadAndNotRewritten) {
  const std::string text = "{\"defaultLimit\": 5}";
  writeConfig("config.json", text);
  auto c = load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DefaultLimit, 5);
  EXPECT_EQ(c->MaxEntrySize, 0);
  EXPECT_EQ(c->DBPath(), home_.path() + "/.vup.db");
  EXPECT_EQ(ReadFile(dir() + "/config.json"), text);
}

// One row of the conversion table. When error is set, the test returns before it looks at limit,
// maxSize and db, so those rows fill them with zeros and "".
struct ValueCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string json;
  int64_t limit;
  int64_t maxSize;
  std::string db;     // relative to HOME when it starts with "~"
  std::string error;  // non-empty: Load fails and its text contains this
};

class ConfigValues : public ConfigLoad, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ConfigValues, Converts) {
  const ValueCase& tc = GetParam();
  writeConfig("config.json", tc.json);
  auto c = load();
  if (!tc.error.empty()) {
    ASSERT_FALSE(c) << "loaded " << tc.json;
    EXPECT_NE(c.error().Text().find(tc.error), std::string::npos) << c.error().Text();
    return;
  }
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DefaultLimit, tc.limit);
  EXPECT_EQ(c->MaxEntrySize, tc.maxSize);
  std::string db = tc.db;
  // Only the leading "~" is replaced: "~/.vup.db" becomes the home's path followed by "/.vup.db".
  // Rows such as "/h" or "42" are compared as they stand.
  if (!db.empty() && db[0] == '~') db = home_.path() + db.substr(1);
  EXPECT_EQ(c->DBPath(), db);
}

// Text is read with base prefixes: "0x10" is 16, "0b11" is 3, and both "017" and "0o20" are octal,
// 15 and 16. Numbers lose their fraction toward zero, so 7.9 gives 7 and -2.5 gives -2, not -3.
// The out-of-range row holds 2^64-1, which does not fit int64_t. The lambda at the end names each
// test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigValues,
    ::testing::Values(
        ValueCase{"KeysInAnyCase", R"({"DEFAULTLIMIT": 3, "MaxEntrySIZE": 9, "DbLocation": "/h"})", 3, 9,
                  "/h", ""},
        ValueCase{"UnknownKeysIgnored", R"({"colour": "red", "defaultLimit": 4})", 4, 0, "~/.vup.db", ""},
        ValueCase{"TextHoldingInteger", R"({"defaultLimit": "7"})", 7, 0, "~/.vup.db", ""},
        ValueCase{"TextWithBasePrefixes", R"({"defaultLimit": "0x10", "maxEntrySize": "0b11"})", 16, 3,
                  "~/.vup.db", ""},
        ValueCase{"TextLeadingZeroOctal", R"({"defaultLimit": "017", "maxEntrySize": "0o20"})", 15, 16,
                  "~/.vup.db", ""},
        ValueCase{"EmptyTextIsZero", R"({"defaultLimit": ""})", 0, 0, "~/.vup.db", ""},
        ValueCase{"FractionCutTowardZero", R"({"defaultLimit": 7.9, "maxEntrySize": -2.5})", 7, -2,
                  "~/.vup.db", ""},
        ValueCase{"BooleansAsIntegers", R"({"defaultLimit": true, "maxEntrySize": false})", 1, 0, "~/.vup.db",
                  ""},
        ValueCase{"NullKeepsTheDefault", R"({"defaultLimit": null})", 20, 0, "~/.vup.db", ""},
        ValueCase{"NumberAsLocation", R"({"dbLocation": 42})", 20, 0, "42", ""},
        ValueCase{"FractionAsLocation", R"({"dbLocation": 1.5})", 20, 0, "1.5", ""},
        ValueCase{"BooleanAsLocation", R"({"dbLocation": true})", 20, 0, "1", ""},
        // Numbers in decimal notation, never with an exponent.
        ValueCase{"SmallNumberAsLocation", R"({"dbLocation": 1e-07})", 20, 0, "0.0000001", ""},
        ValueCase{"LargeNumberAsLocation", R"({"dbLocation": 1e21})", 20, 0, "1000000000000000000000", ""},
        ValueCase{"NegativeFractionAsLocation", R"({"dbLocation": -2.5E-3})", 20, 0, "-0.0025", ""},
        ValueCase{"FractionWithManyDigitsAsLocation", R"({"dbLocation": 123456789.125})", 20, 0,
                  "123456789.125", ""},
        ValueCase{"EmptyLocation", R"({"dbLocation": ""})", 0, 0, "",
                  "config.json is empty: set it to the history file's path"},
        ValueCase{"TildeExpanded", R"({"dbLocation": "~/hist//x/../db"})", 20, 0, "~/hist/db", ""},
        ValueCase{"RelativeStaysRelative", R"({"dbLocation": "data/h.db"})", 20, 0, "data/h.db", ""},
        ValueCase{"TextNotAnInteger", R"({"defaultLimit": "ten"})", 0, 0, "", "'defaultLimit'"},
        ValueCase{"ObjectForInteger", R"({"maxEntrySize": {}})", 0, 0, "", "'maxEntrySize'"},
        ValueCase{"ArrayForLocation", R"({"dbLocation": ["a"]})", 0, 0, "", "'dbLocation'"},
        ValueCase{"IntegerOutOfRange", R"({"defaultLimit": 18446744073709551615})", 0, 0, "",
                  "'defaultLimit'"},
        ValueCase{"EmptyFile", "", 0, 0, "", "While parsing config: "},
        ValueCase{"NotJSON", "defaultLimit = 5", 0, 0, "", "While parsing config: "},
        ValueCase{"NotAnObject", "[1, 2]", 0, 0, "", "While parsing config: "},
        ValueCase{"TrailingGarbage", "{} {}", 0, 0, "", "While parsing config: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The files are added from weaker to stronger: config.yaml wins over config, then config.toml wins
// over config.yaml. The differing limits 3, 2 and 1 show which file was read. The extension does
// not choose a format, since all three hold JSON.
TEST_F(ConfigLoad, CandidateNamesInOrderAllReadAsJSON) {
  writeConfig("config.yaml", R"({"defaultLimit": 2})");
  writeConfig("config", R"({"defaultLimit": 3})");
  auto c = load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DefaultLimit, 2);
  EXPECT_FALSE(Exists(dir() + "/config.json"));  // a found file means no first run

  writeConfig("config.toml", R"({"defaultLimit": 1})");
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DefaultLimit, 1);

  // A directory named like a candidate is passed over.
  ASSERT_EQ(::mkdir((dir() + "/config.json").c_str(), 0755), 0);
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DefaultLimit, 1);
}

// The directory is passed over as a candidate, so the load goes on to a first run, and there the
// name is already taken. That must be an error, not a silent use of the defaults.
TEST_F(ConfigLoad, ConfigJSONDirectoryWithoutOtherCandidates) {
  ASSERT_TRUE(MkdirAll(dir() + "/config.json", 0755));
  auto c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "Config File \"" + dir() + "/config.json\" Already Exists");
}

TEST(ConfigFirstRun, TheExistingPathIsQuotedWithEscapes) {
  TempDir base;
  // The name holds quotes, a tab and the escape byte 0x1b. The message must show them as \", \t
  // and \x1b, so that no raw control byte reaches a terminal.
  const std::string home = base / "say \"hi\"\tthere\x1b";
  ASSERT_TRUE(MkdirAll(home + "/.config/vup/config.json", 0755));
  auto c = Load(envWith({{"HOME", home}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "Config File \"" + base.path() +
                                  "/say \\\"hi\\\"\\tthere\\x1b/.config/vup/config.json\" Already Exists");
}

// Loads on a thread of its own, so that a load that blocks fails the test
// instead of hanging it.
Result<Config> loadWithin(const Getenv& env, std::chrono::seconds limit) {
  // The async policy is needed: a deferred task would not start until get(), and wait_for would
  // never report it ready. The environment is captured by value, so the thread does not depend on
  // the caller's reference.
  auto run = std::async(std::launch::async, [env] { return Load(env); });
  if (run.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Load is still blocked after " << limit.count() << " s";
    // Returning here would hang after all, because the destructor of a future from std::async
    // waits for its thread. Ending the process is the only way out of a blocked load.
    std::abort();
  }
  return run.get();
}

TEST_F(ConfigLoad, OnlyARegularFileOfAFewMiBIsRead) {
  ASSERT_TRUE(MkdirAll(dir(), 0755));
  const std::string path = dir() + "/config.json";
  // Holds the link targets, outside the config directory, so that only the link itself stands
  // where a candidate is looked for.
  TempDir other;
  WriteFile(other / "real.json", R"({"defaultLimit": 4})");
  // Each make puts a different thing at the same path. An ASSERT inside one leaves only that
  // lambda, so the load below still runs.
  const struct {
    const char* what;
    std::function<void()> make;
    std::string error;  // empty: loads, with defaultLimit 4
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "open " + path + ": not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "open " + path + ": not a regular file"},
      {"link to a FIFO elsewhere",
       [&] {
         ASSERT_EQ(::mkfifo((other / "fifo").c_str(), 0644), 0);
         ASSERT_EQ(::symlink((other / "fifo").c_str(), path.c_str()), 0);
       },
       "open " + path + ": not a regular file"},
      {"5 MiB file",
       [&] {
         WriteFile(path, "{}");
         // truncate grows the two-byte file to 5 << 20 = 5242880 bytes without writing them; the
         // limit of 4 MiB is 4194304.
         ASSERT_EQ(::truncate(path.c_str(), 5 << 20), 0);
       },
       "read " + path + ": larger than 4 MiB"},
      {"link to a regular file",
       [&] { ASSERT_EQ(::symlink((other / "real.json").c_str(), path.c_str()), 0); }, ""},
  };
  // The path is cleared before each case. unlink removes a link and not its target, so real.json
  // and /dev/zero are not touched; in the first round there is nothing to remove, and the result
  // is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    c.make();
    auto got = loadWithin(envWith({{"HOME", home_.path()}}), std::chrono::seconds(5));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->DefaultLimit, 4);
    } else {
      ASSERT_FALSE(got);
      // rfind with position 0 can match only at the start, so this is a prefix check that allows
      // further text after the reason.
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
    }
  }
}

// An empty HOME counts as a missing one. Load refuses both, while DefaultConfig has no way to fail
// here and falls back to a relative ".vup.db".
TEST_F(ConfigLoad, HomeMissingOrEmpty) {
  for (auto env : {envWith({}), envWith({{"HOME", ""}})}) {
    auto c = Load(env);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "$HOME is not defined");
  }
  EXPECT_EQ(DefaultConfig(envWith({})).DBLocation, ".vup.db");
}

TEST_F(ConfigLoad, DirectoryThatCannotBeCreated) {
  WriteFile(home_ / ".config", "a file in the way");
  auto c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "mkdir " + home_.path() + "/.config: not a directory");
}

// Many processes starting together on a first run: every one gets the
// defaults, none fails, and the file is whole.
TEST(ConfigConcurrency, FirstRunsRacingAllSucceed) {
  // The race is decided by timing, so it is repeated, each round with a new home in which the file
  // does not exist yet.
  for (int round = 0; round < 20; ++round) {
    TempDir home;
    std::vector<std::thread> threads;
    // Ints and not bools, because vector<bool> packs neighbours into one word and the threads'
    // writes would then race. Here each thread writes its own element, and they are read only
    // after the joins.
    std::vector<int> ok(8, 0);
    for (size_t i = 0; i < ok.size(); ++i) {
      // The index is captured by value since the loop changes it while threads run; the rest is
      // shared by reference and outlives them through the joins below.
      threads.emplace_back([&, i] {
        auto c = Load(envWith({{"HOME", home.path()}}));
        ok[i] = c && c->DefaultLimit == 20 && c->DBPath() == home.path() + "/.vup.db";
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << "round " << round << " loader " << i;
    EXPECT_EQ(ReadFile(home / ".config/vup/config.json"), firstRunFile(home.path()));
  }
}

// "~x" is joined to this user's home, not looked up as a user named x. Repeated slashes, "." and
// ".." are resolved, so "~/a//b/./c/../d/" ends in a/b/d. A tilde elsewhere stays, and the empty
// path stays empty.
TEST(ExpandPath, Table) {
  auto env = envWith({{"HOME", "/home/alice"}});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~/x/y", "/home/alice/x/y"},
      {"~", "/home/alice"},
      {"~x", "/home/alice/x"},
      {"~/a//b/./c/../d/", "/home/alice/a/b/d"},
      {"rel/x", "rel/x"},
      {"/abs/~", "/abs/~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPath(c.in, env), c.want) << c.in;
  // Without HOME the path comes back unchanged, tilde included.
  EXPECT_EQ(expandPath("~/x", envWith({})), "~/x");
}

// A leading 0 means octal, so "017" is 15 and "08" fails on its 8. An underscore may stand between
// digits or right after a base prefix, as in "0x_1f", but not first, last or doubled. The
// magnitude 9223372036854775808 fits only with a minus sign.
TEST(ParseInt, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F", 31},
      {"0b101", 5},
      {"0o17", 15},
      {"017", 15},
      {"-0x10", -16},
      {"1_000", 1000},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x_1f", 31},
      {"0_17", 15},
      {"08", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0x", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    }
  }
  // Bad syntax and a value too large have different reasons, and both quote the input.
  EXPECT_EQ(ParseInt("abc").error().Text(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Text(),
            "parsing \"9223372036854775808\": value out of range");
}

}  // namespace
}  // namespace vup::config
