#include "zbserver/UserDirName.h"

#include "base/Crypto.h"
#include "base/Strings.h"

namespace velmo::zbserver {

namespace {

// Longest name of a directory entry on the usual file systems (NAME_MAX).
constexpr std::size_t kMaxName = 255;
// "~" and 32 hex digits.
constexpr std::size_t kSuffix = 33;
// A plain part up to this length is kept whole, so every name that fitted
// before the bound existed is still the same.
constexpr std::size_t kMaxPlain = kMaxName - kSuffix;

bool keptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// One "_" per character outside the kept set; "." and ".." turned into underscores.
std::string plainName(std::string_view uid) {
  std::string out;
  out.reserve(uid.size());
  while (!uid.empty()) {
    Rune r = DecodeRune(uid);
    out += (r.size == 1 && keptChar(uid.front())) ? uid.front() : '_';
    uid.remove_prefix(r.size);
  }
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

}  // namespace

std::string userDirName(std::string_view uid) {
  std::string name = plainName(uid);
  if (name == uid && !uid.empty() && name.size() <= kMaxName) return name;
  // The plain part is ASCII only, so it can be cut at any byte.
  if (name.size() > kMaxPlain) name.resize(kMaxPlain);
  return name + "~" + Sha256Hex(uid).substr(0, 32);
}

}  // namespace velmo::zbserver
