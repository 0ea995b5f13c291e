// Pieces of random stored texts and needles for the search's tests.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace vup::search {

// Pieces of stored text: escapes the encoder writes and ones it does not,
// bytes that are not UTF-8, cut sequences, the Kelvin sign and U+0130 (whose
// lower cases are k and i), Greek and Cyrillic in both cases, and letters
// that a needle may share with an escape (u, n, 0 to 9, a to f).
inline const std::vector<std::string> kStoredPieces = {"k",
                                                       "K",
                                                       "\xe2\x84\xaa",
                                                       "i",
                                                       "I",
                                                       "\xc4\xb0",
                                                       "\xc4\xb1",
                                                       "a",
                                                       "B",
                                                       "u",
                                                       "n",
                                                       "t",
                                                       "0",
                                                       "3c",
                                                       "e9",
                                                       " ",
                                                       "\xce\xa9",
                                                       "\xcf\x89",
                                                       "\xe2\x84\xa6",
                                                       "\xd0\x96",
                                                       "\xd0\xb6",
                                                       "\xc3\x85",
                                                       "\xe2\x84\xab",
                                                       "\xc3\xa5",
                                                       "\\n",
                                                       "\\t",
                                                       "\\\"",
                                                       "\\\\",
                                                       "\\u003c",
                                                       "\\u0026",
                                                       "\\u2028",
                                                       "\\ufffd",
                                                       "\\u00e9",
                                                       "\\u00C9",
                                                       "\\u004B",
                                                       "\\u212a",
                                                       "\\/",
                                                       "\\ud83d\\ude00",
                                                       "\\ud83d",
                                                       "\\",
                                                       "\\u12",
                                                       "\\x",
                                                       "\xff",
                                                       "\xe2\x84",
                                                       "\xc3",
                                                       "\x80",
                                                       "\xf0\x9f\x98\x80",
                                                       "\xe2\x80\xa8",
                                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};

// Needle pieces: lower and upper case forms of what the values hold.
inline const std::vector<std::string> kNeedlePieces = {"k",
                                                       "K",
                                                       "\xe2\x84\xaa",
                                                       "i",
                                                       "I",
                                                       "\xc4\xb0",
                                                       "a",
                                                       "b",
                                                       "u",
                                                       "n",
                                                       "t",
                                                       "0",
                                                       "3c",
                                                       "e9",
                                                       " ",
                                                       "\xcf\x89",
                                                       "\xce\xa9",
                                                       "\xd0\x96",
                                                       "\xd0\xb6",
                                                       "\xc3\xa5",
                                                       "\xc3\x85",
                                                       "\xc3\xa9",
                                                       "\xc3\x89",
                                                       "\xf0\x9f\x98\x80",
                                                       "xyz",
                                                       "\xef\xbf\xbd",
                                                       "<",
                                                       "\n",
                                                       "/"};

// Joins between 0 and `most` randomly drawn pieces, repeats allowed, into one text. The limit
// counts pieces, not bytes: the longest stored piece has 36 bytes, so a limit of 12 allows up to
// 432. The caller's generator is taken by reference and moves on by one draw for the count plus
// one for each piece, so a fixed seed replays the same run of texts. Drawing more or fewer numbers
// here shifts everything the caller draws afterwards and so changes the cases that its seed stands
// for.
inline std::string randomText(std::mt19937& rng, const std::vector<std::string>& pieces, size_t most) {
  std::string s;
  // The + 1 makes `most` itself reachable: with 3, a draw of 7 gives 7 % 4 = 3 pieces and a draw
  // of 8 gives none. An empty text is thus an ordinary result, about one in four at that limit,
  // and callers have to cope with it: the live search test puts "a" in place of an empty query,
  // the matcher test skips empty needles, and the whole-history test lets an empty query match
  // every entry. The largest size_t would wrap the divisor to zero.
  const size_t count = rng() % (most + 1);
  for (size_t k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];
  return s;
}

}  // namespace vup::search
