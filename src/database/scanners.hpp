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

bool supported(ScanISA isa);
BodyScanner scannerFor(ScanISA isa);
ScanISA cachedBestISA();
// Four lower-case hexadecimal digits at `p`.
bool lowerHex4(const char* p);

}  // namespace vup::database::scan
