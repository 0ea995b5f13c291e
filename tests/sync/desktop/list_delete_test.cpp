// The list's `d` in a real terminal: deleting a synced entry there is a
// person's deletion like `vup -d`, told to the other devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real binary in a tmux pane over a history of two entries, of which only the second
// carries a sync identity, and presses `d` once. The title's count shows that one entry went, and
// this device's log in the shared folder shows which one: the record has to name the synced
// entry's identity.
TEST(SyncedList, DeleteKeyAppendsADeletionRecord) {
  if (Tmux::Program().empty()) VUP_MISSING_PEER("tmux is not installed");
  TempDir home, shared;
  const std::string sync = "00112233445566778899aabbccddeeff";
  std::filesystem::create_directories(home / ".config/vup");
  WriteFile(home / ".config/vup/config.json", "{\"syncDir\": \"" + shared.path() +
                                                  "\", \"device\": \"laptop\", \"dbLocation\": \"" +
                                                  (home / "history.db") + "\"}");
  WriteFile(home / "history.db",
            "{\"id\":\"aaaa\",\"value\":\"older\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n"
            "{\"id\":\"bbbb\",\"value\":\"synced one\",\"datetime\":\"2024-03-07T09:01:00Z\",\"sync\":\"" +
                sync + "\"}\n");
  auto env = BaseEnv(home.path());
  env["TERM"] = "xterm-256color";
  Tmux t(80, 24, {VupBinary()}, env);
  ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
  t.SendKeys({"d"});
  ASSERT_TRUE(t.WaitForText("Clipboard History (1 entries)")) << t.LastScreen();
  // The screen and the log are two separate results, so the new count does not prove that the file
  // is there yet; it is polled for before it is read.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(shared / "laptop.jsonl"); }, 5s));
  const std::string log = ReadFile(shared / "laptop.jsonl");
  EXPECT_EQ(log.rfind("{\"delete\":\"" + sync + "\",\"datetime\":\"", 0), 0u) << log;
  t.SendKeys({"q"});
}

}  // namespace
}  // namespace vup::testing
