/*
 * Types a file's bytes in the WHATWG unknown-type sniffing order, looking only at the first 512
 * bytes. DetectContentType tries HTML tags and XML after leading white space, then PDF, then the
 * signature tables and the MP4, WebM and MP3 parsers in a fixed order. The first match wins; when
 * nothing matches, it scans for binary control bytes. ContentTypeFor runs an extension check for
 * three web types before falling back to sniffing. Every result is a view of a string literal, so
 * callers may keep it for the whole run.
 */
#include "assets/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The sniffing table is written out by hand: no library we link implements the WHATWG
// algorithm, and the table is short.
namespace runbolt::assets {
namespace {

// Every check sees at most this many bytes, so a signature or box that reaches past it cannot
// match.
constexpr std::size_t kSniffLen = 512;

// The white space skipped before the HTML and XML markers is tab, LF, FF, CR and space; vertical
// tab is not included.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes are read as unsigned so that values at or above 0x80 compare equal to the table bytes
// instead of as possibly negative chars.
unsigned char byteAt(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

// Pattern matching with a mask: every byte of data under a non-zero mask byte must equal the
// pattern's. Data shorter than the pattern never matches.
bool masked(std::string_view d, std::string_view pat, std::string_view mask) {
  // The mask must be at least as long as the pattern, since mask[i] is read for every pattern
  // index; every table below pairs them at equal length.
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    // Data and mask are ANDed before comparing, so under a zero mask byte the pattern holds 0 and
    // any data byte passes.
    if ((byteAt(d, i) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// "<TAG" followed by a tag-terminating byte (space or ">"), letters matched without case, after
// leading white space.
bool htmlTag(std::string_view d, std::string_view sig) {
  // One byte past the tag is needed for the terminator, so data exactly as long as the tag is
  // rejected.
  if (d.size() <= sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = byteAt(d, i);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 maps a-z onto A-Z. This is done only where the tag byte is a capital
    // letter, so "<", "!", "-" and space must match exactly.
    if (s >= 'A' && s <= 'Z') c &= 0xDF;
    if (c != s) return false;
  }
  unsigned char t = byteAt(d, sig.size());
  return t == ' ' || t == '>';
}

// Each tag is tried against the data after white space. "<B" does not match "<BODY>", because the
// byte after "<B" must be a space or ">"; that is why "<BODY" and "<BR" have their own rows.
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// MP4: an "ftyp" box whose major or a compatible brand starts with "mp4".
bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The first four bytes give the big-endian size of the first box. For example, 00 00 00 18 gives
  // 24: after the major brand at offset 8, the brands at offsets 16 and 20 are checked, and
  // offsets 12 to 15 are skipped.
  std::uint32_t box = (std::uint32_t{byteAt(d, 0)} << 24) | (std::uint32_t{byteAt(d, 1)} << 16) |
                      (std::uint32_t{byteAt(d, 2)} << 8) | std::uint32_t{byteAt(d, 3)};
  // The box must lie wholly within the bytes seen and be a multiple of four, so a first box longer
  // than 512 bytes never matches.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t i = 16; i < box; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer starting at d[i].
std::size_t vintLength(std::string_view d, std::size_t i) {
  // The result is the number of zero bits before the first set bit of d[i], plus one, up to 8. For
  // example, 0x84 gives 1 and 0x42 gives 2.
  unsigned mask = 0x80;
  std::size_t n = 1;
  while (n < 8 && n < d.size() && (byteAt(d, i) & mask) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
}

// WebM: the EBML header, then a DocType element (0x42 0x82) within the first 38 bytes whose
// value, after padding zeros, is "webm".
bool isWebM(std::string_view d) {
  // Only data starting with these four bytes is searched, and the DocType ID may start only at
  // offsets 4 through 37.
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t i = 4; i < d.size() && i < 38; ++i) {
    if (i + 1 < d.size() && byteAt(d, i) == 0x42 && byteAt(d, i + 1) == 0x82) {
      i += 2;
      if (i >= d.size()) break;
      // This steps over the two ID bytes and then the size field, whose length vintLength gives,
      // to reach the element's value.
      i += vintLength(d, i);
      // At least five bytes must remain from here, or the search ends with no match.
      if (i + 4 >= d.size()) break;
      while (i < d.size() && d[i] == '\0') ++i;
      // The first DocType found decides the result; no later one is tried.
      return d.substr(i).starts_with("webm");
    }
  }
  return false;
}

// MP3 without an ID3 tag: two consecutive valid MPEG audio frame headers.
bool mp3Header(std::string_view d, std::size_t s) {
  // Checks one frame header at offset s, which needs four bytes from s. It checks the sync bits,
  // then rejects a layer field of 0, bit-rate index 15 and sample-rate index 3.
  if (s + 4 > d.size()) return false;
  if (byteAt(d, s) != 0xFF || (byteAt(d, s + 1) & 0xE0) != 0xE0) return false;
  unsigned layer = (byteAt(d, s + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  unsigned bitRate = (byteAt(d, s + 2) & 0xF0) >> 4;
  if (bitRate == 15) return false;
  unsigned sampleRate = (byteAt(d, s + 2) & 0x0C) >> 2;
  if (sampleRate == 3) return false;
  return true;
}

// The length of the frame whose header is at d[0], computed as MPEG audio Layer III defines it
// (the bit tests of the published sniffing steps pick the wrong tables for MPEG-1).
bool isMP3(std::string_view d) {
  if (!mp3Header(d, 0)) return false;
  static constexpr std::array<std::uint32_t, 16> kMPEG1Rates = {
      0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
      112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
  static constexpr std::array<std::uint32_t, 16> kMPEG2Rates = {
      0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
      64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
  static constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  // Version bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved.
  unsigned version = (byteAt(d, 1) & 0x18) >> 3;
  if (version == 1) return false;
  unsigned bitRateIndex = (byteAt(d, 2) & 0xF0) >> 4;
  const bool mpeg1 = version == 3;
  std::uint32_t bitRate = mpeg1 ? kMPEG1Rates[bitRateIndex] : kMPEG2Rates[bitRateIndex];
  // The base sample rate is halved for MPEG-2 and quartered for MPEG-2.5 by shifting, so 44100
  // becomes 22050 or 11025.
  std::uint32_t freq = kSampleRates[(byteAt(d, 2) & 0x0C) >> 2] >> (mpeg1          ? 0
                                                                    : version == 2 ? 1
                                                                                   : 2);
  std::uint32_t pad = (byteAt(d, 2) & 0x02) >> 1;
  std::uint32_t scale = mpeg1 ? 144 : 72;
  // For example, with MPEG-1, bit-rate index 9 and sample-rate index 0: 128000 * 144 / 44100 is
  // 417 after integer division. Adding the padding bit, the second header is sought at offset 417
  // or 418.
  std::size_t size = static_cast<std::size_t>(bitRate) * scale / freq + pad;
  // Bit-rate index 0 gives a size of 0 or 1, which is rejected here, as is any size that would put
  // the second header inside the first.
  if (size < 4) return false;
  // The second header must also fit within the first 512 bytes, so a frame longer than 508 bytes
  // never matches.
  return mp3Header(d, size);
}

// Control bytes other than tab, LF, FF, CR and 0x1B count as binary. No byte from 0x20 upward
// does.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct Sig {
  std::string_view pat;
  std::string_view mask;  // empty: the pattern is an exact prefix
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded NUL bytes; a plain literal converted to string_view would end at
// the first NUL.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

constexpr Sig kTextSigs[] = {
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr Sig kImageSigs[] = {
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
};

constexpr Sig kAudioVideoSigs[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     kRiffMask, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     kRiffMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"},
};

// This row is built with an explicit length of 36 for the same reason. Its zero mask bytes leave
// bytes 0 to 33 unchecked, so only bytes 34 and 35 must match.
constexpr Sig kFontSigs[] = {
    {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                      "\xFF\xFF",
                      36),
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
};

constexpr Sig kArchiveSigs[] = {
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
};

// Returns the type of the first row that matches, in table order. An empty view means no row
// matched.
std::string_view matchTable(std::string_view d, std::span<const Sig> table) {
  for (const Sig& s : table) {
    if (s.mask.empty() ? d.starts_with(s.pat) : masked(d, s.pat, s.mask)) return s.type;
  }
  return {};
}

// Only ASCII capitals in a are folded; the second argument must already be lower case.
bool equalsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Shorter data is taken whole. Empty data fails every check and ends as plain text.
  std::string_view d = data.substr(0, kSniffLen);

  // Scriptable types: leading white space is skipped for HTML and XML.
  std::size_t ws = 0;
  while (ws < d.size() && isWS(byteAt(d, ws))) ++ws;
  std::string_view afterWS = d.substr(ws);
  for (std::string_view tag : kHTMLTags) {
    if (htmlTag(afterWS, tag)) return "text/html; charset=utf-8";
  }
  if (afterWS.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";

  if (auto t = matchTable(d, kTextSigs); !t.empty()) return t;
  // Each table is tried in full before the next one, so the order of these calls sets the
  // precedence between types.
  if (auto t = matchTable(d, kImageSigs); !t.empty()) return t;
  if (auto t = matchTable(d, kAudioVideoSigs); !t.empty()) return t;
  if (isMP4(d)) return "video/mp4";
  if (isWebM(d)) return "video/webm";
  if (isMP3(d)) return "audio/mpeg";
  if (auto t = matchTable(d, kFontSigs); !t.empty()) return t;
  if (auto t = matchTable(d, kArchiveSigs); !t.empty()) return t;

  // Only the first 512 bytes are scanned, so a binary byte after them still leaves the file typed
  // as text.
  for (char c : d) {
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view ContentTypeFor(std::string_view name, std::string_view data) {
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so a bare name is taken
  // whole.
  std::string_view base = name.substr(name.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension starts at the last dot of the base name. For example, "app.min.JS" gives
    // ".JS", which matches .js.
    std::string_view ext = base.substr(dot);
    if (equalsLower(ext, ".html")) return "text/html; charset=utf-8";
    if (equalsLower(ext, ".js")) return "text/javascript; charset=utf-8";
    if (equalsLower(ext, ".css")) return "text/css; charset=utf-8";
  }
  return DetectContentType(data);
}

}  // namespace runbolt::assets
