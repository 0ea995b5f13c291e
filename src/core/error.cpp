/*
 * Builds errors as handles to a shared, constant Rep. Each constructor call makes a Rep of its own
 * and copies point to the same one, which lets Is compare identity by pointer. Laid, Wrap and
 * ErrnoError first build a plain Error, then swap in a new Rep with the further fields, since an
 * existing one cannot be edited.
 */
#include "core/error.hpp"

#include <cstring>

namespace vup {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr, 0, {}})) {}
Error::Error(std::string text, int code)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr, code, {}})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error Error::Laid(std::string text) {
  Error e(std::move(text));
  const size_t n = e.rep_->text.size();
  e.rep_ = std::make_shared<Rep>(Rep{e.rep_->text, nullptr, 0, {Span{0, n}}});
  return e;
}

Error Wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.Text());
  std::vector<Error::Span> laid = cause.Laid();
  // The cause's text begins after the context and ": ", so its spans move by that much: with
  // context "sync" a span at 0 goes to 6.
  for (Error::Span& s : laid) s.at += context.size() + 2;
  // The copied cause shares its Rep, so Is still finds a sentinel through the chain.
  e.rep_ = std::make_shared<Error::Rep>(
      Error::Rep{e.rep_->text, std::make_shared<const Error>(cause), cause.Code(), std::move(laid)});
  return e;
}

Error ErrnoError(std::string_view context, int err) {
  const Error bare = ErrnoError(err);
  Error e(std::string(context) + ": " + bare.Text());
  // No cause is linked; bare lends only its text.
  e.rep_ = std::make_shared<Error::Rep>(Error::Rep{e.rep_->text, nullptr, err, {}});
  return e;
}

Error ErrnoError(int err) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(msg);
  // System messages in lower case, like the rest of vup's error texts.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  Error e(std::move(text));
  e.rep_ = std::make_shared<Error::Rep>(Error::Rep{e.rep_->text, nullptr, err, {}});
  return e;
}

}  // namespace vup
