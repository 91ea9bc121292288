#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// One decoded UTF-8 character: its code point and its length in bytes.
// An invalid or truncated sequence decodes as U+FFFD with length 1, so that a
// caller steps over bad input one byte at a time.
struct Rune {
  char32_t code;
  std::size_t size;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at the start of s (which must not be empty). Overlong
// forms, surrogates and code points above U+10FFFF count as invalid.
[[nodiscard]] Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of c (U+FFFD for surrogates and values out of range).
void AppendRune(std::string& out, char32_t c);

// Whether c is Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool IsSpace(char32_t c);

// s without leading and trailing Unicode white space. Invalid UTF-8 is never
// white space, so it stops the trimming.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case.
// Other bytes must match exactly.
[[nodiscard]] bool EqualFoldASCII(std::string_view a, std::string_view b);

// s with the ASCII letters A-Z turned into a-z; other bytes unchanged.
[[nodiscard]] std::string ToLowerASCII(std::string_view s);

// Text from outside (a request, a uid) as a log line shows it: control
// characters (C0, DEL, C1), the line and paragraph separators and bytes that
// are not UTF-8 become escapes, and "\\" stands for a backslash, so the text
// can neither start a line of its own nor send control sequences to a terminal.
[[nodiscard]] std::string LogSafe(std::string_view s);

}  // namespace velmo
