// Error: the one error type of vup. Operations return Result<T> or Status
// (std::expected); no exception crosses a module boundary.
//
// An Error has a text, an optional cause and an optional system error code.
// Wrap("context", cause) reads "context: <cause text>", keeps the cause
// reachable through Cause() and carries the cause's code. ErrnoError sets
// the code, so a caller tells "absent" (ENOENT) from "broken" through Code()
// rather than by reading errno after the call.
// Sentinels (such as database::ErrNotFound) compare by identity with Is():
// a copy of an Error is the same error, a new Error with the same text is not.
// Error texts hold what came from outside (paths, IDs, a server's words), so
// they are shown with their control characters replaced; a text of vup's
// own laid out on several lines is made with Laid() and keeps its line
// feeds and tabs there (text::ShowError), also inside a Wrap.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vup {

class Error {
 public:
  explicit Error(std::string text);
  // A text of vup's own for a failure that has a system error code.
  Error(std::string text, int code);

  // A text of vup's own whose line feeds and tabs are its layout (a message
  // of several lines, nothing from outside in it).
  static Error Laid(std::string text);

  // A part of Text() that is vup's own layout.
  struct Span {
    size_t at = 0, size = 0;
  };

  // The full text, the causes' texts included.
  const std::string& Text() const { return rep_->text; }
  // The parts of Text() made with Laid(), in order (through a Wrap, the
  // cause's, where they stand in the whole text).
  const std::vector<Span>& Laid() const { return rep_->laid; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }
  // The errno value this error came from (through a Wrap, the cause's), or 0.
  int Code() const { return rep_->code; }
  // True when this error or one of its causes is `target` itself.
  bool Is(const Error& target) const;

  friend Error Wrap(std::string_view context, const Error& cause);
  friend Error ErrnoError(std::string_view context, int err);
  friend Error ErrnoError(int err);

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    int code = 0;
    std::vector<Span> laid;
  };
  std::shared_ptr<const Rep> rep_;
};

// "context: cause", with `cause` kept as the cause.
Error Wrap(std::string_view context, const Error& cause);
// "context: <strerror(err)>", for a failed system call; Code() is `err`.
Error ErrnoError(std::string_view context, int err);
// "<strerror(err)>" alone, for a cause that a Wrap gives its context.
Error ErrnoError(int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace vup
