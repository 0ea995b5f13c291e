// The pieces of the Wayland watch that need no compositor: which offered
// type is read as text, which watch lines mark a change not to record, and
// the signal program that the watch runs for each change.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "clipboard/wayland.hpp"
#include "os/detach.hpp"
#include "os/process.hpp"
#include "support/support.hpp"

namespace vup::clipboard {
namespace {

TEST(PickTextType, PrefersTheMostExactTextTypeAndRefusesOffersWithoutText) {
  const struct {
    const char* name;
    std::string types;
    std::optional<std::string> want;
  } cases[] = {
      {"wl-copy of a text", "text/plain\ntext/plain;charset=utf-8\nTEXT\nSTRING\nUTF8_STRING\n",
       "text/plain;charset=utf-8"},
      {"X11 names only", "TARGETS\nSTRING\nUTF8_STRING\n", "UTF8_STRING"},
      {"plain text only", "text/plain\n", "text/plain"},
      {"legacy names", "TIMESTAMP\nSTRING\nTEXT\n", "TEXT"},
      {"another charset", "text/plain;charset=iso-8859-1\nimage/png\n", "text/plain;charset=iso-8859-1"},
      {"text and image", "image/png\nimage/jpeg\ntext/plain\n", "text/plain"},
      {"carriage returns", "image/png\r\nUTF8_STRING\r\n", "UTF8_STRING"},
      {"no final line feed", "image/png\nSTRING", "STRING"},
      {"image only", "image/png\n", std::nullopt},
      {"html only", "text/html\n", std::nullopt},
      {"a type that only starts like text", "text/plainish\ntext/plain-x\n", std::nullopt},
      {"nothing listed", "", std::nullopt},
      {"password hint with text", "text/plain\nx-kde-passwordManagerHint\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickTextType(c.types), c.want) << c.name;
  }
}

TEST(WatchSignal, LinesCarryTheClipboardStateAndOnlySensitiveIsSkipped) {
  const struct {
    const char* state;  // CLIPBOARD_STATE, null: unset
    std::string line;
    bool sensitive;
  } cases[] = {
      {nullptr, "x\n", false},  // wl-clipboard before 2.2
      {"", "x\n", false},
      {"data", "data\n", false},
      {"nil", "nil\n", false},
      {"clear", "clear\n", false},
      {"sensitive", "sensitive\n", true},
      {"sensitive\nx", "sensitive x\n", false},  // one line, whatever it holds
  };
  for (const auto& c : cases) {
    const std::string line = WatchSignalLine(c.state);
    EXPECT_EQ(line, c.line) << (c.state ? c.state : "(unset)");
    EXPECT_EQ(WatchLineIsSensitive(std::string_view(line).substr(0, line.size() - 1)), c.sensitive) << line;
  }
  EXPECT_FALSE(WatchLineIsSensitive("Sensitive"));
  EXPECT_FALSE(WatchLineIsSensitive("sensitive "));
}

// How many of `input`'s bytes the program took before it ended, fed through
// a pipe as wl-paste hands an offer to the watch's command, and what it
// printed. A program that ends without reading cuts the feeder off (EPIPE),
// which is what kills a copying client.
// The token the watch would pass to its signal program.
const std::string kToken = NewWatchToken();

struct Fed {
  size_t taken = 0;
  std::string out;
  bool exited0 = false;
};

Fed feed(const std::string& program, const std::vector<std::string>& args, const std::string& input,
         const std::string& home, const char* state) {
  os::Command c(program, args);
  auto env = os::EnvironWith(kWatchSignalEnv, kToken);
  env.push_back("HOME=" + home);
  if (state) env.push_back(std::string("CLIPBOARD_STATE=") + state);
  c.Env = env;
  c.Stdin = os::Stdio::kPipe;
  c.Stdout = os::Stdio::kCapture;
  Fed f;
  if (!c.Start()) return f;
  ::signal(SIGPIPE, SIG_IGN);
  while (f.taken < input.size()) {
    const ssize_t n = ::write(c.StdinPipe(), input.data() + f.taken, input.size() - f.taken);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.taken += static_cast<size_t>(n);
  }
  c.CloseStdinPipe();
  f.exited0 = c.Wait().has_value();
  f.out = c.CapturedOut();
  return f;
}

// The vup binary in its signal mode reads everything it is given and prints
// one line; nothing else of the program runs (no configuration is made in
// the fresh HOME). `echo`, the watch command of old, shows what the feeder
// suffers when the input is not read.
TEST(WatchSignal, TheSignalProgramDrainsItsInputAndPrintsOneLine) {
  const std::string big(4 << 20, 'q');  // far more than a pipe holds
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    const char* state;
    std::string out;
    bool drains;
  } cases[] = {
      {"vup, state unset", testing::VupBinary(), {kWatchSignalArg, kToken}, nullptr, "x\n", true},
      {"vup, sensitive", testing::VupBinary(), {kWatchSignalArg, kToken}, "sensitive", "sensitive\n", true},
      {"wc -c (no vup binary at hand)", "wc", {"-c"}, nullptr, std::to_string(big.size()) + "\n", true},
      {"echo x", "echo", {"x"}, nullptr, "x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const Fed f = feed(c.program, c.args, big, home.path(), c.state);
    EXPECT_TRUE(f.exited0);
    EXPECT_EQ(f.out, c.out);
    if (c.drains) {
      EXPECT_EQ(f.taken, big.size()) << "the feeder was cut off";
    } else {
      EXPECT_LT(f.taken, big.size());
    }
    EXPECT_FALSE(testing::Exists(home / ".config/vup/config.json"));
  }
}

}  // namespace
}  // namespace vup::clipboard
