// `vup --pin` / `--unpin` through the built binary: several IDs, standard
// input, IDs not found, the listings' order and mark, --clear, and a history
// that never had a pin left byte for byte as it was.
#include <gtest/gtest.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// With nothing pinned, these list as 0003, 0002, 0001. Pinning 0001 or 0002 therefore moves an
// entry that would not otherwise come first, and the change shows in the listing.
const std::string kThree = HistoryText(NumberedEntries(3));  // 0003 newest

// For runs that need bytes on standard input, as the "-" case does. The calls through home.vup in
// these tests pass arguments alone.
RunResult vupIn(const Home& home, std::vector<std::string> args, std::string input = {}) {
  return RunVup(home.path(), std::move(args), {}, std::move(input));
}

TEST(Pin, TakesSeveralIDsAndStandardInputAndReportsWhatItDoesNotFind) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
    // Pinned entries come first, but among themselves they stay newest first, whatever order they
    // were pinned in. The standard input case pins 0002 and then 0001, and 0002 still leads. The
    // mark goes between the two spaces after the time.
    std::string listed;  // vup -l afterwards
  } cases[] = {
      {"one ID",
       {"--pin", "0001"},
       "",
       0,
       "Pinned entry: 0001\n",
       "",
       " 1. [0001] 03/07 09:01 * entry 1\n 2. [0003] 03/07 09:03  entry 3\n 3. [0002] 03/07 09:02  entry "
       "2\n"},
      {"the flag twice and the argument",
       {"--pin", "0001", "--pin", "0002", "0003"},
       "",
       0,
       "Pinned entry: 0001\nPinned entry: 0002\nPinned entry: 0003\n",
       "",
       " 1. [0003] 03/07 09:03 * entry 3\n 2. [0002] 03/07 09:02 * entry 2\n 3. [0001] 03/07 09:01 * entry "
       "1\n"},
      {"every argument after the flag",
       {"--pin", "0001", "0002", "0003"},
       "",
       0,
       "Pinned entry: 0001\nPinned entry: 0002\nPinned entry: 0003\n",
       "",
       " 1. [0003] 03/07 09:03 * entry 3\n 2. [0002] 03/07 09:02 * entry 2\n 3. [0001] 03/07 09:01 * entry "
       "1\n"},
      {"standard input, a listing's lines",
       {"--pin", "-"},
       " 2. [0002] 03/07 09:02  entry 2\n0001\n",
       0,
       "Pinned entry: 0002\nPinned entry: 0001\n",
       "",
       " 1. [0002] 03/07 09:02 * entry 2\n 2. [0001] 03/07 09:01 * entry 1\n 3. [0003] 03/07 09:03  entry "
       "3\n"},
      {"one not found, escapes shown as ?",
       {"--pin", "0002", "--pin", "\x1b[2Jzz"},
       "",
       1,
       "Pinned entry: 0002\n",
       "Entry not found: ?[2Jzz\n",
       " 1. [0002] 03/07 09:02 * entry 2\n 2. [0003] 03/07 09:03  entry 3\n 3. [0001] 03/07 09:01  entry "
       "1\n"},
  };
  // The last case ends with status 1 and yet lists 0002 as pinned: an ID that is not found does
  // not undo the pins of the others.
  for (const auto& c : cases) {
    // A fresh history per case, since pins are stored and would carry over into the next listing.
    Home home(kThree);
    auto r = vupIn(home, c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(home.vup({"-l"}).out, c.listed) << c.what;
    // The query matches the text of all three entries, so the search must give the very same lines
    // as the plain list.
    EXPECT_EQ(home.vup({"-s", "entry", "-l"}).out, c.listed) << c.what << ": search lists pins first too";
  }
}

TEST(Pin, UnpinRestoresTheHistoryByteForByte) {
  Home home(kThree);
  ASSERT_EQ(home.vup({"--pin", "0002"}).status, 0);
  // Shows that the pin did reach the file. Without this, the comparison after --unpin would also
  // pass if pinning wrote nothing.
  EXPECT_NE(ReadFile(home.db()), kThree);
  // 0003 was never pinned: unpinning it still succeeds and is reported like the other.
  auto r = home.vup({"--unpin", "0002", "--unpin", "0003"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Unpinned entry: 0002\nUnpinned entry: 0003\n");
  EXPECT_EQ(ReadFile(home.db()), kThree);
  // Commands that do not pin leave a history without pins as it is.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-l"}, {"-s", "entry", "-l"}, {"-p", "0001"}}) {
    home.vup(args);
    EXPECT_EQ(ReadFile(home.db()), kThree) << args[0];
  }
  EXPECT_EQ(home.vup({"--pin", "0001", "--unpin", "0002"}).status, 1) << "one or the other";
}

TEST(Pin, ClearKeepsPinnedEntriesAndSaysSo) {
  Home home(kThree);
  ASSERT_EQ(home.vup({"--pin", "0002"}).status, 0);
  auto r = home.vup({"--clear", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed 2 entries, kept 1 pinned\n");
  EXPECT_EQ(home.vup({"-l"}).out, " 1. [0002] 03/07 09:02 * entry 2\n");
  // Now only the pinned entry is left, so there is nothing to remove. That is still no failure,
  // just a different message.
  r = home.vup({"--clear", "--yes"});
  EXPECT_EQ(r.out, "No entries to remove, kept 1 pinned\n");
  // Only -d removes it.
  EXPECT_EQ(home.vup({"-d", "0002"}).out, "Deleted entry: 0002\n");
  EXPECT_EQ(home.vup({"-l"}).out, "No clipboard entries found\n");
}

}  // namespace
}  // namespace vup::testing
