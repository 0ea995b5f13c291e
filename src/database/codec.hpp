// The history file format: one entry per line, a JSON object with the members
// "id", "value" and "datetime" in this order and no whitespace, e.g.
//   {"id":"3f0a","value":"a\u003cb","datetime":"2024-03-07T09:05:31.5+01:00"}
// followed by a line feed. Strings are escaped as text/json.hpp says.
//
// Reading is lenient the way the file has always been read: member names match
// without regard to case, other members are ignored, a missing member leaves
// its field empty ("datetime" missing or null is the zero time), and a line
// that is not such an object is undecodable (the store skips it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "database/entry.hpp"

namespace vup::database {

// A line of this many bytes or more (not counting its line feed) is never
// read as an entry: the store skips it on loading and keeps it as it is, and
// refuses to write such a line itself.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
// The line reader's first buffer; it doubles up to kMaxLineBytes.
inline constexpr size_t kInitialLineBuffer = size_t{64} << 10;
inline constexpr const char* kErrTooLongText = "token too long";

// One line taken apart without decoding its strings. The views point into the
// line and hold a string's JSON text between its quotes.
struct ScannedLine {
  std::string_view id;
  std::string_view value;
  bool idEscaped = false;     // id needs DecodeString (escapes or invalid UTF-8)
  bool valueEscaped = false;  // likewise for value
  text::Time dateTime;
  // The line is byte for byte what EncodeLine writes for the decoded entry;
  // when needsTextCheck is set, only if CanonicalText holds for id and value.
  bool canonical = false;
  bool needsTextCheck = false;
};

// Whether the raw JSON text of a string, as far as its non-ASCII bytes go,
// is what the encoder writes: valid UTF-8 without U+2028 and U+2029.
bool CanonicalText(std::string_view raw);

// Parses one line (without its line feed; a final carriage return already
// dropped). False when the line is not a decodable entry. Lines in the exact
// format take a short way (ScanCanonicalLine); all others, and every line
// that the short way does not accept, go through ScanLineGeneral. Both give
// the same result for every line.
bool ScanLine(std::string_view line, ScannedLine& out);
bool ScanLineGeneral(std::string_view line, ScannedLine& out);

// The short way for the line that starts at `p` in a buffer ending at `end`:
// when it is {"id":"hhhh","value":"...","datetime":"..."} exactly (a
// lower-case hexadecimal ID, then a line feed), fills `out` as ScanLine would
// and returns the line's length without its line feed. Otherwise returns 0
// and the caller reads the line the general way.
size_t ScanCanonicalLine(const char* p, const char* end, ScannedLine& out);

// The cheapest reading of a line in the exact format: its ID from the start
// and its time from the end, the value between them taken unread. True when
// the line starts {"id":"hhhh","value":" and ends ","datetime":"..."} with a
// valid timestamp; `out` then holds the ID, the time and the value's extent
// as far as the ends tell it. Nothing is known about the value yet: before
// the entry is listed, matched, compared or written, CheckLineEnds must
// accept the line, or the line is read the general way (which may skip it
// or read it otherwise).
bool ScanLineEnds(std::string_view line, ScannedLine& out);
// Whether a line that ScanLineEnds read into `out` is what ScanLine reads
// the short way, with the same ID, value and time; if so `out` gets the
// value's flags as ScanLine sets them.
bool CheckLineEnds(std::string_view line, ScannedLine& out);
// Whether `raw`, a value's extent as ScanLineEnds found it, holds a quote
// that no backslash escapes: one that would end the string early, so the
// line may hold other members (even another ID) and only the general
// parser can tell what it is. Without one, a line that CheckLineEnds later
// refuses is no entry at all.
bool HasBareQuote(std::string_view raw);

// The instruction sets the short way's string scanner can use; the best one
// this CPU has is chosen at start. Every one gives the same results.
enum class ScanISA { kPortable, kSSE2, kAVX2, kAVX512 };
ScanISA BestScanISA();
// Scans with `isa` from now on; false (nothing changes) when this CPU
// lacks it. For tests and benchmarks.
bool SetScanISA(ScanISA isa);

// Turns the short way off (ScanCanonicalLine and ScanLineEnds then always
// refuse), so that tests can compare both ways on the same file. On by
// default.
void SetCanonicalFastPath(bool on);

// The text of a JSON string's inside as ScanLine found it: escapes resolved,
// lone surrogates and each byte that is not valid UTF-8 read as U+FFFD.
std::string DecodeString(std::string_view raw, bool escaped);
// The same into `out` (replacing its content, keeping its capacity).
void DecodeStringInto(std::string_view raw, bool escaped, std::string& out);

// The entry of one line, or nullopt when the line is undecodable.
std::optional<Entry> DecodeLine(std::string_view line);

// The identity of a synced entry's line: the 32 hexadecimal digits of its
// last member when that is "sync" as the encoder writes it, else "". For a
// line ScanLine reads as an entry (so the tail cannot lie inside a string).
std::string SyncMemberOf(std::string_view line);

// Appends the entry's line, line feed included (with a "sync" member after
// "datetime" when Sync is set).
void AppendLine(std::string& out, const Entry& e);
std::string EncodeLine(const Entry& e);

}  // namespace vup::database
