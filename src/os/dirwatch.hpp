// DirWatch: an inotify(7) watch of one directory, waited for in poll(2)
// beside an eventfd that another thread uses to end the wait. Waiting costs
// no CPU at all: there is no timer.
#pragma once

#include <string>

#include "core/error.hpp"
#include "os/fs.hpp"

namespace vup::os {

class DirWatch {
 public:
  // Watches `dir` for files written, created, moved in or out and removed.
  static Result<DirWatch> Open(const std::string& dir);
  DirWatch(DirWatch&&) noexcept = default;
  DirWatch& operator=(DirWatch&&) noexcept = default;

  enum class Woke {
    kChanged,  // something in the directory changed (events drained)
    kWoken,    // Wake() was called
    kTimeout,  // `timeoutMillis` passed (never with -1)
    kGone,     // the directory itself was removed or moved away
  };
  // Blocks until one of the above; -1 waits without a time limit.
  Result<Woke> Wait(int timeoutMillis);

  // Ends the current or next Wait with kWoken. Safe from any thread.
  void Wake() const;

 private:
  DirWatch(UniqueFd inotify, UniqueFd wake, std::string dir)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), dir_(std::move(dir)) {}
  UniqueFd inotify_;
  UniqueFd wake_;
  std::string dir_;
};

}  // namespace vup::os
