/*
 * Checks the two ways to find a content type: by file extension, and by looking at the first bytes
 * of the data. Both are tables of input and expected type. An unknown extension gives an empty
 * string, while sniffing always settles on some type here.
 */
#include "net/files/ContentType.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::net {
namespace {

TEST(ContentType, ByExtensionIgnoresCase) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".WOFF2"), "font/woff2");
  EXPECT_EQ(TypeByExtension(".Js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
  EXPECT_EQ(TypeByExtension("html"), "");  // the dot belongs to the extension
  EXPECT_EQ(TypeByExtension(""), "");
}

TEST(ContentType, Sniffing) {
  using std::string;
  struct Case {
    // A literal without a length ends at its first NUL, so the entries with bytes after a NUL give
    // their size. The "ftyp" literal is split because \x18 would otherwise take the "f" as a hex
    // digit.
    string data;
    std::string_view type;
  } cases[] = {
      {"\n\t <!doctype html><p>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must end the tag name
      {"<b", "text/plain; charset=utf-8"},     // nothing after the name: not a tag yet
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFF\xFEt\0", "text/plain; charset=utf-16le"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
      {"PK\x03\x04rest", "application/zip"},
      {"\x1F\x8B\x08\0", "application/x-gzip"},
      {string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {"wOF2....", "font/woff2"},
      {"just text, ünïcode too\r\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {string("ab\0cd", 5), "application/octet-stream"},
      {"text\x1b[0m escape", "text/plain; charset=utf-8"},  // ESC is allowed in text
      {string(512, 'a') + '\0', "text/plain; charset=utf-8"},  // only the first 512 bytes count
  };
  // The data is printed on failure to tell the entries apart.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace velmo::net
