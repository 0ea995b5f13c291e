/*
 * Converts between 16-bit numbers and their four-digit hex spelling, and draws random numbers for
 * new IDs. IDDraw::Free guesses from a pooled buffer first and lists the free numbers only after
 * 64 guesses hit taken ones.
 */
#include "database/ids.hpp"

#include <vector>

#include "os/random.hpp"

namespace vup::database {

int HexKey(std::string_view id) {
  if (id.size() != 4) return -1;
  int v = 0;
  for (char c : id) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      // Upper case ends here too, so each number has one spelling: "00af" gives 175, "00AF" gives
      // -1.
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

std::string HexID(uint16_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[(key >> 12) & 0xF], kHex[(key >> 8) & 0xF], kHex[(key >> 4) & 0xF], kHex[key & 0xF]};
}

std::string generateID() {
  unsigned char b[2];
  os::RandomBytes(b, 2);
  return HexID(static_cast<uint16_t>(b[0] << 8 | b[1]));
}

uint16_t IDDraw::next() {
  // left_ starts at 0, so the first call fills the pool; its 128 bytes serve 64 draws.
  if (left_ < 2) {
    os::RandomBytes(pool_, sizeof pool_);
    left_ = sizeof pool_;
  }
  const unsigned char* b = pool_ + sizeof pool_ - left_;
  left_ -= 2;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Result<std::string> IDDraw::Free(const std::function<bool(uint16_t)>& taken, size_t inUse) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint16_t k = next();
    if (!taken(k)) return HexID(k);
  }
  if (inUse >= kIDSpace) {
    return Fail(Error("cannot add entry: all 65536 IDs are in use; delete some entries first"));
  }
  // Nearly full: one of the free IDs at random.
  std::vector<uint16_t> free;
  for (size_t k = 0; k < kIDSpace; ++k) {
    if (!taken(static_cast<uint16_t>(k))) free.push_back(static_cast<uint16_t>(k));
  }
  // Catches an inUse that was too low; the modulo below needs a non-empty list.
  if (free.empty()) {
    return Fail(Error("cannot add entry: all 65536 IDs are in use; delete some entries first"));
  }
  // Two draws give 32 bits, keeping the modulo nearly even over at most 65536 choices.
  const uint32_t pick = (uint32_t{next()} << 16 | next()) % static_cast<uint32_t>(free.size());
  return HexID(free[pick]);
}

}  // namespace vup::database
