#include "search/scan.hpp"

#include <algorithm>

#include "database/codec.hpp"
#include "os/fs.hpp"

namespace vup::search {
namespace {

constexpr size_t kChunk = size_t{1} << 20;
// What skipping a line that is no entry counts against a budget.
constexpr size_t kSkipCost = 8;
// The least a call reads, however small its budget.
constexpr size_t kLeastChunk = size_t{64} << 10;
// A chunk starts within kChunk bytes of its first line and ends with a whole
// entry line, which is shorter than kMaxLineBytes.
constexpr size_t kBuffer = kChunk + database::kMaxLineBytes;

// Where the value starts in a line in the exact format, and what follows it.
constexpr size_t kValueAt = sizeof "{\"id\":\"hhhh\",\"value\":\"" - 1;
constexpr std::string_view kDateTimeKey = "\",\"datetime\":\"";

// Whether `line` starts as the encoder writes a four-character ID and what
// follows it.
bool exactHead(std::string_view line) {
  return line.size() > kValueAt && line.starts_with("{\"id\":\"") && line.substr(11, 11) == "\",\"value\":\"";
}

}  // namespace

bool FilePass::Run(Matcher& m, size_t budget, std::vector<uint32_t>& out) {
  if (Done()) return true;
  const database::Snapshot& s = *s_;
  const size_t lines = s.Lines();
  const bool all = m.Needle().empty();
  const bool stored = m.Stored();
  database::ScannedLine sc;
  const size_t chunk = std::clamp(budget, kLeastChunk, kChunk);
  size_t spent = 0;
  do {
    // The chunk: from the next entry line, whole lines that start within
    // `chunk` bytes of it. Lines that are no entries are not read when they
    // begin or end a chunk.
    while (next_ < lines && !s.At(next_).IsEntry()) {
      ++next_;
      // Skipped lines count too: a file of many superseded lines takes
      // slices as well.
      spent += kSkipCost;
      if (spent >= budget) return Done();
    }
    if (next_ >= lines) break;
    if (all) {
      out.push_back(static_cast<uint32_t>(next_++));
      ++spent;
      continue;
    }
    const uint64_t start = s.At(next_).off;
    size_t end = next_;  // one past the chunk's last line
    uint64_t last = start;
    for (size_t j = next_; j < lines; ++j) {
      const database::Line& l = s.At(j);
      if (l.off - start >= chunk || l.off + l.len - start > kBuffer) break;
      if (l.IsEntry()) {
        end = j + 1;
        last = l.off + l.len;
      }
    }
    const size_t span = static_cast<size_t>(last - start);
    if (!buf_) buf_ = std::shared_ptr<char[]>(new char[kBuffer]);
    char* const b = buf_.get();
    auto got = os::ReadAt(s.Fd(), start, b, span, s.Path());
    if (!got || *got != span) {
      next_ = lines;  // the file is not the one the snapshot read any more
      return true;
    }
    // The next anchor in the chunk, for the canonical lines (which hold
    // only the escapes the encoder writes); other lines are looked at on
    // their own for escapes too.
    size_t anchor = 0, stop = 0;  // searched from these places on, when needed
    bool anchorFound = false, stopFound = false;
    for (size_t i = next_; i < end; ++i) {
      const database::Line& l = s.At(i);
      if (!l.IsEntry()) continue;
      const size_t from = static_cast<size_t>(l.off - start);
      const size_t to = from + l.len;
      const bool canonical = l.Kind() == database::LineKind::kEntryRead && l.canonical;
      if (stored && canonical) {
        if (!anchorFound || anchor < from) {
          anchor = m.NextAnchor(b, from, span);
          anchorFound = true;
        }
        if (anchor >= to) continue;  // no anchor in the line: no match
      } else if (stored) {
        if (!stopFound || stop < from) {
          stop = m.NextStop(b, from, span);
          stopFound = true;
        }
        if (stop >= to) continue;  // nothing in the line that could be the needle
      }
      std::string_view line(b + from, l.len);
      if (canonical && exactHead(line)) {
        // A line the scan read whole and found to be what the encoder
        // writes, {"id":"hhhh","value":"...","datetime":"..."...}: the value
        // lies between the two known places (it holds no bare quote).
        const size_t end = line.rfind(kDateTimeKey);
        if (end != std::string_view::npos && end >= kValueAt) {
          if (m.Text(line.substr(kValueAt, end - kValueAt), true)) out.push_back(static_cast<uint32_t>(i));
          continue;
        }
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!database::ScanLine(line, sc, s.Options().scan)) continue;
      if (m.Text(sc.value, sc.valueEscaped)) out.push_back(static_cast<uint32_t>(i));
    }
    next_ = end;
    spent += span;
  } while (spent < budget);
  return Done();
}

bool NewerLine(const database::Snapshot& s, uint32_t a, uint32_t b) {
  const database::Line& x = s.At(a);
  const database::Line& y = s.At(b);
  if (x.pinned != y.pinned) return x.pinned;  // pinned entries are listed first
  if (x.sec != y.sec) return x.sec > y.sec;
  if (x.nsec != y.nsec) return x.nsec > y.nsec;
  return a < b;
}

std::vector<uint32_t> NewestOf(const database::Snapshot& s, std::vector<uint32_t> lines, int64_t limit) {
  const auto newer = [&s](uint32_t a, uint32_t b) { return NewerLine(s, a, b); };
  if (limit > 0 && static_cast<size_t>(limit) < lines.size()) {
    std::partial_sort(lines.begin(), lines.begin() + limit, lines.end(), newer);
    lines.resize(static_cast<size_t>(limit));
  } else {
    std::sort(lines.begin(), lines.end(), newer);
  }
  return lines;
}

}  // namespace vup::search
