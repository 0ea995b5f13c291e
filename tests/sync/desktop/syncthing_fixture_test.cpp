// The Syncthing fixture itself: two real instances carry a file both ways
// between two folders over loopback only, and an instance that was stopped
// catches up once started again.
#include <gtest/gtest.h>

#include "support/syncthing.hpp"

namespace vup::testing {
namespace {

using namespace std::chrono_literals;

TEST(SyncthingFixture, CarriesFilesBothWaysAndAfterARestart) {
  TempDir tmp;
  VUP_REQUIRE_SYNCTHING(st, tmp / "a", tmp / "b");
  st.Start();
  ASSERT_TRUE(st.WaitConnected(60s)) << st.Log(0) << st.Log(1);

  WriteFile(tmp / "a/one.jsonl", "from a\n");
  st.Rescan(0);
  EXPECT_TRUE(WaitFor(
      [&] { return Exists(tmp / "b/one.jsonl") && ReadFile(tmp / "b/one.jsonl") == "from a\n"; }, 60s, 100ms))
      << st.Log(0) << st.Log(1);

  WriteFile(tmp / "b/two.jsonl", "from b\n");
  st.Rescan(1);
  EXPECT_TRUE(WaitFor(
      [&] { return Exists(tmp / "a/two.jsonl") && ReadFile(tmp / "a/two.jsonl") == "from b\n"; }, 60s, 100ms))
      << st.Log(0) << st.Log(1);

  st.Stop(1);
  WriteFile(tmp / "a/one.jsonl", "from a\nagain\n");
  st.Start(1);
  ASSERT_TRUE(st.WaitConnected(60s)) << st.Log(0) << st.Log(1);
  st.Rescan(0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(tmp / "b/one.jsonl") == "from a\nagain\n"; }, 60s, 100ms))
      << st.Log(0) << st.Log(1);

  // Nothing but the loopback connection: no discovery, relay or NAT traversal
  // ever started.
  for (int i = 0; i < 2; ++i) {
    const std::string log = st.Log(i);
    for (const char* word : {"elay", "iscovery", "UPnP", "NAT-PMP", "Usage report"}) {
      EXPECT_EQ(log.find(word), std::string::npos) << word << " in\n" << log;
    }
    EXPECT_NE(log.find("[stnoupgrade]"), std::string::npos) << "upgrade checks off\n" << log;
  }
}

}  // namespace
}  // namespace vup::testing
