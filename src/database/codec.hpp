// The history file format: one entry per line, a JSON object with the members
// "id", "value" and "datetime" in this order and no whitespace, e.g.
//   {"id":"3f0a","value":"a\u003cb","datetime":"2024-03-07T09:05:31.5+01:00"}
// followed by a line feed. Strings are escaped as text/json.hpp says. Two
// optional members follow "datetime", in this order and only when set:
// ,"pinned":true and ,"sync":"<32 lower-case hexadecimal digits>"; a line
// without them is exactly the three-member form.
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
  // The optional members after "datetime": "pinned":true, and "sync" when it
  // holds 32 lower-case hexadecimal digits (a view into the line).
  bool pinned = false;
  std::string_view sync;
  // ScanLine took the short way: the line is {"id":"hhhh","value":"...",
  // "datetime":"..."} exactly, with a lower-case hexadecimal ID.
  bool exactFormat = false;
};

// The instruction sets the short way's string scanner can use. Every one
// gives the same results.
enum class ScanISA { kPortable, kSSE2, kAVX2, kAVX512 };
// The best one this CPU has.
ScanISA BestScanISA();
// Whether this CPU has `isa`.
bool Supported(ScanISA isa);

// How lines are read. The defaults are what vup runs with; tests and
// benchmarks compare the other choices against them.
struct ScanOptions {
  ScanISA isa = BestScanISA();  // must be Supported
  // Off: ScanCanonicalLine, ScanLineEnds and CheckLineEnds always refuse and
  // every line goes through the general reader (the whole reading).
  bool shortWay = true;
};

// Whether the raw JSON text of a string, as far as its non-ASCII bytes go,
// is what the encoder writes: valid UTF-8 without U+2028 and U+2029.
bool CanonicalText(std::string_view raw);

// Parses one line (without its line feed; a final carriage return already
// dropped). False when the line is not a decodable entry. Lines in the exact
// format take a short way (ScanCanonicalLine); all others, and every line
// that the short way does not accept, go through ScanLineGeneral. Both give
// the same result for every line.
bool ScanLine(std::string_view line, ScannedLine& out, const ScanOptions& options = {});
bool ScanLineGeneral(std::string_view line, ScannedLine& out, const ScanOptions& options = {});

// The short way for the line that starts at `p` in a buffer ending at `end`:
// when it is {"id":"hhhh","value":"...","datetime":"..."} exactly (a
// lower-case hexadecimal ID, then a line feed), fills `out` as ScanLine would
// and returns the line's length without its line feed. Otherwise returns 0
// and the caller reads the line the general way.
size_t ScanCanonicalLine(const char* p, const char* end, ScannedLine& out, const ScanOptions& options = {});

// The cheapest reading of a line in the exact format: its ID from the start
// and its time from the end, the value between them taken unread. True when
// the line starts {"id":"hhhh","value":" and ends ","datetime":"..."} with a
// valid timestamp; `out` then holds the ID, the time and the value's extent
// as far as the ends tell it. Nothing is known about the value yet: before
// the entry is listed, matched, compared or written, CheckLineEnds must
// accept the line, or the line is read the general way (which may skip it
// or read it otherwise).
bool ScanLineEnds(std::string_view line, ScannedLine& out, const ScanOptions& options = {});
// Whether a line that ScanLineEnds read into `out` is what ScanLine reads
// the short way, with the same ID, value and time; if so `out` gets the
// value's flags as ScanLine sets them.
bool CheckLineEnds(std::string_view line, ScannedLine& out, const ScanOptions& options = {});
// The value's extent of a line that ScanLineEnds accepted before, found
// again from the ends without reading the time: false when the line has not
// that shape (any more).
bool ValueBetweenEnds(std::string_view line, std::string_view& value);

// Whether CheckLineEnds would accept a line that ScanLineEnds read into
// `ends`, without filling anything in: the value reads as a JSON string
// that ends where the ends say.
bool ValueReadsWhole(std::string_view line, const ScannedLine& ends, const ScanOptions& options = {});
// Whether `raw`, a value's extent as ScanLineEnds found it, holds a quote
// that no backslash escapes: one that would end the string early, so the
// line may hold other members (even another ID) and only the general
// parser can tell what it is. Without one, a line that CheckLineEnds later
// refuses is no entry at all.
bool HasBareQuote(std::string_view raw);

// text::ParseRFC3339, with a short way for the shape the encoder writes
// (the general parser decides every other text): the same result for every
// text.
std::optional<text::Time> ParseInstant(std::string_view s);

// The text of a JSON string's inside as ScanLine found it: escapes resolved,
// lone surrogates and each byte that is not valid UTF-8 read as U+FFFD.
std::string DecodeString(std::string_view raw, bool escaped);
// The same into `out` (replacing its content, keeping its capacity).
void DecodeStringInto(std::string_view raw, bool escaped, std::string& out);

// Whether `tail`, the end of a history file after its last line feed that
// does not read as an entry, is what an append killed midway leaves: a
// non-empty proper start of a line the store writes, i.e. it matches
// {"id":"hhhh","value":" (h a lower-case hexadecimal digit) as far as it
// goes and holds no byte below 0x20 beyond. A user's own unterminated line
// that does not read is kept; one that reads is an entry and is kept too.
bool CutAppend(std::string_view tail);

// The entry of one line, or nullopt when the line is undecodable.
std::optional<Entry> DecodeLine(std::string_view line, const ScanOptions& options = {});

// Appends the entry's line, line feed included.
void AppendLine(std::string& out, const Entry& e);
std::string EncodeLine(const Entry& e);

}  // namespace vup::database
