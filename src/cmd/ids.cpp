// IDs read from standard input for `vup -d -` and `vup -p -`: one a line, as
// pickers hand back the lines of a listing.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "cmd/root.hpp"
#include "os/output.hpp"

namespace vup::cmd {
namespace {

// Of each line only its start is kept, enough for a numbered line's number
// and brackets around an ID of kMaxIDBytes: memory stays a few bytes beyond
// each ID however long the lines are.
constexpr size_t kMaxIDBytes = 64;
constexpr size_t kLineKeep = 2 * kMaxIDBytes;
// More lines than this are refused: memory stays a few bytes per ID.
constexpr size_t kMaxLines = size_t{1} << 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the ID of a listing's line stands in it: [start, end).
std::pair<size_t, size_t> idField(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // The plain list's numbered line: " 1. [a00d] 03/07 09:05  text".
  size_t j = i;
  while (j < line.size() && isDigit(line[j])) ++j;
  if (j > i && j + 1 < line.size() && line[j] == '.' && line[j + 1] == ' ') {
    size_t k = j + 1;
    while (k < line.size() && line[k] == ' ') ++k;
    if (k < line.size() && line[k] == '[') i = k;
  }
  size_t end = i;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  return {i, end};
}

// Calls `line` for every line of standard input with its first kLineKeep
// bytes, and whether more bytes followed on that line.
void readLines(const std::function<void(std::string_view, bool)>& line) {
  std::string current;
  size_t count = 0;
  bool open = false;  // a line has started and not ended
  bool cut = false;   // bytes of it were not kept
  const auto finish = [&] {
    if (++count > kMaxLines)
      fatal("Too many lines on standard input (more than " + std::to_string(kMaxLines) + ")\n");
    line(current, cut);
    current.clear();
    open = cut = false;
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("Error reading standard input: " + std::string(std::strerror(errno)) + "\n");
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      open = true;
      if (current.size() < kLineKeep) {
        current += buf[i];
      } else {
        cut = true;
      }
    }
  }
  if (open) finish();
}

}  // namespace

std::string idOfLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto [start, end] = idField(line);
  std::string_view field = line.substr(start, end - start);
  if (field.size() >= 2 && field.front() == '[' && field.back() == ']')
    field = field.substr(1, field.size() - 2);
  return std::string(field);
}

std::vector<std::string> expandIDs(const std::vector<std::string>& args, bool& bad) {
  std::vector<std::string> ids;
  bool readInput = false;
  for (const auto& a : args) {
    if (a != "-") {
      ids.push_back(a);
      continue;
    }
    if (readInput) continue;  // standard input is read once
    readInput = true;
    size_t lineNo = 0, got = 0;
    readLines([&](std::string_view line, bool cut) {
      ++lineNo;
      // A first field that runs past what was kept is longer than any ID.
      const bool tooLong = cut && idField(line).second == line.size();
      std::string id = tooLong ? std::string() : idOfLine(line);
      if (tooLong || id.size() > kMaxIDBytes) {
        sayErr("No ID on line " + std::to_string(lineNo) +
               " of standard input (its first field is longer than " + std::to_string(kMaxIDBytes) +
               " bytes)\n");
        bad = true;
        return;
      }
      if (id.empty()) {
        sayErr("No ID on line " + std::to_string(lineNo) + " of standard input\n");
        bad = true;
        return;
      }
      ids.push_back(std::move(id));
      ++got;
    });
    if (got == 0) fatal("No IDs on standard input\n");
  }
  return ids;
}

}  // namespace vup::cmd
