/*
 * Feeds a KeyDecoder bytes as terminal reads would deliver them and checks the key names it
 * returns. A table covers the sequences: each row gets its own decoder, its reads go to Feed in
 * order, a Flush may follow in place of the Escape timeout, and the names from these calls are
 * joined before the comparison. A row therefore fixes which keys come out and in what order, but
 * not which call returned them. The separate test at the end checks single calls, and when Pending
 * says that bytes are held back.
 */
#include "term/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace vup::term {
namespace {

struct KeyCase {
  // The suite also takes the test's name from this text. Names within a suite must differ, so two
  // rows cannot share one.
  const char* what;
  std::vector<std::string> reads;  // one Feed per element
  // The Flush comes once, after the last read, so a row cannot put a timeout between two reads.
  bool flush;                      // then a Flush, as after the Escape timeout
  std::vector<std::string> keys;   // every key reported, in order
};

class KeyDecoding : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoding, NamesKeys) {
  const auto& c = GetParam();
  KeyDecoder d;
  std::vector<std::string> got;
  for (const auto& r : c.reads) {
    auto k = d.Feed(r);
    got.insert(got.end(), k.begin(), k.end());
  }
  // Flush settles what Feed had to leave open: a held "\x1b" becomes "esc" and a held "\x1b["
  // becomes "alt+[", while an unfinished paste gives no key.
  if (c.flush) {
    auto k = d.Flush();
    got.insert(got.end(), k.begin(), k.end());
  }
  EXPECT_EQ(got, c.keys) << c.what;
  // This holds even for the row that ends inside a paste, since an open paste does not count as
  // pending.
  EXPECT_FALSE(d.Pending()) << c.what;
}

// A hex escape takes in each hex digit that follows it, so "\xa5" and "b" are written as two
// literals; joined, the b would become part of the number. In the modified keys the second
// parameter picks the prefix: 2 is shift, 3 is alt and 5 is ctrl, so "\x1b[1;5A" is "ctrl+up". A
// paste is reported as its text in square brackets, which keeps a pasted "qd" apart from the two
// typed keys q and d.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyDecoding,
    ::testing::Values(
        KeyCase{
            "CSI arrows", {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"}, false, {"up", "down", "right", "left"}},
        KeyCase{"SS3 arrows", {"\x1bOA", "\x1bOB"}, false, {"up", "down"}},
        KeyCase{"home in every form",
                {"\x1b[H", "\x1bOH", "\x1b[1~", "\x1b[7~"},
                false,
                {"home", "home", "home", "home"}},
        KeyCase{"end in every form",
                {"\x1b[F", "\x1bOF", "\x1b[4~", "\x1b[8~"},
                false,
                {"end", "end", "end", "end"}},
        KeyCase{"several sequences in one read", {"\x1b[A\x1b[B\x1bOH"}, false, {"up", "down", "home"}},
        KeyCase{"control keys",
                {"\r", "\x03", "\t", "\x7f", "\x01"},
                false,
                {"enter", "ctrl+c", "tab", "backspace", "ctrl+a"}},
        KeyCase{"printable keys", {"q", "j", "G", "d"}, false, {"q", "j", "G", "d"}},
        KeyCase{"keys that arrive in one read are each a key", {"jjd"}, false, {"j", "j", "d"}},
        KeyCase{"a slash and text typed fast", {"/farm"}, false, {"/", "f", "a", "r", "m"}},
        KeyCase{"printables around a control byte", {"jk\rq"}, false, {"j", "k", "enter", "q"}},
        KeyCase{"characters of any length, one key each",
                {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80x"},
                false,
                {"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "x"}},
        KeyCase{"a character split over two reads", {"\xc3", "\xa9"}, false, {"\xc3\xa9"}},
        KeyCase{"a character split inside a run of keys",
                {"a\xe6\x97",
                 "\xa5"
                 "b"},
                false,
                {"a", "\xe6\x97\xa5", "b"}},
        KeyCase{"a stray lead byte is a key of its own", {"\xc3j"}, false, {"\xc3", "j"}},
        KeyCase{"keys and sequences mixed in one read",
                {"j\x1b[Bk\x1b[1;5Aq"},
                false,
                {"j", "down", "k", "ctrl+up", "q"}},
        KeyCase{"a sequence split after keys", {"jj\x1b[", "Bd"}, false, {"j", "j", "down", "d"}},
        KeyCase{"a sequence split byte by byte", {"\x1b", "[", "1", ";", "5", "B"}, false, {"ctrl+down"}},
        KeyCase{"lone Escape after the timeout", {"\x1b"}, true, {"esc"}},
        KeyCase{"a sequence split over two reads", {"\x1b", "[A"}, false, {"up"}},
        KeyCase{"a sequence split inside its parameters", {"\x1b[1", "~"}, false, {"home"}},
        KeyCase{"Alt with a letter", {"\x1bg", "\x1bgjj"}, false, {"alt+g", "alt+g", "j", "j"}},
        KeyCase{"Alt with an arrow", {"\x1b\x1b[A"}, false, {"alt+up"}},
        KeyCase{"modified arrows",
                {"\x1b[1;3A", "\x1b[1;5B", "\x1b[1;2H"},
                false,
                {"alt+up", "ctrl+down", "shift+home"}},
        KeyCase{"Escape and [ with nothing after is Alt+[", {"\x1b["}, true, {"alt+["}},
        KeyCase{"unknown sequences are dropped", {"\x1b[99~q", "\x1b[?1;2cj"}, false, {"q", "j"}},
        KeyCase{"paste is one bracketed key", {"\x1b[200~qd\x1b[201~"}, false, {"[qd]"}},
        KeyCase{"paste keeps escapes and line breaks as text",
                {"\x1b[200~a\x1b[Ab\rc\x1b[201~j"},
                false,
                {"[a\x1b[Ab\rc]", "j"}},
        KeyCase{"keys around a paste stay keys", {"j\x1b[200~jj\x1b[201~j"}, false, {"j", "[jj]", "j"}},
        KeyCase{
            "paste with its start marker split over reads", {"\x1b[20", "0~dd\x1b[201~"}, false, {"[dd]"}},
        KeyCase{"two pastes in one read", {"\x1b[200~a\x1b[201~\x1b[200~b\x1b[201~"}, false, {"[a]", "[b]"}},
        KeyCase{"paste with its end marker split over reads",
                {"\x1b[200~ab\x1b[20", "1~", "k"},
                false,
                {"[ab]", "k"}},
        KeyCase{"paste is not flushed by the timeout", {"\x1b[200~q"}, true, {}}),
    ::vup::testing::CaseName<&KeyCase::what>());

TEST(KeyDecoder, HoldsBackOnlyWhatMayContinue) {
  KeyDecoder d;
  // The q is reported at once; just the Escape after it is held, because it may begin a sequence.
  EXPECT_TRUE(d.Feed("q\x1b").size() == 1);
  EXPECT_TRUE(d.Pending());
  // The held Escape and these two bytes make "\x1b[B". Had it been reported early, the arrow would
  // have come out as separate keys.
  EXPECT_EQ(d.Feed("[B"), std::vector<std::string>{"down"});
  EXPECT_FALSE(d.Pending());
  // Inside a paste nothing waits for the timeout; the end marker finishes it.
  d.Feed("\x1b[200~x");
  // The x is kept although Pending is false, so a caller that flushes on Pending will not cut a
  // slow paste in two.
  EXPECT_FALSE(d.Pending());
  EXPECT_EQ(d.Feed("y\x1b[201~"), std::vector<std::string>{"[xy]"});
}

}  // namespace
}  // namespace vup::term
