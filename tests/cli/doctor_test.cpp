// `vup doctor` over real files, without a desktop: what it says of the
// history, the configuration, the monitor's state file and the systemd unit,
// that nothing it draws passes a control character, and its exit status.
// The report with a real daemon on X11 and Wayland is in
// tests/service/desktop/doctor_desktop_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// Matches a whole line, not a fragment. The line feed put in front lets the first line of the
// output match like the others, and the one required after it means a last line without a line
// feed doesn't count.
bool hasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}
// Matches a fragment anywhere, across line feeds too. Patterns that begin with "\n" pin the start
// of a line without fixing its end, which suits lines that close with an age or a system error
// text.
bool hasPart(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// `n` entries with IDs 0001.. , all within one second.
std::string manyEntries(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    char line[128];
    // The ID is the number in hex and the fraction is the same number in decimal, so both differ
    // from entry to entry: 58983 gives ID e667 and .058983. Keep `n` at 65535 or below, or the ID
    // takes a fifth digit.
    std::snprintf(line, sizeof line,
                  "{\"id\":\"%04x\",\"value\":\"v\",\"datetime\":\"2024-03-07T09:00:00.%06dZ\"}\n", i, i);
    text += line;
  }
  return text;
}

// `extra` goes to the command as environment variables for this run, which is how a test sets TZ
// or DISPLAY. The report is in `out`, and the tests expect `err` to be empty even when the status
// is 1.
RunResult doctor(const Home& home, std::map<std::string, std::string> extra = {}) {
  return home.vup({"doctor"}, std::move(extra));
}

// The expected lines quote the byte size of the history, so they can't be written in the table
// itself. The assignments after it fill them in by index, and a case inserted in the middle means
// renumbering those.
TEST(Doctor, DescribesTheHistoryFile) {
  const std::string two = HistoryText(NumberedEntries(2));
  struct Case {
    std::string what;
    std::string history;  // empty: no file
    std::string line;     // after "History: PATH, "
    // Whether the report must mention an append cut short. It is compared both ways, so a false
    // alarm fails the test as well.
    bool cut;
  } cases[] = {
      {"no file yet", "", "", false},
      {"entries only", two, std::to_string(two.size()) + " bytes, 2 entries", false},
      {"kept lines", "my notes\n" + two + "\n[1,2]", "", false},
      {"a cut append", two + "{\"id\":\"00ab\",\"value\":\"half", "", true},
      {"a cut append after an unterminated line is the user's line", "", "", false},
      {"pins", two + R"({"id":"00ac","value":"p","datetime":"2024-03-07T09:00:00Z","pinned":true})" + "\n",
       "", false},
  };
  // The two numbered entries and the pinned one make three: a pinned entry counts in both figures.
  cases[5].line = std::to_string(cases[5].history.size()) + " bytes, 3 entries, 1 pinned";
  // The three kept lines are "my notes", the empty line before the array, and "[1,2]", which
  // counts although it has no line feed and is valid JSON.
  cases[2].line =
      std::to_string(cases[2].history.size()) + " bytes, 2 entries, 3 lines kept that are not entries";
  // The half-written entry adds to the byte count but is neither an entry nor a kept line, as the
  // separate message covers it.
  cases[3].line = std::to_string(cases[3].history.size()) + " bytes, 2 entries";
  cases[4].history = two + "{\"id\":\"00ab\",\"value\":\"half\u0001";
  cases[4].line =
      std::to_string(cases[4].history.size()) + " bytes, 2 entries, 1 line kept that is not an entry";
  for (const auto& c : cases) {
    Home home(c.history);
    // Without this the file's mode would depend on how it was created, and the check below that no
    // warning about other users appears could fail.
    if (!c.history.empty()) ::chmod(home.db().c_str(), 0600);
    auto r = doctor(home);
    const std::string head = "History: " + home.db() + ", ";
    if (c.history.empty()) {
      EXPECT_TRUE(hasLine(r.out, head + "not created yet (the monitor creates it with the first text)"))
          << c.what << "\n"
          << r.out;
      EXPECT_FALSE(Exists(home.db())) << "doctor creates no history";
      continue;
    }
    EXPECT_TRUE(hasLine(r.out, head + c.line)) << c.what << "\n" << r.out;
    EXPECT_EQ(hasPart(r.out, "append cut short"), c.cut) << c.what << "\n" << r.out;
    EXPECT_FALSE(hasPart(r.out, "can be read by other users")) << c.what;
    // Compared byte for byte, so a cut tail that was repaired or a kept line that was dropped
    // would show here.
    EXPECT_EQ(ReadFile(home.db()), c.history) << "doctor changes nothing";
  }
}

// The limit falls between two whole numbers: 90% of 65536 is 58982.4, so 58982 entries stay under
// it and 58983 are the first to pass it. The advice depends on whether maxEntries is set, since a
// value of 65000 is itself above the limit and has to come down.
TEST(Doctor, WarnsFromNinetyPercentOfTheIDSpace) {
  struct Case {
    int entries;
    std::string maxEntries;  // config value, empty: unset
    std::string hint;        // empty: no warning
  } cases[] = {
      {58982, "", ""},  // just under 90 %
      {58983, "", "Set maxEntries in the configuration"},
      {58983, "65000", "Lower maxEntries in the configuration"},
  };
  for (const auto& c : cases) {
    std::string config = c.maxEntries.empty() ? "{}" : "{\"maxEntries\": " + c.maxEntries + "}";
    Home home(manyEntries(c.entries), config);
    auto r = doctor(home);
    // The count is shown in all cases, with or without the warning, so this also proves that the
    // generated entries were all read as entries with distinct IDs.
    EXPECT_TRUE(hasPart(r.out, "IDs: " + std::to_string(c.entries) + " of 65536 in use (")) << r.out;
    if (c.hint.empty()) {
      EXPECT_FALSE(hasPart(r.out, "of its IDs")) << r.out;
    } else {
      EXPECT_TRUE(hasPart(r.out, "Warning: the history uses 90% of its IDs")) << r.out;
      EXPECT_TRUE(hasPart(r.out, c.hint)) << r.out;
    }
  }
}

// The severity is part of the expected text: a key without effect or an impossible maxEntries is a
// "Problem:", an oversized maxEntrySize a "Warning:".
TEST(Doctor, NamesWhatTheConfigurationGetsWrong) {
  struct Case {
    std::string what;
    std::string config;
    std::string expect;
    bool problem;  // else a warning
  } cases[] = {
      {"a misspelt key", R"({"maxEntrys": 100})",
       "Problem: the configuration has a key vup does not read, \"maxEntrys\", so it has no effect.", true},
      {"more entries than IDs", R"({"maxEntries": 70000})",
       "Problem: maxEntries 70000 is more than the 65536 IDs", true},
      {"a size no line holds", R"({"maxEntrySize": 2000000})",
       "Warning: maxEntrySize 2000000 is beyond what a history line holds", false},
  };
  for (const auto& c : cases) {
    Home home("", c.config);
    auto r = doctor(home);
    EXPECT_TRUE(hasPart(r.out, c.expect)) << c.what << "\n" << r.out;
    EXPECT_TRUE(hasLine(r.out, "Configuration: " + home.configFile())) << r.out;
  }
  // Two limits are left out on purpose, so the settings line must also show the defaults, with 0
  // spelled out as no limit.
  Home fine("", R"({"defaultLimit": 7, "maxAge": "12h", "dedupe": "all"})");
  auto r = doctor(fine);
  EXPECT_TRUE(hasLine(r.out,
                      "Settings: defaultLimit 7, maxEntrySize 0 (no limit), maxEntries 0 (no limit), "
                      "maxAge 12h, dedupe all"))
      << r.out;
  EXPECT_FALSE(hasPart(r.out, "configuration has a key")) << r.out;
}

// The state file is written by hand, so no monitor has to run. The failure is always shown, but it
// is a problem only while it is the latest event and not a limit the user set: refused at 11:00
// after a record at 10:00 counts, while a record at 12:00 clears it.
TEST(Doctor, ReportsTheLastTextNotRecordedAndWhy) {
  struct Case {
    std::string what;
    std::string state;
    bool problem;
  } cases[] = {
      {"the store failed after the last record",
       "pid 999999\nbackend x11\nrecorded 2026-01-01T10:00:00Z\nrefused 2026-01-01T11:00:00Z\n"
       "reason all 65536 IDs are in use\n",
       true},
      {"a record came after the failure",
       "pid 999999\nbackend x11\nrecorded 2026-01-01T12:00:00Z\nrefused 2026-01-01T11:00:00Z\n"
       "reason all 65536 IDs are in use\n",
       false},
      {"a text over maxEntrySize is the user's choice",
       "pid 999999\nbackend x11\nrefused 2026-01-01T11:00:00Z\nreason text of 20 bytes, over maxEntrySize "
       "(10)\n",
       false},
  };
  for (const auto& c : cases) {
    Home home("", "{}");
    WriteFile(home.path() + "/.config/vup/vup.state", c.state, 0600);
    // The report shows local times, so the zone is fixed to make 11:00:00Z read 11:00:00 on any
    // machine.
    auto r = doctor(home, {{"TZ", "UTC0"}});
    // The missing monitor alone gives status 1, so the status can't tell these cases apart and the
    // text has to.
    EXPECT_EQ(r.status, 1) << "no monitor runs";
    EXPECT_TRUE(hasPart(r.out, "Last text not recorded: 2026-01-01 11:00:00 (")) << c.what << "\n" << r.out;
    EXPECT_EQ(
        hasPart(r.out, "Problem: the monitor could not record the last text: all 65536 IDs are in use."),
        c.problem)
        << c.what << "\n"
        << r.out;
    EXPECT_TRUE(hasPart(r.out, "Problem: no monitor is recording this history")) << "PID 999999 runs no vup";
  }
}

// Escape sequences come in by several routes: the history's path, an unknown configuration key,
// two fields of the state file and DISPLAY. Each control byte must become one "?" with the rest
// left readable, so ESC [2J shows as "?[2J".
TEST(Doctor, DrawsNoControlCharacterFromOutside) {
  Home home("", "");
  const std::string dir = home.path() + "/odd\x1b[2Jdir";
  std::filesystem::create_directories(home.path() + "/.config/vup");
  std::filesystem::create_directories(dir);
  WriteFile(home.configFile(),
            "{\"dbLocation\": \"" + home.path() + "/odd\\u001b[2Jdir/h.db\", \"evil\\u001b]2;x\\u0007\": 1}");
  WriteFile(home.path() + "/.config/vup/vup.state",
            "pid 999999\nbackend \x1b[31mx11\nrefused 2026-01-01T11:00:00Z\nreason disk\x1b]2;t\x07 full\n",
            0600);
  auto r = doctor(home, {{"DISPLAY", ":9\x1b[2J"}});
  EXPECT_EQ(r.status, 1) << r.err;
  for (char c : r.out) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and pass for control
    // characters. The cast lets UTF-8 text through.
    const auto u = static_cast<unsigned char>(c);
    ASSERT_FALSE((u < 0x20 && c != '\n') || u == 0x7f) << "byte " << int(u) << " in\n" << r.out;
  }
  EXPECT_TRUE(hasPart(r.out, "DISPLAY is set (\":9?[2J\")")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "\"evil?]2;x?\"")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "odd?[2Jdir/h.db")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "disk?]2;t? full")) << r.out;
}

TEST(Doctor, FindsTheSystemdUnitInTheUsersUnitDirectory) {
  Home home("", "{}");
  const std::string unitDir = home.path() + "/.config/systemd/user";
  std::filesystem::create_directories(unitDir);
  WriteFile(unitDir + "/vup.service", "[Service]\nExecStart=vup service start --foreground\n");
  auto r = doctor(home);
  // Without a user manager to ask (none runs for the test's HOME) the file is
  // still named.
  EXPECT_TRUE(hasPart(r.out, "\nSystemd unit: " + unitDir + "/vup.service")) << r.out;
}

TEST(Doctor, ShowsTheSyncFolderAndWhatOnlyThisMachineMayWrite) {
  TempDir shared;
  // Two different record IDs, so the second case repeats a record that is already in lap's log.
  const std::string a = "0123456789abcdef0123456789abcdef", b = "fedcba9876543210fedcba9876543210";
  const auto record = [](const std::string& id, const std::string& device) {
    return "{\"sync\":\"" + id + "\",\"value\":\"v\",\"datetime\":\"2024-03-07T09:00:00Z\",\"device\":\"" +
           device + "\"}\n";
  };
  // This log stays the same for both cases and is the second of the "2 machines seen".
  WriteFile(shared / "lap.jsonl", record(a, "lap"));
  struct Case {
    std::string what;
    std::string own;  // this machine's log
    bool problem;
  } cases[] = {
      {"its own records only", record(b, "desk"), false},
      {"a line another machine wrote into it", record(b, "desk") + record(a, "lap"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the log of the previous case. The foreign line is told by its device, "lap", inside
    // a log named for "desk".
    WriteFile(shared / "desk.jsonl", c.own);
    Home home("", "{\"syncDir\": \"" + shared.path() + "\", \"device\": \"desk\"}");
    auto r = doctor(home);
    EXPECT_TRUE(hasPart(
        r.out, "\nSync folder: " + shared.path() + ", this machine's name in it \"desk\", 2 machines seen\n"))
        << r.out;
    EXPECT_TRUE(
        hasPart(r.out, "\n  desk (this machine): " + std::to_string(c.own.size()) + " bytes, last written "))
        << r.out;
    EXPECT_TRUE(hasPart(r.out, "\n  lap: ")) << r.out;
    EXPECT_FALSE(hasPart(r.out, "a key vup does not read")) << r.out;
    EXPECT_EQ(hasPart(r.out, "Problem: 1 line in this machine's log \"desk.jsonl\" was not written by it"),
              c.problem)
        << r.out;
  }
  // Without syncDir nothing of it is shown.
  Home plain("", "{}");
  EXPECT_FALSE(hasPart(doctor(plain).out, "Sync folder")) << doctor(plain).out;
}

TEST(Doctor, ABrokenConfigurationIsAProblemAndTheRestOfTheReportUsesTheDefaults) {
  Home home("", "{\n  \"defaultLimit\": 5\n  \"dbLocation\": \"~/elsewhere.db\"\n}");
  // Placed at the default path, not at the dbLocation of the broken text, so finding it shows that
  // no setting was taken from there.
  WriteFile(home.db(), HistoryText(NumberedEntries(2)), 0600);
  auto r = doctor(home);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "") << "doctor does not stop at the configuration";
  EXPECT_TRUE(hasLine(r.out,
                      "Problem: the configuration cannot be used, so every command but this one fails: "
                      "While parsing config: " +
                          home.configFile() +
                          ":3:3: expected ',' or '}' after a member, found '\"'. Correct it; this "
                          "report uses the defaults"))
      << r.out;
  // The default history, and the sections after the configuration's.
  EXPECT_TRUE(hasPart(r.out, "\nHistory: " + home.db() + ", ")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "\nSystemd unit: ")) << r.out;
  // The configuration is the third problem; the other two are the missing display server and the
  // missing monitor.
  EXPECT_TRUE(r.out.ends_with("\n3 problems found.\n")) << r.out;
  // Every other command still refuses it.
  EXPECT_EQ(home.vup({"-l"}).status, 1);
}

// The /proc case works for root as well, because the kernel lets nobody make directories there. A
// plain permission test would pass unnoticed under root.
TEST(Doctor, AHistoryThatCannotBeCreatedIsAProblem) {
  TempDir place;
  WriteFile(place / "file", "not a directory");
  struct Case {
    std::string what, db, says;  // says: empty when it can be created
  } cases[] = {
      {"a directory the kernel refuses", "/proc/vup/history.db",
       "Problem: the history /proc/vup/history.db cannot be created, so nothing you copy can be kept: cannot "
       "make /proc/vup: "},
      {"below a file", place / "file/sub/h.db",
       "Problem: the history " + place / "file/sub/h.db" +
           " cannot be created, so nothing you copy can be "
           "kept: " +
           place / "file" + " is not a directory."},
      {"directories still to make", place / "new/deeper/h.db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home("", "{\"dbLocation\": \"" + c.db + "\"}");
    auto r = doctor(home);
    if (c.says.empty()) {
      EXPECT_TRUE(hasLine(r.out, "History: " + c.db +
                                     ", not created yet (the monitor creates it with the first "
                                     "text)"))
          << r.out;
      EXPECT_FALSE(Exists(place / "new")) << "doctor makes nothing";
    } else {
      EXPECT_TRUE(hasPart(r.out, c.says)) << r.out;
      EXPECT_FALSE(hasPart(r.out, "not created yet")) << r.out;
    }
  }
  // Nothing of the probe is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(place.path()), {}), 1);
}

TEST(Doctor, TellsHowToCloseAHistoryOthersCanReadAndCountsTheWarnings) {
  Home home("", "");
  // The apostrophe is there to test the quoting: inside single quotes it must be written '\'',
  // which closes the string, adds an escaped quote and opens it again.
  const std::string db = home.path() + "/my history's.db";
  std::filesystem::create_directories(home.path() + "/.config/vup");
  WriteFile(home.configFile(), "{\"dbLocation\": \"" + db + "\"}");
  WriteFile(db, HistoryText(NumberedEntries(1)), 0644);
  ::chmod(db.c_str(), 0644);
  auto r = doctor(home);
  // The command as a shell takes it, quotes and all.
  EXPECT_TRUE(hasLine(r.out,
                      "Warning: the history (mode 0644) can be read by other users. Make it yours alone: "
                      "chmod 600 '" +
                          home.path() + "/my history'\\''s.db'"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n2 problems and 1 warning found.\n")) << r.out;
  // Takes the command from the report as printed and runs it in a real shell, so wrong quoting
  // fails here even if the expected text above had the same mistake. If the command is missing,
  // substr throws and the test fails.
  const auto quoted = r.out.substr(r.out.find("chmod 600 "));
  RunResult sh = vup::testing::Run("/bin/sh", {.args = {"-c", quoted.substr(0, quoted.find('\n'))},
                                               .env = BaseEnv(home.path()),
                                               .input = {},
                                               .cwd = {}});
  EXPECT_EQ(sh.status, 0) << sh.err;
  EXPECT_EQ(ModeOf(db), 0600u);
}

TEST(Doctor, ShowsTimesAsLocalDatesAndTimes) {
  // The sync section's times too: a log last written 2026-07-01T10:00:00Z.
  TempDir shared;
  WriteFile(shared / "desk.jsonl", "");
  // The first time is the last access, the second the last modification.
  const struct timespec written[2] = {{1782900000, 0}, {1782900000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (shared / "desk.jsonl").c_str(), written, 0), 0);
  Home home("", "{\"syncDir\": \"" + shared.path() + "\", \"device\": \"desk\"}");
  // The refused time carries its own offset: 23:30 at -02:00 is 01:30 UTC on the next day, so
  // ignoring the offset would give a wrong date as well.
  WriteFile(home.path() + "/.config/vup/vup.state",
            "pid 999999\nbackend x11\nrecorded 2026-07-01T10:00:00Z\nrefused 2026-01-01T23:30:00-02:00\n"
            "reason recording paused\n",
            0600);
  // POSIX zone strings count westward, so JST-9 is nine hours ahead of UTC: 10:00 becomes 19:00
  // and 01:30 becomes 10:30. The members are C strings, which is why they are wrapped in
  // std::string before being joined to literals.
  for (const auto& [tz, recorded, refused] :
       {std::tuple{"UTC0", "2026-07-01 10:00:00", "2026-01-02 01:30:00"},
        {"JST-9", "2026-07-01 19:00:00", "2026-01-02 10:30:00"}}) {
    auto r = doctor(home, {{"TZ", tz}});
    EXPECT_TRUE(
        hasPart(r.out, "\n  desk (this machine): 0 bytes, last written " + std::string(recorded) + " ("))
        << tz << "\n"
        << r.out;
    EXPECT_TRUE(hasPart(r.out, "\nLast text recorded: " + std::string(recorded) + " (")) << tz << "\n"
                                                                                         << r.out;
    EXPECT_TRUE(hasPart(r.out, "\nLast text not recorded: " + std::string(refused) + " (")) << tz << "\n"
                                                                                            << r.out;
  }
}

// The baseline for the counts elsewhere: an otherwise sound setup without display and monitor has
// two problems. They go to standard output with the report, and standard error stays empty.
TEST(Doctor, EndsWithItsCountAndExitsOneWhenSomethingIsWrong) {
  Home home("", "{}");
  auto r = doctor(home);  // no display, no monitor
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(hasPart(r.out, "Problem: no display server: neither WAYLAND_DISPLAY nor DISPLAY is set"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n2 problems found.\n")) << r.out;
}

}  // namespace
}  // namespace vup::testing
