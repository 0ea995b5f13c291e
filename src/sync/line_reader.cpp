#include "sync/line_reader.hpp"

#include <cstring>

#include "os/fs.hpp"

namespace vup::sync {
namespace {
constexpr size_t kChunk = size_t{64} << 10;
}

LineReader::LineReader(int fd, std::string path, uint64_t offset, size_t maxLine)
    : fd_(fd), path_(std::move(path)), maxLine_(maxLine), bufStart_(offset), next_(offset) {}

// Appends one chunk to buf_; false at end of file.
Result<bool> LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    bufStart_ += pos_;
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto got = os::ReadAt(fd_, bufStart_ + old, buf_.data() + old, kChunk, path_);
  if (!got) {
    buf_.resize(old);
    return Fail(got.error());
  }
  buf_.resize(old + *got);
  if (*got == 0) eof_ = true;
  return *got > 0;
}

Result<LineReader::Got> LineReader::Next(std::string_view& line) {
  bool skipping = false;
  size_t scanFrom = pos_;
  while (true) {
    const char* nl =
        static_cast<const char*>(std::memchr(buf_.data() + scanFrom, '\n', buf_.size() - scanFrom));
    if (nl != nullptr) {
      const size_t end = static_cast<size_t>(nl - buf_.data());
      lineStart_ = next_;
      const size_t len = end - pos_;
      pos_ = end + 1;
      next_ = bufStart_ + pos_;
      if (skipping || len > maxLine_) return Got::kTooLong;
      line = std::string_view(buf_.data() + (pos_ - len - 1), len);
      return Got::kLine;
    }
    if (!skipping && buf_.size() - pos_ > maxLine_) {
      // Too long to be a record: drop what is held and look for its end.
      // next_ stays at the line's start until its line feed is found.
      skipping = true;
    }
    if (skipping) {
      // Keep only the offset; the bytes themselves are never needed.
      bufStart_ += buf_.size();
      buf_.clear();
      pos_ = 0;
      eof_ = false;
    }
    scanFrom = buf_.size();
    const size_t keep = pos_;
    auto more = fill();
    if (!more) return Fail(more.error());
    scanFrom -= keep - pos_;  // fill() moved the unread bytes to the front
    if (!*more) {
      if (skipping) {
        // A last line without its end that is already too long to be a
        // record: passed over up to here, never read again (whatever
        // follows of it later is no record either).
        lineStart_ = next_;
        next_ = bufStart_;
        buf_.clear();
        pos_ = 0;
        return Got::kTooLong;
      }
      return Got::kEnd;
    }
  }
}

}  // namespace vup::sync
