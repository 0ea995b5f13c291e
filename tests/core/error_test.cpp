/*
 * Checks that an error made from an errno value keeps that number next to its text, through copies
 * and any wraps put around it. A table covers how text and code combine, and a failed open shows
 * the same with a real system call.
 */
#include "core/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "os/fs.hpp"

namespace vup {
namespace {

// Each wrap puts its text and ": " in front and passes the code on, so two wraps around EACCES
// still give EACCES. Code 0 means that no errno value is known.
TEST(ErrorCode, IsCarriedByErrnoErrorAndThroughWraps) {
  const Error plain("entry not found");
  struct Case {
    const char* name;
    Error error;
    std::string text;
    int code;
  } cases[] = {
      {"plain error has none", plain, "entry not found", 0},
      {"errno error keeps its value", ErrnoError("open f", ENOENT), "open f: no such file or directory",
       ENOENT},
      {"wrap takes the cause's", Wrap("reading config", ErrnoError("read f", EISDIR)),
       "reading config: read f: is a directory", EISDIR},
      {"two wraps deep", Wrap("a", Wrap("b", ErrnoError("c", EACCES))), "a: b: c: permission denied", EACCES},
      {"wrap of a plain error", Wrap("a", plain), "a: entry not found", 0},
      {"bare errno error, wrapped", Wrap("error entering raw mode", ErrnoError(ENOTTY)),
       "error entering raw mode: inappropriate ioctl for device", ENOTTY},
      {"zero stays zero", ErrnoError("x", 0), "x: success", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(c.error.Code(), c.code);
  }
  // A copy is the same error, code included.
  const Error copy = cases[2].error;
  EXPECT_EQ(copy.Code(), EISDIR);
  EXPECT_TRUE(copy.Is(cases[2].error));
}

// The code survives errno being overwritten by later calls, which is why
// callers read it instead of errno.
TEST(ErrorCode, OutlivesErrnoForAFailedOpen) {
  auto fd = os::OpenFile("no-such-dir-for-error-test/f", O_RDONLY);
  ASSERT_FALSE(fd);
  // Any value other than ENOENT will do; it shows that Code() does not read errno at the time of
  // the call.
  errno = EPERM;
  EXPECT_EQ(fd.error().Code(), ENOENT);
  EXPECT_EQ(Wrap("loading", fd.error()).Code(), ENOENT);
}

}  // namespace
}  // namespace vup
