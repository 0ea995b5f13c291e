// IDs read from standard input for `vup -d -` and `vup -p -`: one a line, as
// pickers hand back the lines of a listing.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "cmd/root.hpp"
#include "os/output.hpp"

namespace vup::cmd {
namespace {

// Of a line longer than this only its start is kept: an ID is its first field.
constexpr size_t kLineKeep = 4096;
// More lines than this are refused: memory stays a few bytes per ID.
constexpr size_t kMaxLines = size_t{1} << 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Calls `line` for every line of standard input, each cut to kLineKeep bytes.
void readLines(const std::function<void(std::string_view)>& line) {
  std::string current;
  size_t count = 0;
  bool open = false;  // a line has started and not ended
  const auto finish = [&] {
    if (++count > kMaxLines)
      fatal("Too many lines on standard input (more than " + std::to_string(kMaxLines) + ")\n");
    line(current);
    current.clear();
    open = false;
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
      if (current.size() < kLineKeep) current += buf[i];
    }
  }
  if (open) finish();
}

}  // namespace

std::string idOfLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
  std::string_view field = line.substr(i, end - i);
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
    readLines([&](std::string_view line) {
      ++lineNo;
      std::string id = idOfLine(line);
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
