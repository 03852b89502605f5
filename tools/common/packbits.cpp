#include "common/packbits.h"

#include <cstring>

namespace pix {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// Index of the lowest zero byte of x, or 8.
size_t firstZeroByte(uint64_t x) {
  const uint64_t z = (x - kOnes) & ~x & kHighs;
  return z ? static_cast<size_t>(__builtin_ctzll(z) / 8) : 8;
}

// How many bytes from `p` on are single, that is differ from the byte after
// them (the last byte of the row is single), at most `limit`. Eight
// neighbour pairs are compared at a time.
size_t singlesFrom(const uint8_t* p, const uint8_t* end, size_t limit) {
  const size_t avail = static_cast<size_t>(end - p);
  size_t i = 0;
  while (i + 9 <= avail && i + 8 <= limit) {
    uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 1, 8);
    const size_t k = firstZeroByte(a ^ b);  // a zero byte: a pair of equal neighbours
    if (k < 8) return i + k;
    i += 8;
  }
  while (i < avail && i < limit && (i + 1 == avail || p[i] != p[i + 1])) i++;
  return i;
}

// How many bytes from `p` on equal `b`, eight at a time.
size_t equalFrom(const uint8_t* p, const uint8_t* end, uint8_t b) {
  const size_t avail = static_cast<size_t>(end - p);
  const uint64_t pattern = kOnes * b;
  size_t i = 0;
  while (i + 8 <= avail) {
    uint64_t a;
    std::memcpy(&a, p + i, 8);
    const uint64_t x = a ^ pattern;  // zero bytes where equal
    if (x != 0) return i + static_cast<size_t>(__builtin_ctzll(x) / 8);
    i += 8;
  }
  while (i < avail && p[i] == b) i++;
  return i;
}

}  // namespace

uint8_t* packBitsRow(const uint8_t* bp, size_t n, uint8_t* op) {
  enum { BASE, LITERAL, RUN, LITERAL_RUN } state = BASE;
  uint8_t* lastliteral = nullptr;
  const uint8_t* const end = bp + n;
  while (bp < end) {
    const uint8_t b = *bp++;
    if (state == LITERAL && (bp == end || *bp != b)) {
      // The common case on photographs: a single byte extends the literal.
      // Every following single byte is taken at once, up to the literal's
      // limit of 128.
      const size_t room = 127 - *lastliteral;  // bytes the literal still takes
      const uint8_t* q = bp + singlesFrom(bp, end, room - 1);
      const size_t singles = static_cast<size_t>(q - bp) + 1;  // b and the singles after it
      *op++ = b;
      std::memcpy(op, bp, singles - 1);
      op += singles - 1;
      bp = q;
      *lastliteral = static_cast<uint8_t>(*lastliteral + singles);
      if (*lastliteral == 127) state = BASE;
      continue;
    }
    const size_t same = equalFrom(bp, end, b);
    size_t run = 1 + same;
    bp += same;
    for (;;) {
      if (state == LITERAL_RUN) {
        // A run of two between literals costs as much as two literal bytes.
        if (run == 1 && op[-2] == 0xFF && *lastliteral < 126) {
          *lastliteral = static_cast<uint8_t>(*lastliteral + 2);
          state = *lastliteral == 127 ? BASE : LITERAL;
          op[-2] = op[-1];
        } else {
          state = RUN;
        }
        continue;
      }
      if (run > 1) {
        state = state == LITERAL ? LITERAL_RUN : RUN;
        if (run > 128) {
          *op++ = static_cast<uint8_t>(-127);
          *op++ = b;
          run -= 128;
          continue;
        }
        *op++ = static_cast<uint8_t>(-static_cast<int>(run - 1));
        *op++ = b;
      } else if (state == LITERAL) {
        if (++*lastliteral == 127) state = BASE;
        *op++ = b;
      } else {
        lastliteral = op;
        *op++ = 0;
        *op++ = b;
        state = LITERAL;
      }
      break;
    }
  }
  return op;
}

}  // namespace pix
