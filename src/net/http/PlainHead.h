#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "net/Asio.h"
#include "net/http/HttpToken.h"

namespace velmo::net {

// The message parsers' fast path: reads a head that lies whole in one buffer
// by Beast's own rules (character classes, whitespace trimming, what
// Connection and Content-Length mean), but only where it is plain. At
// anything else (a folded line, framing or connection fields it leaves to
// Beast, an odd list or character) it gives up, and the parser hands the same
// bytes to Beast from their start: where it answers, it answers as Beast does.
//
// Its readers take a head [begin, end) from FindEnd, which ends in the first
// CRLF CRLF of the input: every scan stops at that CR, so none checks bounds.
class PlainHead {
 public:
  // A head is looked for in this many bytes at most: a larger one is Beast's.
  static constexpr std::size_t kMaxBytes = 16 * 1024;

  // What the fields said about framing and the connection.
  struct Framing {
    std::optional<std::uint64_t> contentLength;
    bool close = false;      // a Connection token
    bool keepAlive = false;  // a Connection token
  };

  // Just past the first CRLF CRLF in data[0, size), or null.
  static const char* FindEnd(const char* data, std::size_t size);

  // The status line at the head's start: "HTTP/1.0" or "HTTP/1.1", three
  // digits, a reason. Where the field lines begin, or null.
  static const char* ReadStatusLine(const char* begin, const char* end, int& status, bool& http11,
                                    std::string_view& reason);

  // The request line at the head's start: method, target, "HTTP/1.0" or
  // "HTTP/1.1". Where the field lines begin, or null.
  static const char* ReadRequestLine(const char* begin, const char* end, std::string_view& method,
                                     std::string_view& target, bool& http11);

  // Reads the field lines from p to the head's end, calling
  // onField(http::field, name, value) for each; false at the first that is
  // not plain (fields handed on by then are to be dropped).
  template <class OnField>
  static bool ReadFields(const char* p, const char* end, Framing& framing, OnField&& onField);

  // http::string_to_field for a name of token characters, quicker for the
  // names most messages carry.
  static http::field FieldOf(std::string_view name);

  // Beast's keep_alive() for a message whose end is not the connection's.
  static bool KeepAlive(bool http11, const Framing& f) { return http11 ? !f.close : f.keepAlive; }

 private:
  static bool framingField(http::field f, std::string_view value, Framing& framing);
  static bool connectionTokens(std::string_view value, Framing& framing);

  // Whether a name of token characters is `lower` (lower case, 4 bytes or
  // more, of letters and '-') regardless of case: setting bit 5 lowers a
  // letter, leaves '-' and turns only CR, no token character, into '-'.
  static bool named(std::string_view name, std::string_view lower);
  template <class Word>
  static Word word(const char* p);

  // Skips the characters of `chars` from p, which hold every byte from kLow
  // up but DEL, and perhaps a few below (HTAB): eight at a time while they lie
  // before end, then one at a time from a word with any other byte.
  template <unsigned char kLow>
  static const char* skip(const char* p, const char* end, const std::array<bool, 256>& chars);

  static bool ows(char c) { return c == ' ' || c == '\t'; }
  static std::size_t at(char c) { return static_cast<unsigned char>(c); }

  // A field value's or reason phrase's characters: HTAB, SP, VCHAR, obs-text.
  static constexpr std::array<bool, 256> kValueChars = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0x20; c < 256; ++c) t[c] = c != 0x7f;
    t['\t'] = true;
    return t;
  }();
};

template <class OnField>
bool PlainHead::ReadFields(const char* p, const char* end, Framing& framing, OnField&& onField) {
  for (;;) {
    if (*p == '\r') return p + 2 == end;  // the blank line, unless a stray CR
    const char* name = p;
    while (kTokenChars[at(*p)]) ++p;
    if (*p != ':' || p == name) return false;
    const std::string_view nameView(name, static_cast<std::size_t>(p - name));
    ++p;
    while (ows(*p)) ++p;
    const char* value = p;
    p = skip<0x20>(p, end, kValueChars);
    if (p[0] != '\r' || p[1] != '\n') return false;
    const char* last = p;
    while (last != value && ows(last[-1])) --last;
    p += 2;
    if (ows(*p)) return false;  // obs-fold: Beast joins the lines
    const std::string_view valueView(value, static_cast<std::size_t>(last - value));
    const http::field f = FieldOf(nameView);
    if (!framingField(f, valueView, framing)) return false;
    onField(f, nameView, valueView);
  }
}

template <unsigned char kLow>
const char* PlainHead::skip(const char* p, const char* end, const std::array<bool, 256>& chars) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t below = (w - kOnes * kLow) & ~w & kHighs;  // some byte is below kLow
    const std::uint64_t del = w ^ (kOnes * 0x7f);
    if ((below | ((del - kOnes) & ~del & kHighs)) != 0) break;
    p += 8;
  }
  while (chars[at(*p)]) ++p;
  return p;
}

template <class Word>
Word PlainHead::word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w | static_cast<Word>(0x2020202020202020ULL);
}

inline bool PlainHead::named(std::string_view name, std::string_view lower) {
  const std::size_t n = lower.size();
  if (name.size() != n) return false;
  // Two words that together cover the name, overlapping where it is shorter.
  if (n >= 8) {
    return word<std::uint64_t>(name.data()) == word<std::uint64_t>(lower.data()) &&
           word<std::uint64_t>(name.data() + n - 8) == word<std::uint64_t>(lower.data() + n - 8);
  }
  return word<std::uint32_t>(name.data()) == word<std::uint32_t>(lower.data()) &&
         word<std::uint32_t>(name.data() + n - 4) == word<std::uint32_t>(lower.data() + n - 4);
}

inline http::field PlainHead::FieldOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      if (named(name, "host")) return http::field::host;
      if (named(name, "date")) return http::field::date;
      break;
    case 6:
      if (named(name, "server")) return http::field::server;
      if (named(name, "accept")) return http::field::accept;
      break;
    case 10:
      if (named(name, "connection")) return http::field::connection;
      if (named(name, "user-agent")) return http::field::user_agent;
      break;
    case 12:
      if (named(name, "content-type")) return http::field::content_type;
      break;
    case 14:
      if (named(name, "content-length")) return http::field::content_length;
      break;
    default:
      break;
  }
  return http::string_to_field(beast::string_view(name.data(), name.size()));
}

inline bool PlainHead::framingField(http::field f, std::string_view value, Framing& framing) {
  switch (f) {
    case http::field::content_length: {
      // Plain digits, once, short enough not to overflow; Beast judges lists and repeats.
      if (framing.contentLength || value.empty() || value.size() > 19) return false;
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      framing.contentLength = n;
      return true;
    }
    case http::field::connection:
      return connectionTokens(value, framing);
    case http::field::transfer_encoding:
    case http::field::upgrade:
    case http::field::proxy_connection:
      return false;
    default:
      return true;
  }
}

}  // namespace velmo::net
