// The redis session store's address (VELMO_SESSIONS_REDIS). Properties: an
// error never repeats any of the text it was given (which may hold the
// password); a parsed address written back as a URL (user and password
// percent-encoded) parses to the same address; the redacted form names host,
// port and database only and parses to the same host, port and database.
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "identity/RedisAddress.h"

namespace {

using velmo::fuzz::Show;
using velmo::identity::RedisAddress;

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool same(const RedisAddress& a, const RedisAddress& b) {
  return a.Host == b.Host && a.Port == b.Port && a.DB == b.DB && a.User == b.User && a.Password == b.Password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = velmo::fuzz::Text(data, size);
  velmo::Result<RedisAddress> a = RedisAddress::Parse(s);
  if (!a) {
    const std::string text = a.error().Text();
    // One of the fixed messages: nothing of the input.
    static const std::set<std::string> kFixed = {
        "VELMO_SESSIONS_REDIS: not a redis:// address", "VELMO_SESSIONS_REDIS: bad percent escape",
        "VELMO_SESSIONS_REDIS: bad database number",    "VELMO_SESSIONS_REDIS: bad host",
        "VELMO_SESSIONS_REDIS: bad port",               "VELMO_SESSIONS_REDIS: no host"};
    FUZZ_CHECK(kFixed.count(text) == 1, "error {} for {}", Show(text), Show(s));
    return 0;
  }
  FUZZ_CHECK(!a->Host.empty() && a->Port >= 1 && a->Port <= 65535 && a->DB >= 0, "{} parsed to an unusable address",
             Show(s));
  const bool bracket = a->Host.find(':') != std::string::npos;
  if (a->Host.find_first_of("@/[]") == std::string::npos && !(bracket && a->Host.find(']') != std::string::npos)) {
    const std::string host = bracket ? "[" + a->Host + "]" : a->Host;
    const std::string url = "redis://" + encode(a->User) + ":" + encode(a->Password) + "@" + host + ":" +
                            std::to_string(a->Port) + "/" + std::to_string(a->DB);
    velmo::Result<RedisAddress> back = RedisAddress::Parse(url);
    FUZZ_CHECK(back && same(*back, *a), "{} written as {} reads back otherwise", Show(s), Show(url));
    velmo::Result<RedisAddress> shown = RedisAddress::Parse(a->Redacted());
    FUZZ_CHECK(shown && shown->Host == a->Host && shown->Port == a->Port && shown->DB == a->DB && shown->User.empty() &&
                   shown->Password.empty(),
               "redacted {} of {} reads back otherwise", Show(a->Redacted()), Show(s));
  }
  return 0;
}
