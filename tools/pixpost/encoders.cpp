// The text encodings of pixpost's output: hexadecimal lines, DSC-safe
// names, byte order, and ASCII85 (four bytes to five characters "!" to
// "u", "z" for four zero bytes, "~>" at the end). The byte-at-a-time
// writer and the block encoder share one line budget, kept in the caller's
// Ascii85 record.
#include <cstring>

#include "pixpost/pixpost.h"

namespace pixpost {

// Hexadecimal lines of a Level 2/3 chunk: 36 bytes per line, the budget
// reset for every chunk; a line is ended as soon as it is full.
void PSHexChunk(FILE* fd, const uint8_t* p, size_t n) {
  char out[73 * 256];
  size_t len = 0;
  while (n >= 36) {
    for (int i = 0; i < 36; i++) {
      memcpy(out + len, hexpairs.data() + 2 * p[i], 2);
      len += 2;
    }
    out[len++] = '\n';
    p += 36;
    n -= 36;
    if (len > sizeof out - 73) {
      fwrite(out, 1, len, fd);
      len = 0;
    }
  }
  for (size_t i = 0; i < n; i++) {
    memcpy(out + len, hexpairs.data() + 2 * p[i], 2);
    len += 2;
  }
  fwrite(out, 1, len, fd);
}

// A file name as it may stand in a DSC comment: control characters, DEL
// and bytes above 7 bits become '?', so the name can neither end the
// comment line nor break "%%DocumentData: Clean7Bit".
std::string dscText(const char* s) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++)
    out += (*p < 0x20 || *p >= 0x7f) ? '?' : static_cast<char>(*p);
  return out;
}

static bool hostIsLittleEndian() {
  const uint16_t one = 1;
  return *reinterpret_cast<const uint8_t*>(&one) == 1;
}

// Samples of 16 bits in host order go out most significant byte first.
void toBigEndian16(uint8_t* p, size_t n) {
  if (!hostIsLittleEndian()) return;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint8_t t = p[i];
    p[i] = p[i + 1];
    p[i + 1] = t;
  }
}

void Ascii85Init(Ascii85& a) {
  a.breaklen = 72;
  a.count = 0;
}

namespace {

inline void encode5(uint32_t word, char* out) {
  out[4] = static_cast<char>(word % 85 + '!');
  word /= 85;
  out[3] = static_cast<char>(word % 85 + '!');
  word /= 85;
  out[2] = static_cast<char>(word % 85 + '!');
  word /= 85;
  out[1] = static_cast<char>(word % 85 + '!');
  out[0] = static_cast<char>(word / 85 + '!');
}

inline uint32_t word4(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

const char* Ascii85Encode(const unsigned char* raw) {
  static char encoded[6];
  uint32_t w = word4(raw);
  if (w == 0) {
    encoded[0] = 'z';
    encoded[1] = '\0';
  } else {
    encode5(w, encoded);
    encoded[5] = '\0';
  }
  return encoded;
}

}  // namespace

void Ascii85Put(Ascii85& a, unsigned char code, FILE* fd) {
  a.buf[a.count++] = code;
  if (a.count >= 4) {
    unsigned char* p = a.buf;
    int n;
    for (n = a.count; n >= 4; n -= 4, p += 4) {
      for (const char* cp = Ascii85Encode(p); *cp; cp++) {
        putc(*cp, fd);
        if (--a.breaklen == 0) {
          putc('\n', fd);
          a.breaklen = 72;
        }
      }
    }
    memmove(a.buf, p, static_cast<size_t>(n));
    a.count = n;
  }
}

void Ascii85Flush(Ascii85& a, FILE* fd) {
  if (a.count > 0) {
    memset(a.buf + a.count, 0, 3);
    const char* res = Ascii85Encode(a.buf);
    fwrite(res[0] == 'z' ? "!!!!" : res, static_cast<size_t>(a.count) + 1, 1, fd);
  }
  fputs("~>\n", fd);
}

// The capacity an ASCII85 block of `len` input bytes needs.
size_t ascii85Capacity(size_t len) { return len + len / 2 + 8; }

// Encodes `len` bytes into `out` (capacity `cap`); a negative length counts
// as none. Returns the characters written, or -1 (nothing written) when the
// buffer is smaller than ascii85Capacity(len).
long long Ascii85EncodeBlock(Ascii85& a, uint8_t* out, size_t cap, unsigned eod, const uint8_t* in, long long len) {
  if (len < 0 || !in) len = 0;
  size_t n = static_cast<size_t>(len);
  if (cap < ascii85Capacity(n)) return -1;
  size_t o = 0;
  int brk = a.breaklen;
  while (n > 3) {
    uint32_t w = word4(in);
    if (w == 0) {
      out[o++] = 'z';
      brk -= 1;
    } else {
      encode5(w, reinterpret_cast<char*>(out + o));
      o += 5;
      brk -= 5;
    }
    if (brk <= 0) {
      out[o++] = '\n';
      brk = 72;
    }
    in += 4;
    n -= 4;
  }
  a.breaklen = brk;
  if (n > 0) {
    unsigned char last[4] = {0, 0, 0, 0};
    memcpy(last, in, n);
    char digits[5];
    encode5(word4(last), digits);
    memcpy(out + o, digits, n + 1);
    o += n + 1;
  }
  if (eod) {
    memcpy(out + o, "~>\n", 3);
    o += 3;
  }
  return static_cast<long long>(o);
}

}  // namespace pixpost
