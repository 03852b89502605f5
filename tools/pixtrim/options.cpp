// pixtrim's command line: the option grammar, the records that carry every
// choice to the later steps, their defaults, the paper table and the usage
// and version texts.
#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pixtrim.h"

namespace pixtrim {

namespace {

// Turns the command line into one record, opts, which the other steps read through the const
// reference settings. process_command_opts sets the defaults, then offers each letter from getopt
// to parseOutputOption and, if that does not claim it, to parseSelectionOption. The helpers below
// them check a value, store it in opts and return false once they have reported a bad one; did and
// refusedUnless turn that into an OptionStatus, and the first status other than Ok ends the
// parsing. Lengths are stored as typed, in the user's units, so -U may come before or after the
// options it applies to.
Settings opts;

const char pixtrim_version_id[] = "2.2";
const char pixtrim_rev_date[] = "11-03-2009";

// A colon marks a letter that takes an argument. A letter whose case reads optarg must keep its
// colon, or there is no argument to read. Each letter here also needs a case in one of the two
// parse functions, because process_command_opts refuses a letter that neither of them claims.
const char kOptString[] = "ac:d:e:f:hil:m:p:r:stvw:z:BCD:E:F:H:I:J:K:LMN:O:P:R:S:U:V:X:Y:Z:";

// One entry per printed line, closed by the nullptr, which has to stay last. Nothing ties this
// text to kOptString or to the parse functions, so a changed option has to be changed here by hand
// as well.
const char* const stuff[] = {
    "usage: pixtrim [options] source1 ... sourceN  destination",
    "where options are:",
    " -h\t\tPrint this syntax listing",
    " -v\t\tPrint pixtrim version identifier and last revision date",
    " ",
    " -a\t\tAppend to output instead of overwriting",
    " -d offset\tSet initial directory offset, counting first image as one, not zero",
    " -p contig\tPack samples contiguously (e.g. RGBRGB...)",
    " -p separate\tStore samples separately (e.g. RRR...GGG...BBB...)",
    " -s\t\tWrite output in strips",
    " -t\t\tWrite output in tiles",
    " -i\t\tIgnore read errors",
    " ",
    " -r #\t\tMake each strip have no more than # rows",
    " -w #\t\tSet output tile width (pixels)",
    " -l #\t\tSet output tile length (pixels)",
    " ",
    " -f lsb2msb\tForce lsb-to-msb FillOrder for output",
    " -f msb2lsb\tForce msb-to-lsb FillOrder for output",
    "",
    " -c lzw[:opts]\tCompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tCompress output with deflate encoding",
    " -c jpeg[:opts]\tcompress output with JPEG encoding",
    " -c packbits\tCompress output with packbits encoding",
    " -c g3[:opts]\tCompress output with CCITT Group 3 encoding",
    " -c g4\t\tCompress output with CCITT Group 4 encoding",
    " -c none\tUse no compression algorithm on output",
    " ",
    "Group 3 options:",
    " 1d\t\tUse default CCITT Group 3 1D-encoding",
    " 2d\t\tUse optional CCITT Group 3 2D-encoding",
    " fill\t\tByte-align EOL codes",
    "For example, -c g3:2d:fill to get G3-2D-encoded data with byte-aligned EOLs",
    " ",
    "JPEG options:",
    " #\t\tSet compression quality level (0-100, default 100)",
    " r\t\tOutput color image as raw RGB rather than YCbCr",
    " a\t\tOutput color image as RGB or YCbCr with auto detection",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    " ",
    "LZW and deflate options:",
    " #\t\tSet predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    " ",
    "Page and selection options:",
    " -N odd|even|#,#-#,#|last         sequences and ranges of images within file to process",
    "             The words odd or even may be used to specify all odd or even numbered images.",
    "             The word last may be used in place of a number in the sequence to indicate.",
    "             The final image in the file without knowing how many images there are.",
    "             Numbers are counted from one even though TIFF IFDs are counted from zero.",
    " ",
    " -E t|l|r|b  edge to use as origin for width and length of crop region",
    " -U units    [in, cm, px ] inches, centimeters or pixels",
    " ",
    " -m #,#,#,#  margins from edges for selection: top, left, bottom, right separated by commas",
    " -X #        horizontal dimension of region to extract expressed in current units",
    " -Y #        vertical dimension of region to extract expressed in current units",
    " -Z #:#,#:#  zones of the image designated as position X of Y,",
    "             eg 1:3 would be first of three equal portions measured from reference edge",
    " -z x1,y1,x2,y2:...:xN,yN,xN+1,yN+1",
    "             regions of the image designated by upper left and lower right coordinates",
    "",
    "Export grouping options:",
    " -e c|d|i|m|s    export mode for images and selections from input images.",
    "                 When exporting a composite image from multiple zones or regions",
    "                 (combined and image modes), the selections must have equal sizes",
    "                 for the axis perpendicular to the edge specified with -E.",
    "    c|combined   All images and selections are written to a single file (default).",
    "                 with multiple selections from one image combined into a single image.",
    "    d|divided    All images and selections are written to a single file",
    "                 with each selection from one image written to a new image.",
    "    i|image      Each input image is written to a new file (numeric filename sequence)",
    "                 with multiple selections from the image combined into one image.",
    "    m|multiple   Each input image is written to a new file (numeric filename sequence)",
    "                 with each selection from the image written to a new image.",
    "    s|separated  Individual selections from each image are written to separate files.",
    "",
    "Output options:",
    " -H #        Set horizontal resolution of output images to #",
    " -V #        Set vertical resolution of output images to #",
    " -J #        Set horizontal margin of output page to # expressed in current units",
    "             when sectioning image into columns x rows using the -S cols:rows option",
    " -K #        Set verticalal margin of output page to # expressed in current units",
    "             when sectioning image into columns x rows using the -S cols:rows option",
    " ",
    " -O orient    orientation for output image, portrait, landscape, auto",
    " -P page      page size for output image segments, eg letter, legal, tabloid, etc",
    "              use #.#x#.# to specify a custom page size in the currently defined units",
    "              where #.# represents the width and length",
    " -S cols:rows Divide the image into equal sized segments using cols across and rows down.",
    " ",
    " -F hor|vert|both",
    "             flip (mirror) image or region horizontally, vertically, or both",
    " -R #        [90,180,or 270] degrees clockwise rotation of image or extracted region",
    " -I [black|white|data|both]",
    "             invert color space, eg dark to light for bilevel and grayscale images",
    "             If argument is white or black, set the PHOTOMETRIC_INTERPRETATION ",
    "             tag to MinIsBlack or MinIsWhite without altering the image data",
    "             If the argument is data or both, the image data are modified:",
    "             both inverts the data and the PHOTOMETRIC_INTERPRETATION tag,",
    "             data inverts the data but not the PHOTOMETRIC_INTERPRETATION tag",
    " ",
    "-D opt1:value1,opt2:value2,opt3:value3:opt4:value4",
    "             Debug/dump program progress and/or data to non-TIFF files.",
    "             Options include the following and must be joined as a comma",
    "             separate list. The use of this option is generally limited to",
    "             program debugging and development of future options.",
    " ",
    "   debug:N   Display limited program progress indicators where larger N",
    "             increase the level of detail. Note: Pixtrim may be compiled with",
    "             -DDEVELMODE to enable additional very low level debug reporting.",
    "",
    "   Format:txt|raw  Format any logged data as ASCII text or raw binary ",
    "             values. ASCII text dumps include strings of ones and zeroes",
    "             representing the binary values in the image data plus identifying headers.",
    " ",
    "   level:N   Specify the level of detail presented in the dump files.",
    "             This can vary from dumps of the entire input or output image data to dumps",
    "             of data processed by specific functions. Current range of levels is 1 to 3.",
    " ",
    "   input:full-path-to-directory/input-dumpname",
    " ",
    "   output:full-path-to-directory/output-dumpnaem",
    " ",
    "             When dump files are being written, each image will be written to a separate",
    "             file with the name built by adding a numeric sequence value to the dumpname",
    "             and an extension of .txt for ASCII dumps or .bin for binary dumps.",
    " ",
    "             The four debug/dump options are independent, though it makes little sense to",
    "             specify a dump file without specifying a detail level.",
    " ",
    nullptr,
};

// One named paper size. The ratio is width divided by length, as in 8.5 / 11.0 = 0.773 for letter,
// and is typed in by hand, so a changed size needs a new ratio too.
struct paperdef {
  // Holds at most 14 characters and the closing zero byte. get_page_geometry compares it with
  // strcmp after lowering the user's text, so a name with a capital letter in the table would not
  // be found.
  char name[15];
  double width, length, asratio;
};

// Sizes in inches. The last row is the empty terminator that an empty
// name still finds.
const paperdef PaperTable[] = {
    {"default", 8.5, 14.0, 0.607},     {"pa4", 8.264, 11.0, 0.751},
    {"letter", 8.5, 11.0, 0.773},      {"legal", 8.5, 14.0, 0.607},
    {"half-letter", 8.5, 5.514, 1.542}, {"executive", 7.264, 10.528, 0.69},
    {"tabloid", 11.0, 17.0, 0.647},    {"11x17", 11.0, 17.0, 0.647},
    {"ledger", 17.0, 11.0, 1.545},     {"archa", 9.0, 12.0, 0.75},
    {"archb", 12.0, 18.0, 0.667},      {"archc", 18.0, 24.0, 0.75},
    {"archd", 24.0, 36.0, 0.667},      {"arche", 36.0, 48.0, 0.75},
    {"csheet", 17.0, 22.0, 0.773},     {"dsheet", 22.0, 34.0, 0.647},
    {"esheet", 34.0, 44.0, 0.773},     {"superb", 11.708, 17.042, 0.687},
    {"commercial", 4.139, 9.528, 0.434}, {"monarch", 3.889, 7.528, 0.517},
    {"envelope-dl", 4.333, 8.681, 0.499}, {"envelope-c5", 6.389, 9.028, 0.708},
    {"europostcard", 4.139, 5.833, 0.71}, {"a0", 33.11, 46.811, 0.707},
    {"a1", 23.386, 33.11, 0.706},      {"a2", 16.535, 23.386, 0.707},
    {"a3", 11.693, 16.535, 0.707},     {"a4", 8.268, 11.693, 0.707},
    {"a5", 5.827, 8.268, 0.705},       {"a6", 4.134, 5.827, 0.709},
    {"a7", 2.913, 4.134, 0.705},       {"a8", 2.047, 2.913, 0.703},
    {"a9", 1.457, 2.047, 0.712},       {"a10", 1.024, 1.457, 0.703},
    {"b0", 39.37, 55.669, 0.707},      {"b1", 27.835, 39.37, 0.707},
    {"b2", 19.685, 27.835, 0.707},     {"b3", 13.898, 19.685, 0.706},
    {"b4", 9.843, 13.898, 0.708},      {"b5", 6.929, 9.843, 0.704},
    {"b6", 4.921, 6.929, 0.71},        {"c0", 36.102, 51.063, 0.707},
    {"c1", 25.512, 36.102, 0.707},     {"c2", 18.031, 25.512, 0.707},
    {"c3", 12.756, 18.031, 0.707},     {"c4", 9.016, 12.756, 0.707},
    {"c5", 6.378, 9.016, 0.707},       {"c6", 4.488, 6.378, 0.704},
    {"", 0.0, 0.0, 1.0},
};
// Counts the closing row as well. get_page_geometry searches all the rows, while printPaperTable
// stops one short so that the nameless row is not listed; a new size therefore has to go before
// the last row.
constexpr int kPaperRows = sizeof(PaperTable) / sizeof(PaperTable[0]);  // 49

// The two-line report of a rejected option; false, for the caller to
// return (the run then ends with status 255).
bool usageError(const char* module, const char* fmt, const char* arg) {
  // arg is the one value passed on, so fmt must contain exactly one %s and no other conversion.
  TIFFError(module, fmt, arg);
  TIFFError("For valid options type", "pixtrim -h");
  return false;
}

// The closing line of a report whose first line the caller has already printed, for messages that
// need other arguments than the single string usageError takes. It returns false so that a caller
// can report and fail in one return statement.
bool secondLine() {
  TIFFError("For valid options type", "pixtrim -h");
  return false;
}

// Refused makes run() exit with 255 without printing the long option list; OptionStatus::Usage is
// the one that prints it.
OptionStatus refusedUnless(bool ok) { return ok ? OptionStatus::Ok : OptionStatus::Refused; }

// -w and -l: TIFF tiles are multiples of 16 pixels each way, and the
// library would refuse any other size only when the first tile is written.
// 0 keeps the input's size.
bool tileSize(const char* arg, const char* message, uint32_t* out) {
  *out = static_cast<uint32_t>(std::atoi(arg));
  // The remainder decides: 256 % 16 is 0 and passes, while 100 % 16 is 4 and is refused. The value
  // is already stored by then, which does no harm because a refusal ends the run.
  return *out % 16 == 0 || usageError(message, "%s", arg);
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
void lowerInPlace(char* s) {
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// A length, resolution or coordinate: a number from 0 below 2^31. Negative
// and huge values would wrap when they become pixel counts.
bool userNumber(const char* text, const char* what, double* out) {
  *out = std::atof(text);
  // Both comparisons are false for a NaN, so the text "nan" is refused along with negative and too
  // large numbers. Rewriting the test as "refuse if below 0 or too large" would let it through.
  return (*out >= 0.0 && *out < kMaxUserPixels) || usageError(what, "%s: must be a number from 0 to 2147483647", text);
}

// Goes through TIFFError with no module name, so the table reaches the same place as the error
// messages around it.
void printPaperTable() {
  TIFFError(nullptr, "Name            Width   Length (in inches)");
  for (int i = 0; i < kPaperRows - 1; i++)
    TIFFError(nullptr, "%-15.15s %5.2f   %5.2f", PaperTable[i].name, PaperTable[i].width, PaperTable[i].length);
}

// Looks a paper name up without regard to case and copies its size and name to the page record.
// The text is lowered in place, so the caller's argument stays changed even when no row matches;
// parsePaper makes use of that. It does not set PAGEMODE_PAPERSIZE, which is left to the caller.
bool get_page_geometry(char* name, pagedef* pg) {
  lowerInPlace(name);
  for (int i = 0; i < kPaperRows; i++) {
    if (std::strcmp(name, PaperTable[i].name) == 0) {
      pg->width = PaperTable[i].width;
      pg->length = PaperTable[i].length;
      // strncpy writes no closing zero when the source fills the whole count, so the byte after
      // the 15 copied ones is set by hand. The destination must have room for 16 characters.
      std::strncpy(pg->name, PaperTable[i].name, 15);
      pg->name[15] = '\0';
      return true;
    }
  }
  return false;
}

// "list" prints the table and, like a size that is none, ends the run.
bool parsePaper(char* arg) {
  double w = 0, l = 0;
  // Two numbers joined by a lower-case x are a custom size: "21x29.7" gives width 21 and length
  // 29.7 in the current units. This is tried before the names, so "11x17" is taken here as a
  // custom size too. A name such as "letter" fails at the first number and goes on to the table.
  if (std::sscanf(arg, "%lfx%lf", &w, &l) == 2) {
    // Written as "not at least 0" so that a NaN, for which each comparison is false, is refused as
    // well.
    if (!(w >= 0.0) || !(l >= 0.0) || w >= kMaxUserPixels || l >= kMaxUserPixels)
      return usageError("Invalid paper size", "%s", arg);
    opts.page.width = w;
    opts.page.length = l;
    std::strcpy(opts.page.name, "Custom");
    // The bit does more than record the size: processImage cuts page sections whenever page.mode
    // is not 0, and writes the image or its selections directly only when it is 0.
    opts.page.mode |= PAGEMODE_PAPERSIZE;
    return true;
  }
  if (get_page_geometry(arg, &opts.page)) {
    opts.page.mode |= PAGEMODE_PAPERSIZE;
    return true;
  }
  // The lookup above has already lowered the text, so "LIST" works as well as "list". Moving this
  // test before the lookup would make it depend on case.
  if (std::strcmp(arg, "list") == 0) {
    printPaperTable();
    return false;
  }
  TIFFError("Invalid paper size", "%s", arg);
  TIFFError(nullptr, "Select one of:");
  printPaperTable();
  return false;
}

// Stores up to four margins in the order top, left, bottom, right. With fewer, the rest keep their
// values: "0.5,1" sets only the top and left ones. Fields after the fourth are not read. strtok_r
// takes neighbouring separators as one, so "1,,2" gives two margins, not three; a margin to be
// left out has to be written as 0.
bool parseMargins(const char* arg) {
  // strtok_r writes zero bytes into the text it splits, so it works on a copy and arg stays whole
  // for the messages. The other list options do the same.
  std::string copy(arg);
  int i = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(copy.data(), ",:", &save); tok && i < 4; tok = strtok_r(nullptr, ",:", &save))
    if (!userNumber(tok, "Invalid margin", &opts.crop.margins[i++])) return false;
  opts.crop.crop_mode |= CROPMODE_MARGINS;
  return true;
}

// Rectangles x1,y1,x2,y2 joined by ':'. A repeated -z adds to the list.
bool parseRegions(const char* arg) {
  std::string copy(arg);
  // Position of the rectangle within this -z argument, counted from 0, for the error message. It
  // differs from crop.regions, which goes on counting over repeated -z options.
  int index = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(copy.data(), ":", &save); tok; tok = strtok_r(nullptr, ":", &save), index++) {
    // Tested before a slot is taken, so corners is never written past its end.
    if (opts.crop.regions >= MAX_REGIONS) {
      TIFFError("Region list exceeds limit of", "%d regions %s", MAX_REGIONS, arg);
      return secondLine();
    }
    // The slot is counted before its text is parsed. A failure below leaves a half-filled entry
    // behind, which is acceptable only because returning false ends the run.
    coordpairs& c = opts.crop.corners[opts.crop.regions++];
    if (std::sscanf(tok, "%lf,%lf,%lf,%lf", &c.X1, &c.Y1, &c.X2, &c.Y2) != 4) {
      TIFFError("Unable to parse coordinates for region", "%d %s", index, arg);
      return secondLine();
    }
    // sscanf accepts signs, huge values and NaN, so each coordinate gets the same range test as
    // userNumber. The order of the two corners is not checked here.
    for (double v : {c.X1, c.Y1, c.X2, c.Y2})
      if (!(v >= 0.0) || v >= kMaxUserPixels)
        return usageError("Invalid region coordinates", "%s: coordinates must be numbers from 0 to 2147483647", tok);
  }
  opts.crop.crop_mode |= CROPMODE_REGIONS;
  return true;
}

// Zones position:total joined by ','. A repeated -Z adds to the list.
bool parseZones(const char* arg) {
  std::string copy(arg);
  char* save = nullptr;
  for (char* tok = strtok_r(copy.data(), ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
    if (opts.crop.zones >= MAX_REGIONS) {
      TIFFError("Zone list exceeds region limit", "%d", MAX_REGIONS);
      return false;
    }
    // Keeps the whole zone for the messages, because the colon in tok is about to be overwritten:
    // a refused "4:3" is reported as "4:3" and not as "4".
    std::string token(tok);
    char* colon = std::strchr(tok, ':');
    if (!colon) return usageError("Zones must be given as position:total", "%s", token.c_str());
    *colon = '\0';
    // Parsed as long long so that the range can be tested before narrowing. The total is at most
    // 0x7FFFFFFF and the position at most the total, so both casts to int below fit; strtoll
    // returns its largest value on overflow, which the same test refuses. "2:3" passes and stands
    // for the second of three parts.
    long long p = std::strtoll(tok, nullptr, 10), t = std::strtoll(colon + 1, nullptr, 10);
    if (p < 1 || t < 1 || p > t || t > 0x7FFFFFFF)
      return usageError("Zone position must be from 1 to its total", "%s", token.c_str());
    opts.crop.zonelist[opts.crop.zones].position = static_cast<int>(p);
    opts.crop.zonelist[opts.crop.zones].total = static_cast<int>(t);
    opts.crop.zones++;
  }
  opts.crop.crop_mode |= CROPMODE_ZONES;
  return true;
}

// An image number of the list, kept within what the list can express.
long long listNumber(const char* text) {
  // The limits make the later cast to unsigned lossless. Text without a number gives 0, which is
  // kept: listDirectory in processFile turns it into directory -1, which is an error as the first
  // entry and ends the list with a warning further on.
  long long v = std::strtoll(text, nullptr, 10);
  if (v < 0) v = 0;
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return v;
}

// Adds one image number, counted from 1. Once the list is full, further numbers are dropped
// without a message. The value MAX_IMAGES is special, since processFile reads it as the last image
// of the file.
void appendImage(long long n) {
  if (opts.image_count < MAX_IMAGES) opts.imagelist[opts.image_count++] = static_cast<unsigned>(n);
}

// A new -N replaces the list. Ranges append while the number does not pass
// the end and the list has room.
void parseImageList(const char* arg) {
  std::string copy(arg);
  // Starting from 0 is what makes a new -N replace the old list. processFile takes a count of 0 to
  // mean that all images are wanted.
  opts.image_count = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(copy.data(), ",", &save); tok && opts.image_count < MAX_IMAGES;
       tok = strtok_r(nullptr, ",", &save)) {
    // The number of images is not known yet, so the list is filled with 1, 3, 5 and so on as far
    // as it goes, and processFile stops with a warning at the first one it cannot reach. The word
    // ends the list: numbers before it are kept, and what follows it in the argument is not read.
    if (std::strcmp(tok, "odd") == 0) {
      for (long long i = 1; i <= MAX_IMAGES && opts.image_count < MAX_IMAGES; i += 2) appendImage(i);
      break;
    }
    if (std::strcmp(tok, "even") == 0) {
      for (long long i = 2; i <= MAX_IMAGES && opts.image_count < MAX_IMAGES; i += 2) appendImage(i);
      break;
    }
    if (std::strcmp(tok, "last") == 0) {
      // The limit itself stands for "last", because the file has not been opened yet. processFile
      // replaces it with the directory count of each input, so the same list can name a different
      // image in each file.
      appendImage(MAX_IMAGES);
      continue;
    }
    char* mark = std::strpbrk(tok, ":-");
    if (mark) {
      *mark = '\0';
      long long start = listNumber(tok);
      // "2-4" appends 2, 3 and 4, and "4-2" appends nothing. With "last" as the end, the range
      // runs up to MAX_IMAGES or until the list is full, and is not cut to the file's length here.
      long long end = std::strcmp(mark + 1, "last") == 0 ? MAX_IMAGES : listNumber(mark + 1);
      for (long long i = start; i <= end && opts.image_count < MAX_IMAGES; i++) appendImage(i);
      continue;
    }
    appendImage(listNumber(tok));
  }
}

// Reads key:value or key=value items joined by commas. Keys count by their first letters in either
// case, so "format", "Format" and "for" are the same, and a key that matches none is passed over.
// Only the first separator splits an item, so a file name may contain ':' or '=' but not a comma.
bool parseDumpOptions(const char* arg) {
  std::string copy(arg);
  char* save = nullptr;
  for (char* item = strtok_r(copy.data(), ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
    char* sep = std::strpbrk(item, ":=");
    if (!sep) return usageError("Invalid dump option", "%s", arg);
    *sep = '\0';
    char* key = item;
    char* value = sep + 1;
    lowerInPlace(key);
    if (std::strncmp(key, "for", 3) == 0) {
      lowerInPlace(value);
      if (std::strncmp(value, "txt", 3) == 0) {
        opts.dump.format = DUMPFORMAT_TEXT;
        std::strcpy(opts.dump.mode, "w");
      } else if (std::strncmp(value, "raw", 3) == 0) {
        opts.dump.format = DUMPFORMAT_RAW;
        std::strcpy(opts.dump.mode, "wb");
      } else {
        TIFFError("parse_command_opts", "Unknown dump format %s", value);
        return secondLine();
      }
    }
    if (std::strncmp(key, "lev", 3) == 0) opts.dump.level = std::atoi(value);
    // The name keeps its case, unlike the key, and is cut after 1004 bytes. The output name below
    // is treated in the same way.
    if (std::strncmp(key, "in", 2) == 0) opts.dump.infilename.assign(value, strnlen(value, 1004));
    if (std::strncmp(key, "out", 3) == 0) opts.dump.outfilename.assign(value, strnlen(value, 1004));
    if (std::strncmp(key, "deb", 3) == 0) opts.dump.debug = std::atoi(value);
  }
  // Checked after the whole argument, so the items may come in any order within one -D. It runs at
  // the end of each -D, though, so a file name in one option with the format only in a later one
  // is refused.
  if (!opts.dump.infilename.empty() || !opts.dump.outfilename.empty()) {
    if (opts.dump.level == 1) TIFFError(nullptr, "Defaulting to dump level 1, no data.");
    if (opts.dump.format == DUMPFORMAT_NONE) {
      TIFFError(nullptr, "You must specify a dump format for dump files");
      return secondLine();
    }
  }
  return true;
}

// Columns and rows: each from 1 to 32, and at most 32 sections in all, so
// that the grid always fits the section table.
bool parseSections(const char* arg) {
  const char* sep = std::strpbrk(arg, ",:");
  long long cols = std::strtoll(arg, nullptr, 10);
  // Without a separator the one number counts for both ways: "3" means 3 columns by 3 rows, 9
  // sections.
  long long rows = sep ? std::strtoll(sep + 1, nullptr, 10) : cols;
  if (cols < 1 || rows < 1 || cols > MAX_SECTIONS || rows > MAX_SECTIONS)
    return usageError("Section grid needs 1 to 32 columns and rows", "%s", arg);
  // "8:4" makes 32 sections and passes; "8:5" makes 40 and is refused although each number is in
  // range. The test of the single numbers comes first, so the product cannot overflow.
  if (cols * rows > MAX_SECTIONS) {
    TIFFError("Limit for subdivisions, ie rows x columns, exceeded", "%d", MAX_SECTIONS);
    return secondLine();
  }
  opts.page.cols = static_cast<unsigned>(cols);
  opts.page.rows = static_cast<unsigned>(rows);
  opts.page.mode |= PAGEMODE_ROWSCOLS;
  return true;
}

// Adds one letter to the mode string and closes it again. One byte stays reserved for the closing
// zero, and a letter that no longer fits is dropped without a message.
void addModeLetter(char c) {
  size_t n = std::strlen(opts.output_mode);
  if (n < sizeof(opts.output_mode) - 1) {
    opts.output_mode[n] = c;
    opts.output_mode[n + 1] = '\0';
  }
}

// Lets the word options be shortened and written in either case: "combined", "Comb" and "c" all
// give 'c'. The rest of the word is not looked at, and an empty argument gives a zero byte, which
// falls to the default case of each switch that uses this.
char firstLower(const char* s) { return static_cast<char>(std::tolower(static_cast<unsigned char>(s[0]))); }

}  // namespace

void printUsage() { pix::printUsage(stuff, pix::BLANK_THEN_VERSION); }

// Puts an image record back to its empty state. run() calls it once the options have been read,
// for the record that is reused from image to image.
void initImageData(image_data* img) {
  *img = image_data{};
  img->res_unit = RESUNIT_NONE;
}

// The state of a run without selection options: measured from the top edge, all output in one
// file, and the selections of an image joined into one. The export and image modes are a pair and
// match what "-e combined" sets. All earlier content is wiped, so this has to come before any
// option is stored.
void initCropMasks(crop_mask* cps) {
  *cps = crop_mask{};
  cps->res_unit = RESUNIT_NONE;
  cps->edge_ref = EDGEREF_TOP;
  cps->photometric = INVERTMODE_DATA_AND_TAG;
  cps->exp_mode = EXPORT_COMBINED;
  cps->img_mode = IMGMODE_COMPOSITE;
}

void initPageSetup(pagedef* pg) {
  *pg = pagedef{};
  pg->res_unit = RESUNIT_NONE;
}

namespace {

// Level 1 with no format means that nothing is dumped: main.cpp opens and closes dump files only
// when a format is set. The mode "w" belongs to text dumps, and choosing the raw format replaces
// it with "wb".
void initDumpOptions(dump_opts* d) {
  d->debug = 0;
  d->format = DUMPFORMAT_NONE;
  d->level = 1;
  std::strcpy(d->mode, "w");
  d->infilename.clear();
  d->outfilename.clear();
}

// The -c words: "zip" and "deflate" write Adobe's deflate code; WebP
// where the output is 8-bit RGB or RGBA, judged per image.
const pix::CompressVariant kCompressDialect = {
    .words = pix::CW_NONE | pix::CW_PACKBITS | pix::CW_JPEG | pix::CW_G3 | pix::CW_G4 | pix::CW_LZW | pix::CW_ZIP |
             pix::CW_JBIG | pix::kModernWords | pix::CW_WEBP,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .none = pix::kNoneWithColourMode,
    .jpeg = pix::kJpegRawOrRgb,
    .g3 = pix::G3_RESET_FROM_SENTINEL,
};

// What one option letter did: handled with the run's outcome so far, or
// not one of this group's letters.
struct Parsed {
  // False tells process_command_opts to try the other group.
  bool mine;
  // Counts only when mine is true.
  OptionStatus status;
};
constexpr Parsed kNotMine{false, OptionStatus::Ok};
// Two forms: this one takes the result of a check, where false becomes Refused, and the next takes
// a status as it is, for -h, -v and bad codec suboptions.
Parsed did(bool ok) { return Parsed{true, refusedUnless(ok)}; }
Parsed did(OptionStatus st) { return Parsed{true, st}; }

// The options of the output: its file, layout, codec and the dumps.
Parsed parseOutputOption(int c, char* optarg) {
  switch (c) {
    // Replaces the first letter of the mode, while the four options below append to it.
    case 'a': opts.output_mode[0] = 'a'; return did(true);
    case 'B': addModeLetter('b'); return did(true);
    case 'L': addModeLetter('l'); return did(true);
    case 'M': addModeLetter('m'); return did(true);
    case 'C': addModeLetter('c'); return did(true);
    case 'c': {
      pix::CompressResult r = pix::processCompressOptions(kCompressDialect, opts.defaults.compress, optarg);
      // A known codec with a bad suboption gets the full option list; an unknown codec gets the
      // two-line report.
      if (r == pix::COMPRESS_BAD_SUBOPTION) return did(OptionStatus::Usage);
      if (r == pix::COMPRESS_UNKNOWN) return did(usageError("Unknown compression option", "%s", optarg));
      return did(true);
    }
    case 'd': {
      unsigned long n = std::strtoul(optarg, nullptr, 0);
      if (n == 0) {
        TIFFError(nullptr, "Directory offset must be greater than zero");
        return did(secondLine());
      }
      return did(true);
    }
    case 'e':
      // Each letter sets both modes, and they must stay in step. exp_mode decides how many files
      // are written; img_mode tells whether the selections of one image are joined (c and i) or
      // kept apart (d, m and s). run() refuses separate selections together with page sections,
      // and refuses standard output for exports that need several files.
      switch (firstLower(optarg)) {
        case 'c': opts.crop.exp_mode = EXPORT_COMBINED; opts.crop.img_mode = IMGMODE_COMPOSITE; return did(true);
        case 'd': opts.crop.exp_mode = EXPORT_DIVIDED; opts.crop.img_mode = IMGMODE_SEPARATE; return did(true);
        case 'i': opts.crop.exp_mode = EXPORT_IMAGE; opts.crop.img_mode = IMGMODE_COMPOSITE; return did(true);
        case 'm': opts.crop.exp_mode = EXPORT_MULTIPLE; opts.crop.img_mode = IMGMODE_SEPARATE; return did(true);
        case 's': opts.crop.exp_mode = EXPORT_SEPARATED; opts.crop.img_mode = IMGMODE_SEPARATE; return did(true);
        default: return did(usageError("Unknown export mode", "%s", optarg));
      }
    case 'f':
      if (std::strcmp(optarg, "lsb2msb") == 0) opts.defaults.fillorder = FILLORDER_LSB2MSB;
      else if (std::strcmp(optarg, "msb2lsb") == 0) opts.defaults.fillorder = FILLORDER_MSB2LSB;
      else return did(usageError("Unknown fill order", "%s", optarg));
      return did(true);
    // Asking for help ends the run with status 255, as an error does, while -v ends it with 0.
    case 'h': return did(OptionStatus::Usage);
    case 'i': opts.ignore = true; return did(true);
    case 'l':
      // A tile size implies tiled output. Whichever of -s, -t, -w and -l comes last decides, so
      // "-w 256 -s" writes strips.
      opts.outtiled = 1;
      return did(tileSize(optarg, "Tile length must be a multiple of 16", &opts.defaults.tilelength));
    // -m, and -z further down, store their values in the crop record although they are handled in
    // this group. No letter appears in both functions, so it makes no difference which one is
    // asked first.
    case 'm': return did(parseMargins(optarg));
    case 'p':
      if (std::strcmp(optarg, "separate") == 0) opts.defaults.config = PLANARCONFIG_SEPARATE;
      else if (std::strcmp(optarg, "contig") == 0) opts.defaults.config = PLANARCONFIG_CONTIG;
      else return did(usageError("Unkown planar configuration", "%s", optarg));
      return did(true);
    case 'r': opts.defaults.rowsperstrip = static_cast<uint32_t>(std::atol(optarg)); return did(true);
    case 's': opts.outtiled = 0; return did(true);
    case 't': opts.outtiled = 1; return did(true);
    case 'v':
      TIFFError("Library Release", "%s", TIFFGetVersion());
      TIFFError("Pixtrim version", "%s, last updated: %s", pixtrim_version_id, pixtrim_rev_date);
      TIFFError(nullptr, "pixtrim crops, sections, mirrors, inverts and rotates TIFF images");
      TIFFError(nullptr, "It reads every strip and tile layout and keeps samples of 1 to 32 bits exact");
      TIFFError(nullptr, "Its options and exit statuses are described in its manual page");
      // Stops the parsing at once: options after -v are neither checked nor carried out.
      return did(OptionStatus::Version);
    case 'w':
      opts.outtiled = 1;
      return did(tileSize(optarg, "Tile width must be a multiple of 16", &opts.defaults.tilewidth));
    case 'z': return did(parseRegions(optarg));
    case 'D': return did(parseDumpOptions(optarg));
    default:
      return kNotMine;
  }
}

// The options of what is cut from each image and how it is laid out on
// pages.
Parsed parseSelectionOption(int c, char* optarg) {
  switch (c) {
    case 'E':
      switch (firstLower(optarg)) {
        case 't': opts.crop.edge_ref = EDGEREF_TOP; return did(true);
        case 'b': opts.crop.edge_ref = EDGEREF_BOTTOM; return did(true);
        case 'l': opts.crop.edge_ref = EDGEREF_LEFT; return did(true);
        case 'r': opts.crop.edge_ref = EDGEREF_RIGHT; return did(true);
        default: return did(usageError("Edge reference must be top, bottom, left, or right", "%s", optarg));
      }
    case 'F':
      // The bit is set before the word is checked, here and in several cases below. A bad word
      // ends the run, so the bit is never acted on without its value.
      opts.crop.crop_mode |= CROPMODE_MIRROR;
      switch (firstLower(optarg)) {
        case 'h': opts.crop.mirror = MIRRORAXIS_HORIZ; return did(true);
        case 'v': opts.crop.mirror = MIRRORAXIS_VERT; return did(true);
        case 'b': opts.crop.mirror = MIRRORAXIS_BOTH; return did(true);
        default: return did(usageError("Flip mode must be horiz, vert, or both", "%s", optarg));
      }
    case 'H':
      // This makes page.mode nonzero, so giving a resolution alone already sends processImage to
      // the page section path. -V, -J and -K do the same.
      opts.page.mode |= PAGEMODE_RESOLUTION;
      return did(userNumber(optarg, "Invalid horizontal resolution", &opts.page.hres));
    case 'I':
      opts.crop.crop_mode |= CROPMODE_INVERT;
      // One field carries two kinds of value: a TIFF photometric code for "black" and "white",
      // which change the tag alone, and an INVERTMODE code for "data" and "both", which change the
      // samples. The words must match exactly, in lower case.
      if (std::strcmp(optarg, "black") == 0) opts.crop.photometric = PHOTOMETRIC_MINISBLACK;
      else if (std::strcmp(optarg, "white") == 0) opts.crop.photometric = PHOTOMETRIC_MINISWHITE;
      else if (std::strcmp(optarg, "data") == 0) opts.crop.photometric = INVERTMODE_DATA;
      else if (std::strcmp(optarg, "both") == 0) opts.crop.photometric = INVERTMODE_DATA_AND_TAG;
      else return did(usageError("Missing or unknown option for inverting PHOTOMETRIC_INTERPRETATION", "%s", optarg));
      return did(true);
    case 'J':
      opts.page.mode |= PAGEMODE_MARGINS;
      return did(userNumber(optarg, "Invalid horizontal page margin", &opts.page.hmargin));
    case 'K':
      opts.page.mode |= PAGEMODE_MARGINS;
      return did(userNumber(optarg, "Invalid vertical page margin", &opts.page.vmargin));
    // Never refuses anything here: whether the images exist is known only once a file is open, and
    // processFile reports it then.
    case 'N': parseImageList(optarg); return did(true);
    case 'O':
      switch (firstLower(optarg)) {
        case 'p': opts.page.orient = PAGEORIENT_PORTRAIT; return did(true);
        case 'l': opts.page.orient = PAGEORIENT_LANDSCAPE; return did(true);
        case 'a': opts.page.orient = PAGEORIENT_AUTO; return did(true);
        default: return did(usageError("Orientation must be portrait, landscape, or auto.", "%s", optarg));
      }
    case 'P': return did(parsePaper(optarg));
    case 'R': {
      // Base 0 follows the C prefixes, so "0x5a" is accepted as 90, while "090" is read as octal,
      // stops at the 9 and gives 0, which is refused.
      unsigned long r = std::strtoul(optarg, nullptr, 0);
      opts.crop.crop_mode |= CROPMODE_ROTATE;
      if (r != 90 && r != 180 && r != 270)
        return did(usageError("Rotation must be 90, 180, or 270 degrees clockwise", "%s", optarg));
      // Only 90, 180 and 270 get this far, so the narrowing loses nothing.
      opts.crop.rotation = static_cast<uint16_t>(r);
      return did(true);
    }
    case 'S': return did(parseSections(optarg));
    case 'U':
      // Crop and page records get the same unit, so that selections, paper sizes and page margins
      // are all read alike. RESUNIT_NONE, which stands for pixels here, is also the default.
      if (std::strcmp(optarg, "in") == 0) opts.crop.res_unit = opts.page.res_unit = RESUNIT_INCH;
      else if (std::strcmp(optarg, "cm") == 0) opts.crop.res_unit = opts.page.res_unit = RESUNIT_CENTIMETER;
      else if (std::strcmp(optarg, "px") == 0) opts.crop.res_unit = opts.page.res_unit = RESUNIT_NONE;
      else return did(usageError("Illegal unit of measure", "%s", optarg));
      return did(true);
    case 'V':
      opts.page.mode |= PAGEMODE_RESOLUTION;
      return did(userNumber(optarg, "Invalid vertical resolution", &opts.page.vres));
    case 'X':
      opts.crop.crop_mode |= CROPMODE_WIDTH;
      return did(userNumber(optarg, "Invalid crop width", &opts.crop.width));
    case 'Y':
      opts.crop.crop_mode |= CROPMODE_LENGTH;
      return did(userNumber(optarg, "Invalid crop length", &opts.crop.length));
    case 'Z': return did(parseZones(optarg));
    default:
      return kNotMine;
  }
}

}  // namespace

// The read-only view that other files use; writing stays with the code in this file. The crop,
// page and dump defaults are filled in by process_command_opts, so nothing should be read through
// it before that call. run() copies the crop and page records, and the geometry steps then change
// the copies.
const Settings& settings = opts;

// Reads all options and leaves getopt's optind at the first operand, from where run() takes the
// inputs and the output. The defaults come first because they overwrite their whole records.
// Settings outside those three records, such as the image list and the tile layout, are not reset
// here.
OptionStatus process_command_opts(int argc, char** argv) {
  initCropMasks(&opts.crop);
  initPageSetup(&opts.page);
  initDumpOptions(&opts.dump);
  int c;
  while ((c = getopt(argc, argv, kOptString)) != -1) {
    Parsed p = parseOutputOption(c, optarg);
    // The second group is asked only about letters that the first did not claim.
    if (!p.mine) p = parseSelectionOption(c, optarg);
    // An unknown letter: getopt has printed its own message.
    if (!p.mine) return refusedUnless(secondLine());
    // The first status other than Ok decides the run, so after "-h" or "-v" a mistake further
    // along the line goes unreported.
    if (p.status != OptionStatus::Ok) return p.status;
  }
  // The library's JBIG encoder takes one strip per image and no tiles: any
  // other layout would fail or be written as blocks that hold nothing.
  if (opts.defaults.compress.compression == COMPRESSION_JBIG) {
    // Tested after the loop because -c, -t and -r may come in any order and a later -s takes back
    // an earlier -t. With both tiles and -r given, only the tiles are named. A rowsperstrip of 0
    // counts as no -r.
    const char* refused = opts.outtiled == 1 ? "tiles (-t, -w, -l)" : opts.defaults.rowsperstrip != 0 ? "-r" : nullptr;
    if (refused) {
      std::fprintf(stderr, "pixtrim: -c jbig writes each image as one strip: %s cannot be used with it\n", refused);
      return OptionStatus::Refused;
    }
    opts.outtiled = 0;
    opts.defaults.rowsperstrip = 0xFFFFFFFFu;  // the whole image, as -r would say
  }
  return OptionStatus::Ok;
}

}  // namespace pixtrim
