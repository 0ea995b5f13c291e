// LineReader: the whole lines of a file from an offset, read in chunks into
// one reused buffer, never more than a record's bound at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::sync {

class LineReader {
 public:
  // Reads the file behind `fd` (borrowed, must outlive the reader) from
  // `offset`; `path` names it in errors; a line longer than `maxLine` bytes
  // (its line feed not counted) is skipped without being held.
  LineReader(int fd, std::string path, uint64_t offset, size_t maxLine);

  enum class Got {
    kLine,     // `line` holds the next line, without its line feed
    kTooLong,  // a line over maxLine was passed over (a last one without
               // its line feed too, up to the end of the file)
    kEnd,      // no whole line is left; a last line without its line feed waits
  };
  // `line` stays valid until the next call.
  Result<Got> Next(std::string_view& line);

  // Where the next line starts: after the last line (or long line) handed out.
  uint64_t Offset() const { return next_; }
  // The offset of the line `Next` returned last.
  uint64_t LineStart() const { return lineStart_; }

 private:
  Result<bool> fill();
  int fd_;
  std::string path_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;     // first unread byte of buf_
  uint64_t bufStart_;  // file offset of buf_[0]
  uint64_t next_;      // file offset of buf_[pos_]
  uint64_t lineStart_ = 0;
  bool eof_ = false;
};

}  // namespace vup::sync
