// A real sync engine for the synced-history tests: two Syncthing instances,
// each with a home of its own under the test's directory, carrying one
// folder between two directories over loopback only.
//
// Their configuration is written before they first start: each device is
// addressed as tcp://127.0.0.1:PORT and knows the other, the one folder is
// shared by both, the GUI/REST address is 127.0.0.1 with an API key, and
// global and local discovery, relays, NAT traversal, STUN, crash and usage
// reporting and upgrade checks are all off. Every wait is bounded.
//
//   TEST(Sync, Carried) {
//     VUP_REQUIRE_SYNCTHING(st, tmp / "a", tmp / "b");  // skips (or fails) without it
//     st.Start();
//     ASSERT_TRUE(st.WaitConnected(60s));
//     ... write in tmp/a, st.Rescan(0), wait for it in tmp/b ...
//   }
//
// Start throws std::runtime_error when Syncthing is installed but does not
// come up: a failure, not a skip.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "support/desktop.hpp"
#include "support/support.hpp"

namespace vup::testing {

class SyncthingPair {
 public:
  // Whether the syncthing program is on PATH.
  static bool Available();

  // Generates both instances' keys and writes their configuration; the
  // shared folder is `dirA` on the first and `dirB` on the second (both
  // created). Starts nothing.
  SyncthingPair(std::string dirA, std::string dirB);
  ~SyncthingPair() { Stop(); }
  SyncthingPair(const SyncthingPair&) = delete;
  SyncthingPair& operator=(const SyncthingPair&) = delete;

  // Starts both (or one) and waits until each answers on its REST address.
  void Start();
  void Start(int which);
  // Stops both (or one): SIGTERM, then SIGKILL after a grace period.
  void Stop();
  void Stop(int which);

  // Waits until the two instances are connected to each other.
  bool WaitConnected(std::chrono::milliseconds timeout);
  // Asks instance `which` to scan the folder now rather than when its
  // file watcher next reports.
  void Rescan(int which);
  // The instance's own log, for a failing test's message.
  std::string Log(int which) const;

 private:
  struct Instance {
    std::string home, dir, id, apiKey, log;
    int listenPort = 0, guiPort = 0;
    ChildProcess process;
  };
  // A REST request to instance `which`; the response body, or nullopt when
  // it does not answer with status 200 within `timeout`.
  std::optional<std::string> rest(int which, const std::string& method, const std::string& path,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;
  void writeConfig(int which);
  TempDir root_;
  std::string program_;
  std::array<Instance, 2> inst_;
};

}  // namespace vup::testing

#define VUP_REQUIRE_SYNCTHING(var, dirA, dirB)                                              \
  if (!::vup::testing::SyncthingPair::Available())                                          \
    VUP_MISSING_PEER("syncthing is not installed (scripts/install-deps test installs it)"); \
  ::vup::testing::SyncthingPair var(dirA, dirB)
