// Lines of the history that vup did not write, or cannot read as entries,
// are the user's: commands that change the history leave them byte for byte
// in their place, and no such line keeps the user out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace vup::testing {
namespace {

std::string entry(const std::string& id, const std::string& value) {
  return "{\"id\":\"" + id + "\",\"value\":\"" + value + "\",\"datetime\":\"2024-03-07T09:00:0" +
         id.substr(3) + "Z\"}\n";
}

TEST(HandEditedLines, SurviveDeletesInPlaceAndLongOnesDoNotLockTheUserOut) {
  TempDir dir;
  const std::string home = dir.path();
  std::filesystem::create_directories(home + "/.config/vup");
  const std::string db = home + "/.vup.db";
  WriteFile(home + "/.config/vup/config.json", "{\"dbLocation\": \"" + db + "\"}");
  const std::string plain = "a note typed by hand\n";
  const std::string number = "{\"id\":\"0005\",\"value\":5,\"datetime\":\"2024-03-07T09:00:05Z\"}\n";
  const std::string yesterday = "{\"id\":\"0006\",\"value\":\"x\",\"datetime\":\"yesterday\"}\n";
  const std::string huge = "{\"id\":\"0007\",\"value\":\"" + std::string(2 << 20, 'h') +
                           "\",\"datetime\":\"2024-03-07T09:00:07Z\"}\n";
  const std::string spaced = "  {\"id\": \"0009\" \r\n";
  const std::string e1 = entry("0001", "one"), e2 = entry("0002", "two"), e3 = entry("0003", "three");
  WriteFile(db, plain + e1 + number + e2 + huge + yesterday + spaced + e3, 0600);

  auto listed = RunVup(home, {"-l"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* v : {"one", "two", "three"}) EXPECT_NE(listed.out.find(v), std::string::npos) << v;

  auto deleted = RunVup(home, {"-d", "0002"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(ReadFile(db), plain + e1 + number + huge + yesterday + spaced + e3);

  deleted = RunVup(home, {"-d", "0003"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(ReadFile(db), plain + e1 + number + huge + yesterday + spaced);
}

}  // namespace
}  // namespace vup::testing
