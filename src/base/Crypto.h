#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmo {

// n bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);

// `bytes` random bytes as 2*bytes lower-case hex digits (tokens, states).
Result<std::string> RandomHex(std::size_t bytes);

// Lower-case hex of the bytes.
[[nodiscard]] std::string HexEncode(std::string_view bytes);

// SHA-256 of data as 64 lower-case hex digits.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

// HMAC-SHA-256 (RFC 2104) of data under key: the 32 raw bytes, and as 64
// lower-case hex digits. Any key length works, the empty key included.
[[nodiscard]] std::string HmacSha256(std::string_view key, std::string_view data);
[[nodiscard]] std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Whether a and b are equal, in a time that depends only on their lengths,
// for comparing secrets such as tokens and signatures.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmo
