// The scanners of a JSON string's inside that the line format's readers
// share: one per instruction set (portable, SSE2, AVX2, AVX-512), each
// giving the same results, chosen by ScanOptions.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/codec.hpp"

namespace vup::database::scan {

struct StringInfo {
  std::string_view raw;    // between the quotes
  bool escaped = false;    // DecodeString must run
  bool canonical = true;   // the encoder writes exactly this text...
  bool unchecked = false;  // ...if its non-ASCII bytes pass CanonicalText
};

// Scans a string's inside from `q` (after its opening quote) up to `e`:
// the closing quote, or nullptr when the text is no JSON string (a control
// byte, a bad escape, no closing quote). Fills `s` but for `raw`.
using BodyScanner = const char* (*)(const char* q, const char* e, StringInfo& s);

// The value's extent [b, e) of a line read from its ends (e the quote the
// ends found): whether it holds a quote no backslash escapes (`bare`), and,
// when `wantWhole` and it holds none, whether the text reads as a JSON
// string that the quote at e closes (`whole`: no control byte, every escape
// one JSON has, the quote at e not escaped). From block masks of quotes,
// backslashes and control bytes, 64 bytes at a time.
struct ValueShape {
  bool bare = false;
  bool whole = false;
};
using ShapeScanner = ValueShape (*)(const char* b, const char* e, bool wantWhole);

bool supported(ScanISA isa);
BodyScanner scannerFor(ScanISA isa);
ShapeScanner shapeScannerFor(ScanISA isa);
ScanISA cachedBestISA();
// Four lower-case hexadecimal digits at `p`.
bool lowerHex4(const char* p);

}  // namespace vup::database::scan
