// Content types: by extension for the front end's own files, sniffed for everything else.
#include <gtest/gtest.h>

#include <string>

#include "assets/sniff.hpp"

namespace runbolt::assets {
namespace {

using namespace std::string_literals;

// Raw bytes are paired with the exact content type DetectContentType must return. The "s" suffix
// builds a std::string, so bytes after an embedded NUL stay in the data instead of ending the
// literal.
TEST(SniffTest, Table) {
  struct Case {
    // data is a std::string so embedded zero bytes and the 417-byte two-frame case keep their full
    // length.
    std::string data;
    // want is the whole header value, charset included, and is compared as text, so "text/plain"
    // alone would not match.
    const char* want;
  } cases[] = {
      // Empty and text.
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m\t\r\n\f", "text/plain; charset=utf-8"},  // ESC is not binary
      {"a\x00"s, "application/octet-stream"},
      {"a\x0B"s, "application/octet-stream"},
      {"\x7F\xFE\x80 \x1C", "application/octet-stream"},
      {"\x7F\xFE\x80 \x1B", "text/plain; charset=utf-8"},  // DEL and high bytes are text
      {"\x7F\x45LF\x02\x01\x01\x00"s, "application/octet-stream"},
      // HTML: case-insensitive tags after white space, with a terminating space or ">".
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {" \n\t<!doctype HTML>", "text/html; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {"<HEAD ", "text/html; charset=utf-8"},
      {"<script>x", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<h1>Title", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},    // no terminating byte
      {"<htmlx>", "text/plain; charset=utf-8"},  // another tag
      {"<svg xmlns='http://www.w3.org/2000/svg'>", "text/plain; charset=utf-8"},
      {"x<html>", "text/plain; charset=utf-8"},
      // XML, PDF, PostScript.
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\r\n<?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // no white space skipped
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks (four bytes needed).
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00\x00\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"ID3\x04\x00\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x02\x00qt  "s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
       "\x42\x82\x84webm\x42\x87\x81\x04"s,
       "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
      // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: frames of 417 bytes, two in a row.
      {"\xFF\xFB\x90\x00"s + std::string(413, '\0') + "\xFF\xFB\x90\x00"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x00"s + std::string(413, '\0') + "\x00\x00\x00\x00"s,
       "application/octet-stream"},
      // Fonts.
      {std::string(34, '\0') + "LP" + std::string(4, '\0'), "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"OTTO\x00\x0B"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
  };
  // EXPECT rather than ASSERT, so one run reports every failing row, not just the first.
  for (const Case& c : cases) {
    // PrintToString shows the input escaped, so a failing binary row can still be read in the
    // output.
    EXPECT_EQ(DetectContentType(c.data), std::string_view(c.want))
        << testing::PrintToString(c.data);
  }
}

// Only the first 512 bytes are examined. A NUL at offset 512, the 513th byte, goes unseen and the
// data stays text, while the same NUL at offset 511 falls inside the window and makes it binary.
TEST(SniffTest, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The explicit length of 1 is needed; built from "\x00" alone, the string would be empty.
  EXPECT_EQ(DetectContentType(text + std::string("\x00", 1)), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + std::string("\x00", 1)),
            "application/octet-stream");
}

// Names whose last extension is .html, .js or .css, in any case, get a fixed type whatever the
// bytes are. The other names here (.htm, .json, .svg, .ico, a dot-file and a name without an
// extension) fall through to DetectContentType on the data.
TEST(SniffTest, ExtensionsBeforeSniffing) {
  struct Case {
    const char* name;
    std::string data;
    // In the .js row the data "<html>" would sniff as HTML, yet the extension wins; in the .css
    // row bytes that would sniff as binary still give CSS.
    const char* want;
  } cases[] = {
      {"index.html", "plain words", "text/html; charset=utf-8"},
      {"assets/index-Ab12cd34.js", "<html>", "text/javascript; charset=utf-8"},
      {"assets/index-Ab12cd34.css", "\x00\x01"s, "text/css; charset=utf-8"},
      {"PAGE.HTML", "", "text/html; charset=utf-8"},
      {"a/App.Js", "", "text/javascript; charset=utf-8"},
      {"a/b.CsS", "", "text/css; charset=utf-8"},
      {"a/logo.PNG.JS", "", "text/javascript; charset=utf-8"},  // the last extension counts
      {"a/b.htm", "<p>", "text/html; charset=utf-8"},           // sniffed, not by extension
      {"a/b.json", "{}", "text/plain; charset=utf-8"},
      {"a/b.svg", "<svg/>", "text/plain; charset=utf-8"},
      {"favicon.ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {".gitkeep", "", "text/plain; charset=utf-8"},
      {"a.js/readme", "text", "text/plain; charset=utf-8"},  // folder names do not count
      {"noext", "\x00"s, "application/octet-stream"},
  };
  // The name, not the data, labels a failure, since the data may be empty or binary.
  for (const Case& c : cases)
    EXPECT_EQ(ContentTypeFor(c.name, c.data), std::string_view(c.want)) << c.name;
}

}  // namespace
}  // namespace runbolt::assets
