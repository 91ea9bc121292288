// Shared by the fuzz targets: a broken property aborts with a message that
// names it, so that libFuzzer keeps the input as a crash reproducer.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velmo::fuzz {

[[noreturn]] inline void Fail(const char* cond, const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n==FUZZ PROPERTY BROKEN== %s:%d: %s\n  %s\n", file, line, cond, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The input as text.
inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Text for a message: printable ASCII as is, every other byte as \xNN.
inline std::string Show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') out.push_back(static_cast<char>(c));
    else out += fmt::format("\\x{:02x}", c);
  }
  out += "\"";
  return out;
}

}  // namespace velmo::fuzz

#define FUZZ_CHECK(cond, ...)                                                     \
  do {                                                                            \
    if (!(cond)) ::velmo::fuzz::Fail(#cond, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
