/*
 * Picks a content type in two independent ways: by looking up a file extension in a fixed table,
 * or by matching a resource's leading bytes against known openings. The file server tries the
 * extension first and reads bytes only when that gives an empty answer. Sniffing runs from
 * specific to general: markup, then fixed signatures, then the MP4 box, then a scan for binary
 * bytes that always yields an answer. Nothing here keeps mutable state, and the returned views
 * refer to string literals, so they stay valid for the whole program.
 */
#include "net/files/ContentType.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace velmo::net {
namespace {

// Keys must be lower case, include the dot and fit the 16-byte buffer in TypeByExtension, or the
// lookup can never match them. The scan is linear, so it does not rely on the sorting.
constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text.
bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are left out, as are all bytes
  // from 0x20 up, so UTF-8 text passes.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML opening: the pattern without regard to case, then a space or ">".
bool htmlOpening(std::string_view data, std::string_view pattern) {
  // The extra byte is the terminator read below. It keeps "<B" from matching "<BODY>", where the
  // next byte is "O".
  if (data.size() < pattern.size() + 1) return false;
  // Only the data is folded, so patterns must be written in upper case.
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (upper(data[i]) != pattern[i]) return false;
  char next = data[pattern.size()];
  return next == ' ' || next == '>';
}

// pattern with "?" standing for any byte.
bool masked(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  return true;
}

// An ISO media file whose brands name mp4.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  // The box size is big-endian: bytes 00 00 00 18 give 24. The unsigned char cast in b keeps bytes
  // above 0x7f from sign-extending.
  std::uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The whole box must lie within the sniffed bytes, which also keeps every substr below in range.
  if (boxSize % 4 != 0 || data.size() < boxSize || data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 this looks at offsets 8, 16 and 20.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    // Three bytes suffice, so "mp41" and "mp42" both match.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  std::array<char, 16> lower{};
  // Guards the writes into lower; no key in the table is this long.
  if (ext.size() > lower.size()) return {};
  for (std::size_t i = 0; i < ext.size(); ++i)
    lower[i] = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
  std::string_view key(lower.data(), ext.size());
  for (const auto& [e, type] : kByExtension)
    if (e == key) return type;
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));

  // Only the HTML and XML checks skip leading whitespace; the signatures below must start at the
  // first byte of data.
  std::string_view trimmed = data;
  while (!trimmed.empty() && isWhitespace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml)
    if (htmlOpening(trimmed, sig)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Signatures containing a NUL need an explicit length, since construction from a plain literal
  // stops at the first NUL.
  static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF????WEBPVP", "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"RIFF????WAVE", "audio/wave"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
  };
  // This must precede the binary scan: UTF-16 text usually contains NUL bytes and is recognised as
  // text only by its byte-order mark.
  for (const auto& [sig, type] : kSignatures)
    if (masked(data, sig)) return type;
  if (isMp4(data)) return "video/mp4";

  for (char c : data)
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  // Empty input also ends here, as no check above matches it.
  return "text/plain; charset=utf-8";
}

}  // namespace velmo::net
