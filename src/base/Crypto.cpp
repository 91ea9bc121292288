/*
 * Wraps OpenSSL to produce random bytes, SHA-256 digests and HMACs as strings, and to compare
 * secrets. RandomHex, Sha256Hex and HmacSha256Hex get their raw bytes first and pass them through
 * HexEncode. Failures split two ways: random generation hands an Error back to the caller, while a
 * failing hash goes to cryptoBroken, which does not return.
 */
#include "base/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/Logger.h"

namespace velmo {

namespace {

const unsigned char* bytesOf(std::string_view s) {
  // OpenSSL wants a non-null pointer even for no bytes.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

std::string opensslError(std::string_view what) {
  char buf[256];
  // Takes the earliest error off this thread's OpenSSL queue; a text too long for buf is cut but
  // still null-terminated.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Hashing cannot fail with valid arguments; if the library says otherwise the
// installation is broken, and carrying on with an empty digest would be worse.
[[noreturn]] void cryptoBroken(std::string_view what) { logger::FatalLine(opensslError(what)); }

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    // RAND_bytes takes an int count, so a larger request is filled in chunks of at most INT_MAX.
    // For n == 0 the loop is skipped and the result is empty.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1)
      return Error::New(opensslError("random source"));
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

Result<std::string> RandomHex(std::size_t bytes) {
  auto r = RandomBytes(bytes);
  if (!r) return r.error();
  return HexEncode(*r);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned first, since a negative char would index before kHex. 0xAF gives 'a' (high half),
    // then 'f'.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytesOf(data), data.size(), md, &len, EVP_sha256(), nullptr) != 1) cryptoBroken("sha256");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  if (key.size() > INT_MAX) {
    // Longer keys are hashed first anyway (RFC 2104); do it here since the
    // one-shot call takes an int length.
    std::string hashed(32, '\0');
    unsigned int n = 0;
    if (EVP_Digest(key.data(), key.size(), reinterpret_cast<unsigned char*>(hashed.data()), &n, EVP_sha256(),
                   nullptr) != 1)
      cryptoBroken("sha256");
    // Recurses once at most: the 32-byte digest is short enough for the path below.
    return HmacSha256(hashed, data);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), bytesOf(key), static_cast<int>(key.size()), bytesOf(data), data.size(), md, &len) ==
      nullptr)
    cryptoBroken("hmac-sha256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) { return HexEncode(HmacSha256(key, data)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(bytesOf(a), bytesOf(b), a.size()) == 0;
}

}  // namespace velmo
