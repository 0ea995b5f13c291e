// The terminal's clipboard: the bytes of the OSC 52 sequence, the route tmux
// gives it, and the writes the backend refuses. A file stands in for the
// terminal; the real terminals (tmux, xterm) are in the desktop tests.
#include "clipboard/osc52.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vup::clipboard {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(Osc52Sequence, IsBase64BetweenTheIntroducerAndBel) {
  struct Case {
    std::string text, base64;
  } cases[] = {
      // RFC 4648's vectors: every length of the last group.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Bytes above 0x7f, a line feed and a NUL are encoded like any other.
      {std::string("\xff\xfe\n\0", 4), "//4KAA=="},
      {"h\xc3\xa9llo\n", "aMOpbGxvCg=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Osc52Sequence(c.text, Osc52Route::kDirect), "\x1b]52;c;" + c.base64 + "\a") << c.text;
    EXPECT_EQ(Osc52Sequence(c.text, Osc52Route::kTmuxClipboard), "\x1b]52;c;" + c.base64 + "\a") << c.text;
  }
  // tmux's passthrough: its own DCS around the sequence, the ESC doubled.
  EXPECT_EQ(Osc52Sequence("foo", Osc52Route::kTmuxPassthrough), "\x1bPtmux;\x1b\x1b]52;c;Zm9v\a\x1b\\");
}

TEST(Osc52Route, FollowsTmuxsOptions) {
  struct Case {
    const char* setClipboard;
    const char* passthrough;
    Osc52Route want;
  } cases[] = {
      {"on", "0", Osc52Route::kTmuxClipboard},
      {"on", "1", Osc52Route::kTmuxClipboard},  // tmux keeps a buffer too
      {"external", "1", Osc52Route::kTmuxPassthrough},
      {"off", "on", Osc52Route::kTmuxPassthrough},
      {"external", "all", Osc52Route::kTmuxPassthrough},
      {"external", "0", Osc52Route::kTmuxClosed},
      {"off", "off", Osc52Route::kTmuxClosed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TmuxRoute(c.setClipboard, c.passthrough), c.want) << c.setClipboard << " " << c.passthrough;
  }
}

class Osc52Write : public ::testing::Test {
 protected:
  Osc52Clipboard open(Osc52Route route, std::string setClipboard = {}) {
    auto fd = os::OpenFile(dir_ / "tty", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(fd);
    return Osc52Clipboard(std::move(*fd), route, std::move(setClipboard));
  }
  std::string written() { return ReadFile(dir_ / "tty"); }
  TempDir dir_;
};

TEST_F(Osc52Write, TheBoundIsSentWholeAndOneByteMoreIsRefused) {
  const std::string atBound(kOsc52MaxText, 'a');
  {
    auto cb = open(Osc52Route::kDirect);
    ASSERT_TRUE(cb.Write(atBound));
  }
  const std::string seq = written();
  EXPECT_EQ(seq, Osc52Sequence(atBound, Osc52Route::kDirect));
  // Below the 1 MiB over which tmux drops the sequence.
  EXPECT_LT(seq.size(), size_t{1} << 20);

  auto cb = open(Osc52Route::kDirect);
  auto st = cb.Write(atBound + "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "a text of 750001 bytes is too large for the terminal's clipboard (OSC 52 carries at most "
            "750000 bytes; tmux drops a longer sequence)");
  EXPECT_EQ(written(), "");
}

TEST_F(Osc52Write, ATmuxThatWouldDropItIsAnErrorAndNothingIsSent) {
  auto cb = open(Osc52Route::kTmuxClosed, "external");
  auto st = cb.Write("secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "tmux drops OSC 52 from its panes with set-clipboard external: set -g set-clipboard on in "
            "~/.tmux.conf (or allow-passthrough on)");
  EXPECT_EQ(written(), "");
}

TEST_F(Osc52Write, SaysHowItWentAndCannotBeRead) {
  EXPECT_EQ(open(Osc52Route::kDirect).Delivery(), "OSC 52");
  EXPECT_EQ(open(Osc52Route::kTmuxClipboard).Delivery(), "OSC 52 through tmux set-clipboard");
  EXPECT_EQ(open(Osc52Route::kTmuxPassthrough).Delivery(), "OSC 52 through tmux passthrough");
  EXPECT_FALSE(open(Osc52Route::kDirect).Read());
}

}  // namespace
}  // namespace vup::clipboard
