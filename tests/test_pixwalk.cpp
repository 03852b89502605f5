// pixwalk, run as a user would: exact entry formats on small hand-built
// files in both byte orders, the structure of every corpus TIFF against
// tifffile's parse, and damaged files (loops, truncation, lying counts and
// offsets) that must end cleanly.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// ---------------------------------------------------------------- fixtures

// Byte order of a hand-built file: "II", "MM" or "EP" (big-endian values).
enum Order { LE, BE, EP };

// The two letters only label the file. The encoders below compare against LE alone, so BE and EP
// files hold identical value bytes and differ just in these first two.
const char* magicBytes(Order o) { return o == LE ? "II" : o == BE ? "MM" : "EP"; }
// The expected hexadecimal number is the two letters read first byte high: 'E' is 0x45 and 'P' is
// 0x50, giving 0x4550. This text is compared exactly, so it must follow any change in the
// program's wording.
const char* magicLine(Order o) {
  return o == LE ? "Magic: 0x4949 <little-endian> Version: 0x2a\n"
         : o == BE ? "Magic: 0x4d4d <big-endian> Version: 0x2a\n"
                   : "Magic: 0x4550 <little-endian> Version: 0x2a\n";
}

// Shifts pick the bytes out of the value, so the result does not depend on the host's byte order.
// The number 42 becomes 2a 00 for LE and 00 2a for BE and EP.
std::string u16(Order o, uint16_t v) {
  char b[2];
  if (o == LE) { b[0] = char(v); b[1] = char(v >> 8); }
  else { b[0] = char(v >> 8); b[1] = char(v); }
  // The length is given because either byte may be zero, and a plain C string would stop there.
  return std::string(b, 2);
}
// Both the halves and the bytes inside them must swap. For 0x12345678, LE gives 78 56 34 12, while
// the other orders give 12 34 56 78; swapping only the bytes in each half would give a mixed
// order.
std::string u32(Order o, uint32_t v) {
  return o == LE ? u16(o, uint16_t(v)) + u16(o, uint16_t(v >> 16))
                 : u16(o, uint16_t(v >> 16)) + u16(o, uint16_t(v));
}
// Built from u32 in the same way, so one rule in u16 settles the order at every width.
std::string u64(Order o, uint64_t v) {
  return o == LE ? u32(o, uint32_t(v)) + u32(o, uint32_t(v >> 32))
                 : u32(o, uint32_t(v >> 32)) + u32(o, uint32_t(v));
}

// A value list, encoded once the byte order is known.
using Values = std::function<std::string(Order)>;

// The list is captured by copy, since the function is called long after the braced list in a table
// row has gone. With {8, 16}, LE yields 08 00 10 00 and the other orders 00 08 00 10.
Values shorts(std::vector<uint16_t> v) {
  return [v](Order o) { std::string s; for (uint16_t x : v) s += u16(o, x); return s; };
}
Values longs(std::vector<uint32_t> v) {
  return [v](Order o) { std::string s; for (uint32_t x : v) s += u32(o, x); return s; };
}
Values floats(std::vector<float> v) {
  return [v](Order o) {
    std::string s;
    // memcpy takes the bit pattern without converting the number: 1.5f becomes 0x3fc00000, which
    // u32 then lays out in the file's order. A cast to uint32_t would store 1 instead.
    for (float x : v) { uint32_t b; std::memcpy(&b, &x, 4); s += u32(o, b); }
    return s;
  };
}
Values doubles(std::vector<double> v) {
  return [v](Order o) {
    std::string s;
    // The same step for eight bytes. It relies on double being 64 bits wide, with a pattern that
    // u64 can split into two halves.
    for (double x : v) { uint64_t b; std::memcpy(&b, &x, 8); s += u64(o, b); }
    return s;
  };
}
// Single bytes have no order, so the argument is ignored. Callers whose data holds a NUL must pass
// a std::string made with an explicit length, or the data ends at that NUL.
Values bytes(std::string b) { return [b](Order) { return b; }; }

// Tag, type and count are written just as given and are never checked against the data. A row can
// therefore declare 300 values and supply 300, or declare 1000 and supply none.
struct Ent {
  // A raw number rather than an enum, so that undefined types such as 14 or 65535 can be written
  // too.
  uint16_t tag, type;
  uint32_t count;
  Values data;              // the values, in the field or placed after the IFDs
  // The negative default means "not set", because 0 is itself a usable offset: the value_in_header
  // case points at the start of the file. The 64-bit type also leaves room for 0xfffffff0, which a
  // 32-bit signed field could not hold.
  int64_t field = -1;       // when >= 0, the value field as written (a lying offset)
  // Needed because count has only 32 bits. Zero means "use count", so a written count of zero is
  // asked for by leaving both at zero.
  uint64_t bigCount = 0;    // BigTIFF: when non-zero, the count as written instead
};

// One directory of a file under construction. With both overrides left alone, the builders fill in
// a true entry count and link each directory to the one after it.
struct Ifd {
  std::vector<Ent> entries;
  // Lets a directory point anywhere: to itself, back to an earlier one, or into the middle of
  // another. The last directory gets 0 by default, which ends the chain.
  int64_t next = -1;        // when >= 0, the next-IFD offset as written
  // Changes only the number written, not the layout. build keeps its low 16 bits, while buildBig
  // writes it in full, so INT64_MAX is usable there.
  int64_t dircount = -1;    // when >= 0, the entry count as written
};

// A 2-byte count, 12 bytes per entry and a 4-byte next offset. Two entries take 30 bytes, so the
// second of two such directories starts at 8 + 30 = 38, the offset seen in the expected output.
// The real number of entries is used, so a false dircount moves nothing.
uint32_t ifdSize(const Ifd& d) { return 2 + 12 * uint32_t(d.entries.size()) + 4; }

// Header, the IFDs one after the other from offset 8, then the values that
// do not fit in their fields.
std::string build(Order o, const std::vector<Ifd>& ifds) {
  // With no directories the first offset is 0, not 8, as nothing would be found at 8.
  std::string out = std::string(magicBytes(o)) + u16(o, 42) + u32(o, ifds.empty() ? 0 : 8);
  // Where the outside values will begin. It has to be known before the first entry is written,
  // since entries hold absolute offsets into that area, so all directory sizes are added up first.
  uint32_t dataAt = 8;
  for (const Ifd& d : ifds) dataAt += ifdSize(d);
  std::string data;
  uint32_t at = 8;
  for (size_t k = 0; k < ifds.size(); k++) {
    const Ifd& d = ifds[k];
    // Advanced before the directory is written, so from here on it holds the offset of the
    // directory that follows. That is the value the next field needs.
    at += ifdSize(d);
    out += u16(o, d.dircount >= 0 ? uint16_t(d.dircount) : uint16_t(d.entries.size()));
    for (const Ent& e : d.entries) {
      // An entry without data yields an empty string and, unless field is set, four zero bytes in
      // the value field. Calling an empty std::function would throw, hence the test.
      std::string v = e.data ? e.data(o) : std::string();
      out += u16(o, e.tag) + u16(o, e.type) + u32(o, e.count);
      // An explicit field takes precedence over the data, which is then not written anywhere in
      // the file.
      if (e.field >= 0) {
        out += u32(o, uint32_t(e.field));
      } else if (v.size() <= 4) {
        // Short values sit at the start of the field in either byte order, with the padding after
        // them. The SHORT 1728 in a big-endian file is 06 c0 00 00, not 00 00 06 c0.
        out += v + std::string(4 - v.size(), '\0');
      } else {
        // The offset is taken before the data is appended, so it names the first byte of this
        // entry's values. No padding is added between values, so an offset may be odd after an
        // odd-sized value.
        out += u32(o, dataAt + uint32_t(data.size()));
        data += v;
      }
    }
    uint32_t next = k + 1 < ifds.size() ? at : 0;
    // The override is tested against zero or more, so a row can also write 0 and cut the chain
    // short before the remaining directories.
    out += u32(o, d.next >= 0 ? uint32_t(d.next) : next);
  }
  // The values must come straight after the last directory, as dataAt was worked out on that
  // layout.
  return out + data;
}

// The BigTIFF form of build: a 16-byte header, IFDs of a 64-bit count,
// 20-byte entries with 8-byte value fields and a 64-bit next offset.
// `bytesize` is the header's offset size, 8 in a valid file.
uint64_t bigIfdSize(const Ifd& d) { return 8 + 20 * uint64_t(d.entries.size()) + 8; }

// Follows the same steps as build, with wider fields. Two entries take 8 + 40 + 8 = 56 bytes, so a
// second directory of that shape lies at 16 + 56 = 72. Only the header changes with bytesize; the
// directories stay 64-bit, so a wrong size there is the file's sole fault.
std::string buildBig(Order o, const std::vector<Ifd>& ifds, uint16_t bytesize = 8) {
  std::string out = std::string(magicBytes(o)) + u16(o, 43) + u16(o, bytesize) + u16(o, 0) +
                    u64(o, ifds.empty() ? 0 : 16);
  uint64_t dataAt = 16;
  for (const Ifd& d : ifds) dataAt += bigIfdSize(d);
  std::string data;
  uint64_t at = 16;
  for (size_t k = 0; k < ifds.size(); k++) {
    const Ifd& d = ifds[k];
    at += bigIfdSize(d);
    out += u64(o, d.dircount >= 0 ? uint64_t(d.dircount) : d.entries.size());
    for (const Ent& e : d.entries) {
      std::string v = e.data ? e.data(o) : std::string();
      // bigCount replaces the count in the file alone; the size of the data, and so its placement,
      // still comes from the values themselves.
      out += u16(o, e.tag) + u16(o, e.type) + u64(o, e.bigCount ? e.bigCount : e.count);
      if (e.field >= 0) {
        out += u64(o, uint64_t(e.field));
      } else if (v.size() <= 8) {
        // Eight bytes stay in the entry here, so two LONGs such as 70000 and 3 need no offset,
        // whereas build would place them after the directories.
        out += v + std::string(8 - v.size(), '\0');
      } else {
        out += u64(o, dataAt + data.size());
        data += v;
      }
    }
    uint64_t next = k + 1 < ifds.size() ? at : 0;
    out += u64(o, d.next >= 0 ? uint64_t(d.next) : next);
  }
  return out + data;
}

// Meant for the 64-bit types 16 to 18. Signed values are passed as their two's complement pattern,
// so uint64_t(-7) writes fffffffffffffff9.
Values longs8(std::vector<uint64_t> v) {
  return [v](Order o) { std::string s; for (uint64_t x : v) s += u64(o, x); return s; };
}

std::string header(const std::string& path, Order o) { return path + ":\n" + magicLine(o); }
// Fits classic files with a single directory, which build places at 8 and ends with a next offset
// of 0. An offset of zero is printed without the 0x prefix.
const char* kDir0 = "Directory 0: offset 8 (0x8) next 0 (0)\n";

// The position moves past the text just put in, so a replacement that contains the searched word
// is not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// ---------------------------------------------------------------- entry formats

struct FormatCase {
  // Also used as the test's name, so it must be unique within its table and consist of letters,
  // digits and underscores, as GoogleTest requires.
  const char* id;
  // Passed before the file name, each word as a separate argument, so an option and its number are
  // two strings.
  std::vector<std::string> opts;
  Ent entry;
  // Compared in full together with the heading lines, so spaces and number formats count.
  // Backslashes that the program prints are doubled here for the C++ literal.
  const char* line;     // the entry's line, without the newline
  const char* err = ""; // standard error, FILE standing for the file name
};

// Must stay above the table that uses it: both are initialised at run time in the order they
// appear. The ascii_maxitems row takes 30 bytes from c_str(), so its last byte is the string's own
// terminator.
const std::string kAscii30 = "abcdefghijklmnopqrstuvwxyz012";  // 29 chars and the NUL

// Multiples of ten make a cut easy to place: the value at index i is i * 10, so a list cut after
// 24 items ends with 230, as the maxitems_default row expects.
std::vector<uint32_t> ramp(uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = i * 10;
  return v;
}

// Several rows fix details that are easy to upset. In hexadecimal a SSHORT of -2 prints as
// 0xfffffffe but a SLONG of -7 with sixteen digits; zero prints as plain 0. BYTE and UNDEFINED
// values print in hexadecimal even without -h, and SBYTE in decimal. Two SHORTs are shown whole
// under -m 0, while 300 LONGs are reduced to the dots. An undefined type prints its number and no
// values.
const FormatCase kFormats[] = {
    {"short", {}, {TIFFTAG_IMAGEWIDTH, 3, 1, shorts({1728})}, "ImageWidth (256) SHORT (3) 1<1728>"},
    {"short_hex", {"-h"}, {TIFFTAG_IMAGEWIDTH, 3, 1, shorts({1728})}, "ImageWidth (256) SHORT (3) 1<0x6c0>"},
    {"short_pair", {}, {TIFFTAG_PAGENUMBER, 3, 2, shorts({0, 3})}, "PageNumber (297) SHORT (3) 2<0 3>"},
    {"short_three", {}, {TIFFTAG_BITSPERSAMPLE, 3, 3, shorts({8, 8, 16})}, "BitsPerSample (258) SHORT (3) 3<8 8 16>"},
    {"short_zero_hex", {"-h"}, {TIFFTAG_COMPRESSION, 3, 1, shorts({0})}, "Compression (259) SHORT (3) 1<0>"},
    {"long", {}, {TIFFTAG_IMAGELENGTH, 4, 1, longs({70000})}, "ImageLength (257) LONG (4) 1<70000>"},
    {"long_hex", {"-h"}, {TIFFTAG_IMAGELENGTH, 4, 1, longs({46})}, "ImageLength (257) LONG (4) 1<0x2e>"},
    {"long_max", {}, {TIFFTAG_STRIPBYTECOUNTS, 4, 2, longs({4294967295u, 1})},
     "StripByteCounts (279) LONG (4) 2<4294967295 1>"},
    {"maxitems_default", {}, {TIFFTAG_STRIPOFFSETS, 4, 300, longs(ramp(300))},
     "StripOffsets (273) LONG (4) 300<0 10 20 30 40 50 60 70 80 90 100 110 120 130 140 150 160 170 "
     "180 190 200 210 220 230 ...>"},
    {"maxitems_zero", {"-m", "0"}, {TIFFTAG_STRIPOFFSETS, 4, 300, longs(ramp(300))}, "StripOffsets (273) LONG (4) 300< ...>"},
    {"maxitems_hex", {"-m", "0x3"}, {TIFFTAG_STRIPOFFSETS, 4, 300, longs(ramp(300))},
     "StripOffsets (273) LONG (4) 300<0 10 20 ...>"},
    {"maxitems_exact", {"-m", "3"}, {TIFFTAG_STRIPOFFSETS, 4, 3, longs(ramp(3))}, "StripOffsets (273) LONG (4) 3<0 10 20>"},
    {"maxitems_field", {"-m", "0"}, {TIFFTAG_PAGENUMBER, 3, 2, shorts({1, 2})}, "PageNumber (297) SHORT (3) 2<1 2>"},
    {"sshort", {}, {65000, 8, 2, shorts({0xfffe, 7})}, "65000 (0xfde8) SSHORT (8) 2<-2 7>"},
    {"sshort_hex", {"-h"}, {65000, 8, 1, shorts({0xfffe})}, "65000 (0xfde8) SSHORT (8) 1<0xfffffffe>"},
    {"slong", {}, {65001, 9, 1, longs({0xfffffff9u})}, "65001 (0xfde9) SLONG (9) 1<-7>"},
    {"slong_many", {}, {65001, 9, 3, longs({0xfffffff9u, 5, 0x80000000u})},
     "65001 (0xfde9) SLONG (9) 3<-7 5 -2147483648>"},
    {"slong_hex", {"-h"}, {65001, 9, 1, longs({0xfffffff9u})}, "65001 (0xfde9) SLONG (9) 1<0xfffffffffffffff9>"},
    {"byte", {}, {65002, 1, 4, bytes(std::string("\x00\x0a\xff\x10", 4))},
     "65002 (0xfdea) BYTE (1) 4<00 0xa 0xff 0x10>"},
    {"byte_long", {}, {65002, 1, 6, bytes(std::string("\x01\x02\x03\x04\x05\x00", 6))},
     "65002 (0xfdea) BYTE (1) 6<0x1 0x2 0x3 0x4 0x5 00>"},
    {"sbyte", {}, {65003, 6, 3, bytes("\xff\x05\x80")}, "65003 (0xfdeb) SBYTE (6) 3<-1 5 -128>"},
    {"undefined", {}, {34675, 7, 5, bytes(std::string("\x00\x01\x02\xfe\x7f", 5))},
     "ICC Profile (34675) UNDEFINED (7) 5<00 0x1 0x2 0xfe 0x7f>"},
    {"undefined_field", {}, {37500, 7, 2, bytes("AB")}, "37500 (0x927c) UNDEFINED (7) 2<0x41 0x42>"},
    {"ascii_field", {}, {305, 2, 3, bytes(std::string("ab\0", 3))}, "Software (305) ASCII (2) 3<ab\\0>"},
    {"ascii_escapes", {}, {270, 2, 11, bytes(std::string("A b\t\n\r\b\v\x01\x7f\0", 11))},
     "ImageDescription (270) ASCII (2) 11<A b\\t\\n\\r\\b\\v\\001\\177\\0>"},
    {"ascii_high", {}, {271, 2, 6, bytes(std::string("\xe9t\xe9\\\"\0", 6))},
     "Make (271) ASCII (2) 6<\\351t\\351\\\"\\0>"},
    {"ascii_maxitems", {}, {270, 2, 30, bytes(std::string(kAscii30.c_str(), 30))},
     "ImageDescription (270) ASCII (2) 30<abcdefghijklmnopqrstuvwx ...>"},
    {"rational", {}, {282, 5, 1, longs({300, 1})}, "XResolution (282) RATIONAL (5) 1<300>"},
    {"rational_many", {}, {318, 5, 2, longs({1, 3, 3127, 10000})}, "Whitepoint (318) RATIONAL (5) 2<0.333333 0.3127>"},
    {"rational_zero", {}, {283, 5, 1, longs({1, 0})}, "YResolution (283) RATIONAL (5) 1<Nan (1/0)>"},
    {"rational_large", {}, {283, 5, 1, longs({4294967295u, 0})},
     "YResolution (283) RATIONAL (5) 1<Nan (4294967295/0)>"},
    {"srational", {}, {37380, 10, 2, longs({0xffffffffu, 3, 10, 0xfffffffbu})},
     "37380 (0x9204) SRATIONAL (10) 2<-0.333333 -2>"},
    {"srational_zero", {}, {37380, 10, 1, longs({0xfffffffbu, 0})}, "37380 (0x9204) SRATIONAL (10) 1<Nan (-5/0)>"},
    {"float_field", {}, {65010, 11, 1, floats({1.5f})}, "65010 (0xfdf2) FLOAT (11) 1<1.5>"},
    {"float_many", {}, {65010, 11, 3, floats({0.25f, -3.0f, 1e20f})}, "65010 (0xfdf2) FLOAT (11) 3<0.25 -3 1e+20>"},
    {"double", {}, {65011, 12, 2, doubles({3.14159265358979, -0.5})}, "65011 (0xfdf3) DOUBLE (12) 2<3.14159 -0.5>"},
    {"ifd_zero", {}, {330, 13, 1, longs({0})}, "SubIFD (330) 13 (0xd) 1<0000>"},
    {"ifd_small", {}, {330, 13, 1, longs({8})}, "SubIFD (330) 13 (0xd) 1<0x08>"},
    {"ifd_many", {"-h"}, {330, 13, 2, longs({0x1234, 0x12345678})}, "SubIFD (330) 13 (0xd) 2<0x1234 0x12345678>"},
    {"long_named", {}, {TIFFTAG_REFPTS, 3, 1, shorts({1})}, "IgReferencePoints (Island Graphics) (32953) SHORT (3) 1<1>"},
    {"old_bogus", {}, {32768, 3, 1, shorts({2})}, "OLD BOGUS Matteing tag (32768) SHORT (3) 1<2>"},
    {"type_zero", {}, {256, 0, 1, shorts({5})}, "ImageWidth (256) 0 (0) 1<>", "FILE: Invalid count for tag 256.\n"},
    {"count_zero", {}, {TIFFTAG_IMAGEWIDTH, 3, 0, shorts({5})}, "ImageWidth (256) SHORT (3) 0<>", "FILE: Invalid count for tag 256.\n"},
    {"type_14", {}, {256, 14, 1, shorts({5})}, "ImageWidth (256) 14 (0xe) 1<>"},
    {"type_max", {}, {256, 65535, 0, shorts({5})}, "ImageWidth (256) 65535 (0xffff) 0<>"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// FormatCase. Without it, a parameter would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.id; }

class Formats : public ::testing::TestWithParam<FormatCase> {};

// Each entry alone in the first IFD, in each byte order: the values read
// the same whatever the file's order and the host's.
TEST_P(Formats, EntryLine) {
  const FormatCase& c = GetParam();
  for (Order o : {LE, BE, EP}) {
    TempDir dir;
    std::string path = dir.file("f.tif");
    // The braces are, from the outside in, the list of directories, one directory and its list of
    // entries. The braces must keep that depth if more entries are added.
    writeFile(path, build(o, {{{c.entry}}}));
    std::vector<std::string> args = c.opts;
    args.push_back(path);
    RunResult r = run("pixwalk", args);
    // Placed after the run because the trace includes its result, and before the checks so that
    // each failure names the byte order.
    SCOPED_TRACE(std::string(magicBytes(o)) + " " + r.describe());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, header(path, o) + kDir0 + c.line + "\n");
    // The path differs from run to run, so the table says FILE and the real name is put in only
    // here.
    EXPECT_EQ(r.err, replaceAll(c.err, "FILE", path));
  }
}

INSTANTIATE_TEST_SUITE_P(Pixwalk, Formats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.id); });

// BigTIFF entries: the 64-bit types, and values of up to 8 bytes held in the
// wider value field.
const FormatCase kBigFormats[] = {
    {"long8", {}, {273, 16, 2, nullptr}, "StripOffsets (273) LONG8 (16) 2<4294967296 18446744073709551615>"},
    {"long8_hex", {"-h"}, {273, 16, 1, nullptr}, "StripOffsets (273) LONG8 (16) 1<0x100000000>"},
    {"slong8", {}, {65001, 17, 2, nullptr}, "65001 (0xfde9) SLONG8 (17) 2<-7 9223372036854775807>"},
    {"slong8_hex", {"-h"}, {65001, 17, 1, nullptr}, "65001 (0xfde9) SLONG8 (17) 1<0xfffffffffffffff9>"},
    {"ifd8", {}, {330, 18, 2, nullptr}, "SubIFD (330) IFD8 (18) 2<0x08 0x123456789a>"},
    {"long_pair_in_field", {}, {TIFFTAG_STRIPBYTECOUNTS, 4, 2, longs({70000, 3})}, "StripByteCounts (279) LONG (4) 2<70000 3>"},
    {"shorts_in_field", {"-h"}, {TIFFTAG_BITSPERSAMPLE, 3, 4, shorts({8, 8, 8, 16})}, "BitsPerSample (258) SHORT (3) 4<0x8 0x8 0x8 0x10>"},
    {"rational_in_field", {}, {282, 5, 1, longs({600, 2})}, "XResolution (282) RATIONAL (5) 1<300>"},
    {"double_in_field", {}, {65011, 12, 1, doubles({-2.5})}, "65011 (0xfdf3) DOUBLE (12) 1<-2.5>"},
    {"ascii_in_field", {}, {305, 2, 8, bytes(std::string("pixtool\0", 8))}, "Software (305) ASCII (2) 8<pixtool\\0>"},
    {"ascii_past_field", {}, {305, 2, 9, bytes(std::string("pixtools\0", 9))},
     "Software (305) ASCII (2) 9<pixtools\\0>"},
    {"ifd_classic_type", {}, {330, 13, 2, longs({8, 16})}, "SubIFD (330) 13 (0xd) 2<0x08 0x10>"},
    {"type_15", {}, {256, 15, 1, shorts({5})}, "ImageWidth (256) 15 (0xf) 1<>"},
    {"type_19", {}, {256, 19, 1, shorts({5})}, "ImageWidth (256) 19 (0x13) 1<>"},
    {"count_zero", {}, {256, 16, 0, longs8({5})}, "ImageWidth (256) LONG8 (16) 0<>", "FILE: Invalid count for tag 256.\n"},
};

// The 64-bit values of the table above, which must be known per entry.
Values bigValues(const FormatCase& c) {
  // Made a std::string so that == compares the text; on two const char pointers it would compare
  // addresses. A row added to the table with null data needs a branch here, or its value field is
  // filled with zeros.
  std::string id = c.id;
  if (id == "long8") return longs8({4294967296ull, UINT64_MAX});
  if (id == "long8_hex") return longs8({4294967296ull});
  if (id == "slong8") return longs8({uint64_t(-7), uint64_t(INT64_MAX)});
  if (id == "slong8_hex") return longs8({uint64_t(-7)});
  if (id == "ifd8") return longs8({8, 0x123456789aull});
  return c.entry.data;
}

// A class of its own keeps the test names apart, so both tables may use an id such as count_zero.
class BigFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BigFormats, EntryLine) {
  const FormatCase& c = GetParam();
  for (Order o : {LE, BE}) {
    TempDir dir;
    std::string path = dir.file("f.tif");
    // The table row is const and shared by the loop's passes, so the values are attached to a
    // copy.
    Ent e = c.entry;
    e.data = bigValues(c);
    writeFile(path, buildBig(o, {{{e}}}));
    std::vector<std::string> args = c.opts;
    args.push_back(path);
    RunResult r = run("pixwalk", args);
    SCOPED_TRACE(std::string(magicBytes(o)) + " " + r.describe());
    EXPECT_EQ(r.status, 0);
    // The directory is expected at 16, straight after the longer header, and the version is 43,
    // shown as 0x2b. kDir0 and header() hold the classic texts and cannot serve here.
    EXPECT_EQ(r.out, path + ":\nMagic: " + (o == LE ? "0x4949 <little" : "0x4d4d <big") + "-endian> Version: 0x2b\n" +
                         "Directory 0: offset 16 (0x10) next 0 (0)\n" + c.line + "\n");
    EXPECT_EQ(r.err, replaceAll(c.err, "FILE", path));
  }
}

INSTANTIATE_TEST_SUITE_P(Pixwalk, BigFormats, ::testing::ValuesIn(kBigFormats),
                         [](const auto& info) { return std::string(info.param.id); });

// ---------------------------------------------------------------- whole runs

Ifd plainIfd() { return {{{TIFFTAG_IMAGEWIDTH, 3, 1, shorts({7})}, {TIFFTAG_IMAGELENGTH, 4, 1, longs({5})}}}; }

// One complete run: how to make the file, the command line, and the exact status and texts
// expected. Most rows use the two-entry directory from plainIfd, whose width 7 and height 5 are
// both held in their fields, so the file holds nothing after its directories.
struct RunCase {
  const char* id;
  // Some rows cut the built file at a chosen byte. In entries_cut, 8 + 2 + 12 + 5 = 27 bytes leave
  // one whole entry and five bytes of the second, so one entry is shown. In next_cut, 36 bytes
  // hold both entries, which end at 34, and half of the next offset, which is then shown as 0.
  std::function<std::string()> bytes;  // the file, or null for none
  // The word may be part of a longer argument: FILE.missing turns into a name beside the file that
  // does not exist.
  std::vector<std::string> args;       // FILE stands for the file
  int status;
  const char* out;                     // FILE stands for the file
  // PROG stands for the program's path. A count is called invalid when its values could not fit in
  // the file at all, as with 100 LONGs, 400 bytes, in a file of 26. A read error is reported when
  // the size would fit but the place is wrong, as with 16 bytes at offset 30 of a 38-byte file.
  const char* err;
};

// In bigtiff_overlap the directory at 20 reads its count from the middle of the first one: the low
// half of the entry count, 00 00 00 02, then tag 256 and type 3, 01 00 00 03. That is 2 * 2^32 +
// 16777219 = 8606711811. Entries would start at 28, and the 44 bytes left in the 72-byte file hold
// two whole ones of 20 bytes, hence "2 of 8606711811". Changing plainIfd changes these numbers.
const RunCase kRuns[] = {
    {"two_ifds", [] { return build(LE, {plainIfd(), plainIfd()}); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\n"
     "Directory 0: offset 8 (0x8) next 38 (0x26)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n\n"
     "Directory 1: offset 38 (0x26) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     ""},
    {"start_offset", [] { return build(BE, {plainIfd(), plainIfd()}); }, {"-o", "38", "FILE"}, 0,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2a\n"
     "Directory 0: offset 38 (0x26) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     ""},
    {"start_offset_hex", [] { return build(LE, {plainIfd(), plainIfd()}); }, {"-o0x26", "FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\n"
     "Directory 0: offset 38 (0x26) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     ""},
    {"empty_ifd", [] { return build(LE, {Ifd{}}); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n", ""},
    {"no_ifd", [] { return build(LE, {}); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\n", ""},
    {"same_file_twice", [] { return build(LE, {plainIfd()}); }, {"FILE", "FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n"
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     ""},
    // the first file that does not open ends the run
    {"missing_second", [] { return build(LE, {plainIfd()}); }, {"FILE", "FILE.missing", "FILE"}, 255,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     "PROG: No such file or directory\n"},
    // structural errors end the whole run
    {"bad_magic", [] { return std::string("AB\x2a\x00\x08\x00\x00\x00", 8); }, {"FILE", "FILE"}, 255,
     "FILE:\n", "FILE: Not a TIFF or MDI file, bad magic number 16706 (0x4142).\n"},
    {"bad_magic_pe", [] { return std::string("PE\x00\x2a\x00\x00\x00\x08", 8); }, {"FILE"}, 255,
     "FILE:\n", "FILE: Not a TIFF or MDI file, bad magic number 20549 (0x5045).\n"},
    // BigTIFF headers whose first directory lies past the end
    {"bigtiff_le", [] { return std::string("II\x2b\x00\x08\x00\x00\x00\x10\0\0\0\0\0\0\0", 16); }, {"FILE"}, 255,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2b\n", "FILE: Error while reading directory count.\n"},
    {"bigtiff_be", [] { return std::string("MM\x00\x2b\x00\x08\x00\x00\0\0\0\0\0\0\0\x10", 16); }, {"FILE"}, 255,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2b\n", "FILE: Error while reading directory count.\n"},
    {"bigtiff_bytesize_4", [] { return buildBig(LE, {plainIfd()}, 4); }, {"FILE"}, 255, "FILE:\n",
     "FILE: Not a BigTIFF file, bad offset byte size 4 (0x4).\n"},
    {"bigtiff_bytesize_be", [] { return buildBig(BE, {plainIfd()}, 0x800); }, {"FILE"}, 255, "FILE:\n",
     "FILE: Not a BigTIFF file, bad offset byte size 2048 (0x800).\n"},
    {"bigtiff_short_header", [] { return buildBig(LE, {}).substr(0, 12); }, {"FILE"}, 255, "FILE:\n",
     "FILE: Error while reading TIFF header.\n"},
    {"bigtiff_two_ifds", [] { return buildBig(BE, {plainIfd(), plainIfd()}); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2b\n"
     "Directory 0: offset 16 (0x10) next 72 (0x48)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n\n"
     "Directory 1: offset 72 (0x48) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     ""},
    {"bigtiff_start_offset", [] { return buildBig(LE, {plainIfd(), plainIfd()}); }, {"-o", "72", "FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2b\n"
     "Directory 0: offset 72 (0x48) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     ""},
    {"bigtiff_loop", [] { Ifd d = plainIfd(); d.next = 16; return buildBig(LE, {plainIfd(), d}); }, {"FILE"}, 255,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2b\n"
     "Directory 0: offset 16 (0x10) next 72 (0x48)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n\n"
     "Directory 1: offset 72 (0x48) next 16 (0x10)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     "FILE: Directory chain loops back to offset 16 (0x10).\n"},
    // the next directory starts inside the first one's entries
    {"bigtiff_overlap", [] { Ifd d = plainIfd(); d.next = 20; return buildBig(BE, {d}); }, {"FILE"}, 255,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2b\n"
     "Directory 0: offset 16 (0x10) next 20 (0x14)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     "FILE: Could only read 2 of 8606711811 entries in directory at offset 0x14.\n"
     "FILE: Directory at offset 20 (0x14) overlaps the directory at offset 16 (0x10).\n"},
    // an entry count no file holds: the entries present are shown, no next
    {"bigtiff_dircount_huge", [] { Ifd d = plainIfd(); d.dircount = INT64_MAX; return buildBig(LE, {d}); },
     {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2b\n"
     "Directory 0: offset 16 (0x10) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     "FILE: Could only read 2 of 9223372036854775807 entries in directory at offset 0x10.\n"},
    // counts past the end of the file, one of them wrapping when multiplied
    {"bigtiff_counts",
     [] {
       // The offset 64 lies inside the 112-byte file, so it is the count alone that makes each of
       // these three entries unreadable.
       Ent wraps{273, 16, 0, nullptr, 64};
       // Multiplied by the 8 bytes of a LONG8 this is 2^64 + 8, which wraps to 8 in 64 bits. A
       // check made after the multiplication would take it for a single value.
       wraps.bigCount = 0x2000000000000001ull;
       // No wrapping here: 4000 bytes are simply more than the file has.
       Ent past{TIFFTAG_STRIPBYTECOUNTS, 4, 1000, nullptr, 64};
       Ent maxed{65002, 1, 0, nullptr, 64};
       // One-byte values, so the product equals the count and does not wrap; adding any offset to
       // it would.
       maxed.bigCount = UINT64_MAX;
       // The sound entry comes last to show that the three before it do not stop the listing.
       return buildBig(LE, {{{wraps, past, maxed, {TIFFTAG_IMAGEWIDTH, 3, 1, shorts({7})}}}});
     },
     {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2b\nDirectory 0: offset 16 (0x10) next 0 (0)\n"
     "StripOffsets (273) LONG8 (16) 2305843009213693953<>\n"
     "StripByteCounts (279) LONG (4) 1000<>\n"
     "65002 (0xfdea) BYTE (1) 18446744073709551615<>\n"
     "ImageWidth (256) SHORT (3) 1<7>\n",
     "FILE: Invalid count for tag 273.\nFILE: Invalid count for tag 279.\nFILE: Invalid count for tag 65002.\n"},
    {"version_swapped", [] { return std::string("II\x00\x2a\x08\x00\x00\x00", 8); }, {"FILE"}, 255,
     "FILE:\n", "FILE: Not a TIFF file, bad version number 10752 (0x2a00).\n"},
    {"empty_file", [] { return std::string(); }, {"FILE"}, 255, "FILE:\n",
     "FILE: Error while reading TIFF header.\n"},
    {"short_header", [] { return std::string("II\x2a\x00\x08\x00\x00", 7); }, {"FILE"}, 255, "FILE:\n",
     "FILE: Error while reading TIFF header.\n"},
    {"ifd_past_end", [] { return std::string("MM\x00\x2a\x00\x00\x10\x00", 8); }, {"FILE"}, 255,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2a\n", "FILE: Error while reading directory count.\n"},
    {"ifd_count_cut", [] { return std::string("II\x2a\x00\x08\x00\x00\x00\x01", 9); }, {"FILE"}, 255,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\n", "FILE: Error while reading directory count.\n"},
    {"offset_beyond_seek", [] { return build(LE, {plainIfd()}); }, {"-o", "0xffffffffffffffff", "FILE"}, 255,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\n", "FILE: Seek error accessing TIFF directory.\n"},
    // chains that loop: each directory is shown once, then the run ends
    {"loop_self", [] { Ifd d = plainIfd(); d.next = 8; return build(LE, {d}); }, {"FILE"}, 255,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\n"
     "Directory 0: offset 8 (0x8) next 8 (0x8)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     "FILE: Directory chain loops back to offset 8 (0x8).\n"},
    {"loop_two", [] { Ifd d = plainIfd(); d.next = 8; return build(BE, {plainIfd(), d}); }, {"FILE", "FILE"}, 255,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2a\n"
     "Directory 0: offset 8 (0x8) next 38 (0x26)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n\n"
     "Directory 1: offset 38 (0x26) next 8 (0x8)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     "FILE: Directory chain loops back to offset 8 (0x8).\n"},
    {"loop_from_start", [] { Ifd d = plainIfd(); d.next = 38; return build(LE, {plainIfd(), d}); },
     {"-o", "38", "FILE"}, 255,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\n"
     "Directory 0: offset 38 (0x26) next 38 (0x26)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     "FILE: Directory chain loops back to offset 38 (0x26).\n"},
    // entry-level problems are reported and the dump goes on, status 0
    {"entries_cut", [] { Ifd d = plainIfd(); d.dircount = 100; return build(LE, {d}).substr(0, 8 + 2 + 12 + 5); },
     {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\n",
     "FILE: Could only read 1 of 100 entries in directory at offset 0x8.\n"},
    {"entries_none_left", [] { return build(LE, {plainIfd()}).substr(0, 10); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n",
     "FILE: Could only read 0 of 2 entries in directory at offset 0x8.\n"},
    {"next_cut", [] { return build(BE, {plainIfd(), plainIfd()}).substr(0, 36); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "ImageWidth (256) SHORT (3) 1<7>\nImageLength (257) LONG (4) 1<5>\n",
     ""},
    {"value_offset_past_end", [] { return build(LE, {{{{TIFFTAG_STRIPOFFSETS, 4, 2, nullptr, 4000}, {TIFFTAG_IMAGEWIDTH, 3, 1, shorts({7})}}}}); },
     {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "StripOffsets (273) LONG (4) 2<>\nImageWidth (256) SHORT (3) 1<7>\n",
     "FILE: Error while reading data for tag 273.\n"},
    // the values start inside the file but end past it: nothing half-read is shown
    {"value_short_read", [] { return build(LE, {{{{TIFFTAG_STRIPOFFSETS, 4, 4, nullptr, 30}, {TIFFTAG_IMAGEWIDTH, 3, 1, shorts({7})}}}}); },
     {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "StripOffsets (273) LONG (4) 4<>\nImageWidth (256) SHORT (3) 1<7>\n",
     "FILE: Error while reading data for tag 273.\n"},
    {"value_offset_huge", [] { return build(BE, {{{{270, 2, 10, nullptr, 0xfffffff0u}}}}); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "ImageDescription (270) ASCII (2) 10<>\n",
     "FILE: Error while reading data for tag 270.\n"},
    // the values may overlap the header: offsets are the file's business
    {"value_in_header", [] { return build(LE, {{{{65002, 1, 8, nullptr, 0}}}}); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "65002 (0xfdea) BYTE (1) 8<0x49 0x49 0x2a 00 0x8 00 00 00>\n",
     ""},
    // counts whose byte size wraps in 32 bits, or exceeds the file
    {"count_overflow", [] {
       // In 32 bits, 0x40000001 LONGs and 0x80000002 SHORTs both come to 4 bytes, 0x20000000
       // DOUBLEs to 0, and 0xffffffff RATIONALs to 0xfffffff8. The BYTE count does not wrap but
       // exceeds the file. Each must be refused by its true size, and the sound entry at the end
       // must still be shown.
       return build(LE, {{{{TIFFTAG_STRIPOFFSETS, 4, 0x40000001u, nullptr, 8},
                           {TIFFTAG_STRIPBYTECOUNTS, 3, 0x80000002u, nullptr, 8},
                           {65011, 12, 0x20000000u, nullptr, 8},
                           {282, 5, 0xffffffffu, nullptr, 8},
                           {65002, 1, 0xffffffffu, nullptr, 8},
                           {TIFFTAG_IMAGEWIDTH, 3, 1, shorts({7})}}}});
     },
     {"FILE"}, 0,
     "FILE:\nMagic: 0x4949 <little-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "StripOffsets (273) LONG (4) 1073741825<>\n"
     "StripByteCounts (279) SHORT (3) 2147483650<>\n"
     "65011 (0xfdf3) DOUBLE (12) 536870912<>\n"
     "XResolution (282) RATIONAL (5) 4294967295<>\n"
     "65002 (0xfdea) BYTE (1) 4294967295<>\n"
     "ImageWidth (256) SHORT (3) 1<7>\n",
     "FILE: Invalid count for tag 273.\nFILE: Invalid count for tag 279.\nFILE: Invalid count for tag 65011.\n"
     "FILE: Invalid count for tag 282.\nFILE: Invalid count for tag 65002.\n"},
    // a size that fits in memory but not in this file
    {"count_beyond_file", [] { return build(BE, {{{{TIFFTAG_STRIPOFFSETS, 4, 100, nullptr, 8}}}}); }, {"FILE"}, 0,
     "FILE:\nMagic: 0x4d4d <big-endian> Version: 0x2a\nDirectory 0: offset 8 (0x8) next 0 (0)\n"
     "StripOffsets (273) LONG (4) 100<>\n",
     "FILE: Invalid count for tag 273.\n"},
    // usage
    {"no_file", nullptr, {}, 255, "", "usage: PROG [-h] [-o offset] [-m maxitems] file.tif ...\n"},
    {"only_options", nullptr, {"-h", "-m", "3"}, 255, "",
     "usage: PROG [-h] [-o offset] [-m maxitems] file.tif ...\n"},
    {"bad_option", nullptr, {"-x", "FILE"}, 255, "",
     "PROG: invalid option -- 'x'\nusage: PROG [-h] [-o offset] [-m maxitems] file.tif ...\n"},
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.id; }

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, OutputAndStatus) {
  const RunCase& c = GetParam();
  TempDir dir;
  std::string path = dir.file("f.tif");
  // The usage rows have no builder, so no file is created and nothing may depend on one being
  // there.
  if (c.bytes) writeFile(path, c.bytes());
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(replaceAll(a, "FILE", path));
  RunResult r = run("pixwalk", args);
  SCOPED_TRACE(r.describe());
  EXPECT_EQ(r.status, c.status);
  // Standard output is checked even when the status is 255, which pins down how much is printed
  // before a run stops.
  EXPECT_EQ(r.out, replaceAll(c.out, "FILE", path));
  // Usage and option messages begin with the path the program was started by, so the expected text
  // takes it from programPath rather than a fixed name.
  EXPECT_EQ(r.err, replaceAll(replaceAll(c.err, "FILE", path), "PROG", programPath("pixwalk")));
}

INSTANTIATE_TEST_SUITE_P(Pixwalk, Runs, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.id); });

TEST(Pixwalk, OptionWithoutArgumentIsUsage) {
  for (const char* opt : {"-o", "-m"}) {
    // The option is the sole argument, so there is nothing after it that could be taken as its
    // value.
    RunResult r = run("pixwalk", {opt});
    EXPECT_EQ(r.status, 255);
    std::string prog = programPath("pixwalk");
    // Adding 1 to the pointer skips the dash, as the message quotes the bare letter: "-o" gives
    // 'o'.
    EXPECT_EQ(r.err, prog + ": option requires an argument -- '" + std::string(opt + 1) + "'\n" +
                         "usage: " + prog + " [-h] [-o offset] [-m maxitems] file.tif ...\n");
  }
}

// A listing lost to a full disk is a failure, not a success.
TEST(Pixwalk, WriteErrorIsFailure) {
  std::string prog = programPath("pixwalk");
  // On Linux every write to /dev/full fails for lack of space. Output that is buffered may seem to
  // succeed until it is flushed, so the error can appear as late as the end of the run. The shell
  // is needed for the redirection, and the quotes keep paths with spaces in one piece.
  RunResult r = shell("'" + prog + "' '" + corpusPath("tiny_1x1_im.tif") + "' > /dev/full");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, prog + ": Error writing standard output.\n");
}

// A pipe shows its header, then cannot seek to the first directory.
TEST(Pixwalk, PipeInput) {
  std::string prog = programPath("pixwalk");
  // The input has to come through cat: with a plain redirection /dev/stdin would be the file
  // itself, which can seek. The status of a pipeline is that of its last command, here the program
  // under test.
  RunResult r = shell("cat '" + corpusPath("tiny_1x1_im.tif") + "' | '" + prog + "' /dev/stdin");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "/dev/stdin:\nMagic: 0x4949 <little-endian> Version: 0x2a\n");
  EXPECT_EQ(r.err, "/dev/stdin: Seek error accessing TIFF directory.\n");
}

// A header whose first directory offset is 0 holds no directory: the raw
// dump shows the header, and that is the whole file.
TEST(Pixwalk, HeaderWithoutDirectories) {
  TempDir dir;
  writeFile(dir.file("zero.tif"), hexBytes("49 49 2a 00 00 00 00 00"));
  RunResult r = run("pixwalk", {dir.file("zero.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  // No directory line at all is expected, and status 0: a first offset of 0 is an ordinary end of
  // the chain, not an error.
  EXPECT_EQ(r.out, dir.file("zero.tif") + ":\nMagic: 0x4949 <little-endian> Version: 0x2a\n");
  EXPECT_EQ(r.err, "");
}

// A directory opens but every read fails.
TEST(Pixwalk, UnreadableInput) {
  TempDir dir;
  // Linux lets a directory be opened for reading and refuses only the read itself. The name is
  // therefore printed before the error, unlike for a missing file, which gets no heading.
  RunResult r = run("pixwalk", {dir.path()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, dir.path() + ":\n");
  EXPECT_EQ(r.err, dir.path() + ": Error while reading TIFF header.\n");
}

// ---------------------------------------------------------------- corpus against tifffile

// One IFD as "IFD OFFSET NTAGS" and one "CODE TYPE COUNT|VALUES" line per entry.
using Listing = std::vector<std::string>;

std::string hexByte(unsigned v) {
  char b[4];
  // The mask keeps negative values to two digits: -1 arrives as ffffffff and must give ff. The
  // buffer has room for these two digits and the terminator.
  snprintf(b, sizeof b, "%02x", v & 0xff);
  return b;
}

// pixwalk's ASCII rendering back to bytes. "\\0" followed by two octal
// digits reads as one octal escape, as the oracle's files never hold a NUL
// before digits.
std::vector<unsigned> unescape(const std::string& s) {
  // Only 0 to 7 count, so a NUL escape followed by an 8 or 9 is still read as a NUL and then a
  // digit.
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::vector<unsigned> out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      // Through uint8_t, because a char above 0x7f may be negative and would turn into a huge
      // unsigned number.
      out.push_back(uint8_t(s[i]));
      continue;
    }
    char c = s[i + 1];
    // The two strings run in parallel: the letter at index p stands for the code at index p, so
    // they must be extended together.
    static const std::string letters = "tbrnv", codes = "\t\b\r\n\v";
    size_t p = letters.find(c);
    if (p != std::string::npos) {
      out.push_back(uint8_t(codes[p]));
      i++;
    } else if (i + 3 < s.size() && octal(c) && octal(s[i + 2]) && octal(s[i + 3])) {
      // Three digits make one byte: \351 is 3 * 64 + 5 * 8 + 1 = 233, or e9. Adding 3 here and 1
      // in the loop header passes all four characters. This test must come before the one for a
      // lone 0, or \001 would be read as a NUL and two digits.
      out.push_back(unsigned(std::stoul(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else if (c == '0') {
      out.push_back(0);
      i++;
    } else {
      // Only the backslash is consumed; the character after it is handled by the next pass as
      // ordinary text.
      out.push_back('\\');  // a printable backslash
    }
  }
  return out;
}

// Values of one entry in the oracle's notation.
std::string normalise(int type, const std::string& v, bool hex) {
  std::ostringstream out;
  // ASCII is handled apart from the rest because its blanks are data: splitting the text at white
  // space, as done below, would lose them. Each byte becomes two hexadecimal digits, so "ab" and
  // its NUL give "61 62 00".
  if (type == 2) {
    std::string sep;
    for (unsigned b : unescape(v)) { out << sep << hexByte(b); sep = " "; }
    return out.str();
  }
  // A rational with denominator 0 prints with a blank inside, as in "Nan (1/0)". The blank is
  // removed so that the value remains one token.
  std::string text = replaceAll(v, "Nan (", "Nan(");
  std::istringstream in(text);
  std::string tok, sep;
  while (in >> tok) {
    out << sep;
    sep = " ";
    // Must be caught before the switch, as the number conversions throw on text without digits.
    if (tok == "...") {  // values cut at maxitems
      out << tok;
      continue;
    }
    switch (type) {
      // These types print in hexadecimal in either mode, so the flag is not consulted. Base 16
      // accepts both forms seen, "00" and "0xa".
      case 1: case 7: out << hexByte(unsigned(std::stoul(tok, nullptr, 16))); break;
      // Always decimal in the listing; -128 becomes 80 once hexByte keeps the low eight bits.
      case 6: out << hexByte(unsigned(std::stol(tok))); break;
      case 13: out << std::stoul(tok, nullptr, 16); break;
      // Base 16 accepts the 0x prefix and also the bare 0 that -h prints for zero.
      case 3: case 4: out << std::stoul(tok, nullptr, hex ? 16 : 10); break;
      // The listing widens the value to 32 bits, so 0xfffffffe is cut back to 16 bits to recover
      // -2. Both arms of the conditional become long, so the stream prints a number.
      case 8: out << (hex ? int16_t(std::stoul(tok, nullptr, 16)) : std::stol(tok)); break;
      // Widened to 64 bits in the listing, so the text is read as unsigned long long first:
      // 0xfffffffffffffff9 cut to 32 bits is -7.
      case 9: out << (hex ? int32_t(std::stoull(tok, nullptr, 16)) : std::stol(tok)); break;
      case 16: out << std::stoull(tok, nullptr, hex ? 16 : 10); break;
      // stoll would throw on a hexadecimal pattern above INT64_MAX, so negative values go through
      // the unsigned conversion.
      case 17: out << (hex ? int64_t(std::stoull(tok, nullptr, 16)) : std::stoll(tok)); break;
      case 18: out << std::stoull(tok, nullptr, 16); break;
      default: out << tok; break;  // %g text, or Nan(n/d)
    }
  }
  return out.str();
}

// Turns the listing into the oracle's form. A directory at 8 with a width of 7 and a height of 5
// becomes "IFD 8 2", "256 3 1|7" and "257 4 1|5". Values are reduced to one notation, so the
// decimal and the -h listing of a file give equal results.
Listing parsePixwalk(const std::string& text, bool hex) {
  // The prefix is optional in the pattern because an offset of zero is printed as "0 (0)".
  static const std::regex dirLine(R"(^Directory \d+: offset (\d+) \(0?x?[0-9a-f]*\) next \d+ \(0?x?[0-9a-f]*\)$)");
  // The greedy first group allows a name that itself contains parentheses: for "IgReferencePoints
  // (Island Graphics) (32953) SHORT (3)" it backs up until the last number before the type is
  // taken as the tag.
  static const std::regex entry(R"(^(.+) \(((?:0x)?[0-9a-f]+)\) (\S+) \(((?:0x)?[0-9a-f]+)\) (\d+)<(.*)>$)");
  Listing out;
  // Index of the current directory's line. Its entry count is known only once the entries have
  // been read, so the line is completed later.
  size_t headerAt = 0;
  int entries = 0;
  std::istringstream in(text);
  std::string line;
  // A known tag or type reads "ImageWidth (256)", with the decimal number in the parentheses. An
  // unknown one reads "65000 (0xfde8)", where the decimal number stands in the place of the name.
  // The 0x prefix tells the two apart.
  auto number = [](const std::string& name, const std::string& paren) {
    return paren.rfind("0x", 0) == 0 ? std::stoi(name) : std::stoi(paren);
  };
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, dirLine)) {
      // Completes the previous directory's line. It must run before headerAt and entries are
      // reset, and is skipped for the first directory, which has none before it.
      if (!out.empty()) out[headerAt] += " " + std::to_string(entries);
      headerAt = out.size();
      entries = 0;
      out.push_back("IFD " + m[1].str());
    } else if (std::regex_match(line, m, entry)) {
      int tag = number(m[1], m[2]), type = number(m[3], m[4]);
      // Lines that match neither pattern, such as the file name, the magic line and blank lines,
      // are dropped without a report.
      out.push_back(std::to_string(tag) + " " + std::to_string(type) + " " + m[5].str() + "|" +
                    normalise(type, m[6], hex));
      entries++;
    }
  }
  // The last directory has no successor to complete its line, so that is done here.
  if (!out.empty()) out[headerAt] += " " + std::to_string(entries);
  return out;
}

Listing oracleListing(const std::string& path) {
  RunResult r = shell(python() + " '" + oraclePath("pixwalk_ifds.py") + "' '" + path + "'");
  // EXPECT, not ASSERT, as a fatal assertion can be used only in a function returning void. If the
  // script fails without output, the empty listing is caught by the caller.
  EXPECT_EQ(r.status, 0) << r.err;
  Listing out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Every IFD, entry, type, count and value of the file, in decimal and in
// hexadecimal mode, as tifffile parses them.
void expectSameStructureAsTifffile(const std::string& path) {
  Listing expected = oracleListing(path);
  ASSERT_FALSE(expected.empty());
  for (bool hex : {false, true}) {
    // The largest 32-bit number, so that long value lists are not cut at the default limit and can
    // be compared whole.
    std::vector<std::string> args{"-m", "4294967295"};
    if (hex) args.push_back("-h");
    args.push_back(path);
    RunResult r = run("pixwalk", args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    Listing got = parsePixwalk(r.out, hex);
    // Not fatal: the loop below still compares the common part, which shows where the two listings
    // first part.
    EXPECT_EQ(got.size(), expected.size()) << (hex ? "-h" : "");
    for (size_t i = 0; i < std::min(got.size(), expected.size()); i++)
      EXPECT_EQ(got[i], expected[i]) << "line " << i << (hex ? " -h" : "");
  }
}

TEST(PixwalkCorpus, SameStructureAsTifffile) {
  std::vector<std::string> files = corpusFiles(".tif");
  // With no files found the loop would do nothing and the test would pass, so an empty corpus has
  // to fail.
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    expectSameStructureAsTifffile(corpusPath(name));
  }
}

// BigTIFF files of other software in both byte orders: tifffile's (several
// pages, strips and tiles, the 64-bit types, values in and beyond the 8-byte
// field) and GraphicsMagick's.
TEST(PixwalkBigTiff, SameStructureAsTifffile) {
  TempDir dir;
  struct Maker {
    const char* name;
    std::string command;  // FILE stands for the output
  };
  // The script sits in double quotes for the shell, so its own strings use single ones. The
  // newlines separate the Python statements, and the blank before each w.write is its indentation
  // under with. The first page has 30 rows in strips of 7, thus five strips, whose offsets cannot
  // fit in an 8-byte field; 2**40 needs more than 32 bits.
  const std::string tf =
      python() + " -c \"import numpy, tifffile\n"
                 "a = numpy.arange(30 * 41 * 3, dtype=numpy.uint16).reshape(30, 41, 3)\n"
                 "x = [(65000, 16, 2, (1, 2**40), False), (65001, 17, 1, -5, False), (65002, 18, 1, 8, False),\n"
                 "     (65003, 12, 3, (0.5, -1.25, 1e300), False), (65004, 10, 2, (-1, 3, 7, -2), False)]\n"
                 "with tifffile.TiffWriter('FILE', bigtiff=True, byteorder='ORDER') as w:\n"
                 " w.write(a, photometric='rgb', rowsperstrip=7, resolution=(300, 300), extratags=x,"
                 " description='pixtools')\n"
                 " w.write(a[:, :, 0], tile=(16, 16), compression='zlib', metadata=None)\n"
                 " w.write(a.astype('uint8'), photometric='rgb', planarconfig='separate', metadata=None)\"";
  const Maker makers[] = {
      {"tifffile little-endian", replaceAll(tf, "ORDER", "<")},
      {"tifffile big-endian", replaceAll(tf, "ORDER", ">")},
      {"GraphicsMagick little-endian", "gm convert -size 45x31 gradient:red-blue -define tiff:format=bigtiff "
                                       "-endian LSB -compress LZW BIGTIFF:FILE"},
      {"GraphicsMagick big-endian", "gm convert -size 45x31 plasma:fractal -define tiff:format=bigtiff "
                                    "-endian MSB -compress Zip BIGTIFF:FILE"},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.name);
    // Each maker overwrites the same file, so a command that writes nothing could leave the
    // previous one in place; its exit status is therefore checked first.
    std::string path = dir.file("big.tif");
    RunResult made = shell(replaceAll(m.command, "FILE", path));
    ASSERT_EQ(made.status, 0) << made.err;
    // Bytes 2 and 3 must be the version 43 in the order asked for. Otherwise a tool that wrote a
    // classic file, or ignored the byte order, would go unnoticed. The order is recognised from
    // the command text, so a new maker needs '>' or MSB in its command to be taken as big-endian.
    // The length 2 keeps the zero byte.
    ASSERT_EQ(readFile(path).substr(2, 2), std::string(m.command.find("'>'") != std::string::npos ||
                                                          m.command.find("MSB") != std::string::npos
                                                      ? "\x00\x2b"
                                                      : "\x2b\x00", 2));
    expectSameStructureAsTifffile(path);
  }
}

// exiftool's walk as a second opinion: the same main-chain directories with
// the same entry counts, and every entry it dumps (it shows SubIFD and EXIF
// pointers as subdirectories instead) with the same tag, type and count, in
// file order.
TEST(PixwalkCorpus, SameEntriesAsExiftool) {
  // Matches the numbered IFD lines at the outermost indentation, which are the directories of the
  // main chain; directories nested deeper start differently and are not counted.
  static const std::regex dirLine(R"(^  \+ \[IFD(\d+) directory with (\d+) entries\]$)");
  // BigTIFF entries show only the byte count, single values of classic ones too.
  static const std::regex tagLine(R"(^  \|     - Tag 0x([0-9a-f]{4}) \((\d+) bytes, (\w+)(?:\[(\d+)\])?\):$)");
  // exiftool's format names and the TIFF type codes they stand for. A name missing here makes the
  // test fail rather than skip the entry.
  static const std::map<std::string, int> types = {
      {"int8u", 1}, {"string", 2}, {"int16u", 3}, {"int32u", 4}, {"rational64u", 5},
      {"int8s", 6}, {"undef", 7}, {"int16s", 8}, {"int32s", 9}, {"rational64s", 10},
      {"float", 11}, {"double", 12}, {"ifd", 13}, {"int64u", 16}, {"int64s", 17}, {"ifd64", 18}};
  for (const std::string& name : corpusFiles(".tif")) {
    std::string path = corpusPath(name);
    SCOPED_TRACE(name);
    // The values are not compared in this test, only the counts, which are printed in full
    // whatever the limit.
    RunResult w = run("pixwalk", {"-m", "0", path});
    ASSERT_EQ(w.status, 0) << w.describe();
    Listing got = parsePixwalk(w.out, false);
    RunResult e = shell("exiftool -v3 '" + path + "'");
    ASSERT_EQ(e.status, 0) << e.err;
    // per directory: "N entries", then "tag type count" of each dumped entry
    std::vector<std::vector<std::string>> ex;
    std::istringstream in(e.out);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, dirLine)) {
        ex.push_back({m[2].str() + " entries"});
      } else if (std::regex_match(line, m, tagLine) && !ex.empty()) {
        auto t = types.find(m[3].str());
        ASSERT_NE(t, types.end()) << line;
        // Bytes per value, indexed by type code. The zeros at 0, 14 and 15 are codes absent from
        // the map above, so they are never used as a divisor.
        static const int width[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
        // When no count in brackets is given it is derived from the size: 8 bytes of int16u are 8
        // / 2 = 4 values.
        std::string count = m[4].matched ? m[4].str() : std::to_string(std::stoul(m[2].str()) / width[t->second]);
        // The tag is shown in hexadecimal there and in decimal in the listing: 0100 becomes 256.
        ex.back().push_back(std::to_string(std::stoi(m[1].str(), nullptr, 16)) + " " +
                            std::to_string(t->second) + " " + count);
      }
    }
    std::vector<std::vector<std::string>> pw;
    for (const std::string& l : got) {
      if (l.rfind("IFD ", 0) == 0) {
        // The entry count is the last word of the directory line, so "IFD 8 2" gives "2 entries".
        // Entry lines start with a digit and cannot be mistaken for one.
        pw.push_back({l.substr(l.rfind(' ') + 1) + " entries"});
      } else if (!pw.empty()) {
        // Cuts at the bar, which leaves tag, type and count, the same form as built from
        // exiftool's dump.
        pw.back().push_back(l.substr(0, l.find('|')));
      }
    }
    // Fatal, as the loop below uses one index for both lists.
    ASSERT_EQ(pw.size(), ex.size());
    for (size_t d = 0; d < ex.size(); d++) {
      EXPECT_EQ(pw[d][0], ex[d][0]) << "directory " << d;
      // If the dump's layout changed and no entry line matched, the comparison below would have
      // nothing to do and would pass; this check makes that visible.
      EXPECT_GT(ex[d].size(), 1u) << "no entry of directory " << d << " recognised in exiftool's dump";
      // Runs through the listing once and never goes back, so exiftool's entries must appear in
      // the same order, while those it leaves out are passed over.
      size_t k = 1;
      for (size_t j = 1; j < ex[d].size(); j++) {
        while (k < pw[d].size() && pw[d][k] != ex[d][j]) k++;
        EXPECT_LT(k, pw[d].size()) << "directory " << d << ": exiftool's entry " << ex[d][j];
        // Uses up the matched entry, so two equal entries in the dump need two in the listing.
        if (k < pw[d].size()) k++;
      }
    }
  }
}

// The default listing of a corpus file: long values cut at 24 and no
// line lost; every line is a directory header, an entry or a blank.
TEST(PixwalkCorpus, DefaultListingShape) {
  std::string path = corpusPath("multipage_4kinds_im.tif");
  RunResult r = run("pixwalk", {path});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out.substr(0, path.size() + 2), path + ":\n");
  // Exactly 24 characters of the text are shown. The 24th is the blank after GPL, and the second
  // blank belongs to the dots.
  EXPECT_NE(r.out.find("ImageDescription (270) ASCII (2) 53< Image generated by GPL  ...>\n"), std::string::npos);
  EXPECT_NE(r.out.find("PageNumber (297) SHORT (3) 2<3 4>\n"), std::string::npos);
  // The two newlines are the end of the last entry and the blank line that separates directories.
  EXPECT_NE(r.out.find("\n\nDirectory 3: offset 27132 (0x69fc) next 0 (0)\n"), std::string::npos);
}

// ---------------------------------------------------------------- damaged files

// A small two-IFD file with values of every kind outside the entries.
std::string richFile(Order o) {
  // The two directories take 102 and 30 bytes and the outside values 56, so with the header the
  // file has 196 bytes. That size decides how many variants the test below runs.
  Ifd a{{{TIFFTAG_IMAGEWIDTH, 3, 1, shorts({70})},
         {TIFFTAG_BITSPERSAMPLE, 3, 3, shorts({8, 8, 8})},
         {270, 2, 6, bytes(std::string("hello\0", 6))},
         {TIFFTAG_STRIPOFFSETS, 4, 3, longs({1, 2, 3})},
         {282, 5, 1, longs({72, 1})},
         {37380, 10, 1, longs({0xffffffffu, 2})},
         {65011, 12, 1, doubles({2.5})},
         {330, 13, 2, longs({8, 9})}}};
  Ifd b{{{TIFFTAG_IMAGEWIDTH, 4, 1, longs({5})}, {TIFFTAG_PAGENUMBER, 3, 2, shorts({1, 2})}}};
  return build(o, {a, b});
}

// Every prefix of a valid file and every single-byte corruption of it end
// with status 0 or 255, under the sanitizers, with small output.
TEST(PixwalkDamaged, TruncatedAndCorrupted) {
  for (Order o : {LE, BE}) {
    std::string good = richFile(o);
    TempDir dir;
    std::string path = dir.file("d.tif");
    std::vector<std::string> variants;
    // Starts with the empty file and stops one byte short of the whole one. For 196 bytes that is
    // 196 prefixes, followed by three changes to each byte: 784 runs in each byte order.
    for (size_t n = 0; n < good.size(); n++) variants.push_back(good.substr(0, n));
    for (size_t i = 0; i < good.size(); i++)
      for (uint8_t x : {uint8_t(0xff), uint8_t(0x80), uint8_t(0x01)}) {
        std::string v = good;
        // Exclusive or with a non-zero mask changes the byte whatever it was: 0xff turns over all
        // bits, 0x80 the highest and 0x01 the lowest. Setting a fixed value could leave the byte
        // as it was.
        v[i] = char(uint8_t(v[i]) ^ x);
        variants.push_back(v);
      }
    for (size_t k = 0; k < variants.size(); k++) {
      writeFile(path, variants[k]);
      RunResult r = run("pixwalk", {path});
      ASSERT_TRUE(r.status == 0 || r.status == 255) << "variant " << k << ": " << r.describe();
      // Bounds the listing, so a damaged count or link that makes the program print on and on is
      // caught even if the run ends with an accepted status.
      EXPECT_LT(r.out.size(), 16384u) << "variant " << k;
      EXPECT_EQ(r.err.find("failed to allocate"), std::string::npos) << "variant " << k << ": " << r.err;
      // Stops at the first variant that fails, since the same cause would probably show up in many
      // of the others.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// IFDs six bytes apart, each holding the next one's count among its
// entries: the chain never repeats an offset, but without a stop a file
// like this (at 65535 entries and a few MB) would print without end.
std::string overlappingChain(Order o, uint16_t entries, uint32_t ifds, bool backwards) {
  // The size of one directory, as in ifdSize: three entries take 2 + 36 + 4 = 42 bytes, so
  // directories six bytes apart overlap heavily.
  uint32_t span = 2 + 12u * entries + 4;
  // Going backwards, the chain starts at the highest directory: with 18 of them at 8 + 6 * 17 =
  // 110, whose next is 104. These are the offsets in the messages expected below.
  uint32_t first = backwards ? 8 + 6 * (ifds - 1) : 8;
  std::string f(8 + 6 * ifds + span + 4, '\0');
  // Replaces as many bytes as it writes, so the file keeps its length and nothing moves.
  auto put = [&](uint32_t at, const std::string& b) { f.replace(at, b.size(), b); };
  put(0, std::string(magicBytes(o)) + u16(o, 42) + u32(o, first));
  for (uint32_t k = 0; k < ifds; k++) {
    uint32_t at = backwards ? first - 6 * k : first + 6 * k;
    uint32_t next = k + 1 == ifds ? 0 : backwards ? at - 6 : at + 6;
    put(at, u16(o, entries));
    // With three entries and a first directory at 8, this field covers bytes 46 to 49, between the
    // counts at 44 and 50. Since 12 is a multiple of 6, that gap is there for any number of
    // entries.
    put(at + span - 4, u32(o, next));  // at 2 to 5 mod 6 from the first: never a count
  }
  return f;
}

TEST(PixwalkDamaged, OverlappingDirectories) {
  struct Case {
    bool backwards;
    const char* err;
  } cases[] = {
      {false, "Directory at offset 14 (0xe) overlaps the directory at offset 8 (0x8).\n"},
      {true, "Directory at offset 104 (0x68) overlaps the directory at offset 110 (0x6e).\n"},
  };
  for (const Case& c : cases)
    for (Order o : {LE, BE}) {
      TempDir dir;
      std::string path = dir.file("o.tif");
      // Forwards, the first directory covers bytes 8 to 49 and the second starts at 14, so the run
      // must stop at the very first link; likewise backwards, where 104 to 145 runs into 110.
      writeFile(path, overlappingChain(o, 3, 18, c.backwards));
      RunResult r = run("pixwalk", {path});
      SCOPED_TRACE(r.describe());
      EXPECT_EQ(r.status, 255);
      // the entries are other directories' bytes, of odd types and counts
      EXPECT_TRUE(r.err.ends_with(path + ": " + c.err)) << r.err;
      // the first directory and its three entries, nothing more
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 1 + 3);
    }
}

// Minimised hostile inputs, replayed as byte tables: each ends cleanly
// with the status given.
struct Hostile {
  const char* id;
  const char* hex;
  int status;
  // Searched for within the whole error output, so other messages may come before or after it and
  // the file name need not be given.
  const char* errPart;  // a piece of the expected standard error
};

// These rows are fixed bytes, independent of build, so a change to the builders cannot alter them.
// Trouble confined to entries ends with status 0, while a broken chain of directories ends with
// 255.
const Hostile kHostile[] = {
    // 65535 entries declared, none there
    {"dircount_max", "49 49 2a 00 08 00 00 00 ff ff", 0, "Could only read 0 of 65535 entries"},
    // an IFD inside the header, pointing at itself through its next field
    // two empty IFDs pointing at each other
    {"loop_pair", "49 49 2a 00 08 00 00 00 00 00 0e 00 00 00 00 00 08 00 00 00", 255,
     "loops back to offset 8 (0x8)"},
    // next offset beyond 4 GiB is impossible; the largest one seeks past the end
    {"next_max", "49 49 2a 00 08 00 00 00 00 00 ff ff ff ff", 255, "Error while reading directory count"},
    // an entry whose DOUBLE count wraps to a tiny 32-bit size
    {"double_wrap", "49 49 2a 00 08 00 00 00 01 00 11 01 0c 00 01 00 00 20 08 00 00 00 00 00 00 00", 0,
     "Invalid count for tag 273"},
    // found by fuzzing: a first IFD at offset 1, its entries across the header
    {"ifd_at_one", "4d 4d 00 2a 00 00 00 01 00 00 00 01 00 11 00", 0,
     "Could only read 1 of 19712 entries in directory at offset 0x1"},
    // found by fuzzing: the second IFD starts inside the header and covers the first
    {"ifd_back_over_first",
     "4d 4d 00 2a 00 00 00 08 00 01 02 00 00 00 00 00 00 1e 01 00 00 04 00 00 00 01", 255,
     "Directory at offset 1 (0x1) overlaps the directory at offset 8 (0x8)"},
    // an SRATIONAL whose value offset points at its own entry
    {"self_pointing_value", "4d 4d 00 2a 00 00 00 08 00 01 92 04 00 0a 00 00 00 01 00 00 00 0a 00 00 00 00", 0, ""},
};

TEST(PixwalkDamaged, HostileByteTables) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.id);
    TempDir dir;
    std::string path = dir.file("h.tif");
    writeFile(path, hexBytes(h.hex));
    // Run without options, so the default limit on values applies and the size check below has a
    // small listing to bound.
    RunResult r = run("pixwalk", {path});
    EXPECT_EQ(r.status, h.status) << r.describe();
    EXPECT_NE(r.err.find(h.errPart), std::string::npos) << r.err;
    EXPECT_LT(r.out.size(), 4096u);
  }
}

}  // namespace
