// Captures what this process writes to standard output and standard error
// (file descriptors 1 and 2) while the object lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/support.hpp"

namespace vup::testing {

class CaptureOutput {
 public:
  CaptureOutput() : out_(dir_ / "out"), err_(dir_ / "err") {
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    redirect(out_, 1);
    redirect(err_, 2);
  }
  ~CaptureOutput() { restore(); }

  // Puts the real streams back (also done by the destructor).
  void restore() {
    if (savedOut_ < 0) return;
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  bool WaitOut(const std::string& part,
               std::chrono::milliseconds t = std::chrono::milliseconds(10000)) const {
    return WaitFor([&] { return Out().find(part) != std::string::npos; }, t);
  }

 private:
  static void redirect(const std::string& path, int target) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path);
    ::dup2(fd, target);
    ::close(fd);
  }
  TempDir dir_;
  std::string out_, err_;
  int savedOut_ = -1, savedErr_ = -1;
};

}  // namespace vup::testing
