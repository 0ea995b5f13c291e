// The README's picker recipes, each line run as written by a real shell with
// the real picker on a real display server: rofi and dmenu on Xvfb, fuzzel
// on headless sway. A key sent to the display as a person would press it
// (xdotool on X11, wtype on Wayland) picks the highlighted entry, the
// newest, or leaves with Escape.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cli/history.hpp"
#include "support/desktop.hpp"

namespace vup::testing {
namespace {

// The recipe line of the README's Pickers section that runs `picker`.
std::string readmeRecipe(const std::string& picker) {
  const std::string readme = ReadFile(std::string(VUP_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("\n## Pickers\n");
  if (section == std::string::npos) return {};
  for (size_t at = readme.find("\n    vup ", section); at != std::string::npos;
       at = readme.find("\n    vup ", at + 1)) {
    const std::string line = readme.substr(at + 5, readme.find('\n', at + 1) - at - 5);
    if (line.find("| " + picker + " ") != std::string::npos) return line;
  }
  return {};
}

// The newest entry is a text of two lines with a tab; the pick must give it
// back byte for byte.
const std::string kNewest = "two lines\n\tand a tab";
std::string history() {
  return HistoryText({{"aa01", "older", "2024-03-07T09:00:00Z"},
                      {"aa02", "two lines\\n\\tand a tab", "2024-03-07T09:01:00Z"}});
}

// Runs `recipe` under bash with vup on PATH and `env`, pressing `key` with
// `press` until the pipeline ends (the picker maps its window some time
// after it starts; a key before that reaches no picker).
RunResult runPressing(const Home& home, const std::string& recipe, std::map<std::string, std::string> env,
                      const std::function<void()>& press) {
  static TempDir bin;
  static const bool linked = ::symlink(VupBinary(), (bin / "vup").c_str()) == 0;
  (void)linked;
  auto all = BaseEnv(home.path());
  for (auto& [k, v] : env) all[k] = v;
  all["PATH"] = bin.path() + ":" + all["PATH"];
  auto done = std::async(std::launch::async, [&] {
    return vup::testing::Run("/bin/bash", {.args = {"-c", recipe}, .env = all, .input = {}, .cwd = {}});
  });
  // Bounded by the presses: 150 of them, one each 100 ms at most.
  for (int i = 0; i < 150 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
       ++i) {
    press();
  }
  return done.get();
}

// A pick: the recipe run while `key` is pressed. A picker may take a key
// before it has read its list (fuzzel 1.8 maps its window first): such a
// pick returns nothing and says nothing, as if the key came too early, and
// is run again, a bounded number of times. A picker that refuses the
// recipe's options fails every run, with its error on standard error.
RunResult pick(const Home& home, const std::string& recipe, const std::map<std::string, std::string>& env,
               const std::function<void()>& press, bool picked) {
  RunResult r;
  for (int attempt = 0; attempt < 10; ++attempt) {
    r = runPressing(home, recipe, env, press);
    const bool tooEarly = picked && r.status == 0 && r.out.empty() && r.err.find("rror") == std::string::npos;
    if (!tooEarly) break;
  }
  return r;
}

RunResult tool(const std::string& program, std::vector<std::string> args,
               const std::map<std::string, std::string>& env) {
  auto path = FindProgram(program);
  if (!path) return {};
  return vup::testing::Run(*path, {.args = std::move(args), .env = CurrentEnv(env), .input = {}, .cwd = {}});
}

TEST(PickerRecipes, RofiPutsThePickBackOnTheClipboard) {
  if (!FindProgram("rofi") || !FindProgram("xdotool")) VUP_MISSING_PEER("rofi or xdotool is not installed");
  VUP_REQUIRE_XVFB(x);
  const std::string recipe = readmeRecipe("rofi");
  ASSERT_NE(recipe, "");
  Home home(history());
  for (const auto& [key, picked] : {std::pair{"Escape", false}, {"Return", true}}) {
    SCOPED_TRACE(key);
    x.Copy("before");
    auto r = pick(
        home, recipe, x.Env(),
        [&] {
          tool("xdotool", {"key", key}, x.Env());
        },
        picked);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, picked ? "Copied to clipboard: two lines  and a tab\n" : "") << r.err;
    EXPECT_EQ(x.Paste().out, picked ? kNewest : "before") << "a cancelled pick leaves the clipboard";
  }
}

TEST(PickerRecipes, DmenuPrintsThePickedText) {
  if (!FindProgram("dmenu") || !FindProgram("xdotool")) {
    VUP_MISSING_PEER("dmenu (suckless-tools) or xdotool is not installed");
  }
  VUP_REQUIRE_XVFB(x);
  const std::string recipe = readmeRecipe("dmenu");
  ASSERT_NE(recipe, "");
  Home home(history());
  auto r = pick(
      home, recipe, x.Env(),
      [&] {
        tool("xdotool", {"key", "Return"}, x.Env());
      },
      true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNewest);
}

TEST(PickerRecipes, FuzzelPutsThePickBackOnTheClipboard) {
  if (!FindProgram("fuzzel") || !FindProgram("wtype")) VUP_MISSING_PEER("fuzzel or wtype is not installed");
  VUP_REQUIRE_SWAY(w);
  const std::string recipe = readmeRecipe("fuzzel");
  ASSERT_NE(recipe, "");
  Home home(history());
  auto env = w.Env();
  env["PATH"] = CurrentEnv().at("PATH");
  for (const auto& [key, picked] : {std::pair{"Escape", false}, {"Return", true}}) {
    SCOPED_TRACE(key);
    w.Copy("before");
    auto r = pick(
        home, recipe, env,
        [&] {
          tool("wtype", {"-k", key}, env);
        },
        picked);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, picked ? "Copied to clipboard: two lines  and a tab\n" : "") << r.err;
    EXPECT_EQ(w.Paste().out, picked ? kNewest : "before");
  }
}

}  // namespace
}  // namespace vup::testing
