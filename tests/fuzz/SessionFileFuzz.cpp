// The session file loader. Properties: whatever it accepts writes back as
// strict JSON (valid UTF-8 throughout) that loads to the very same sessions
// and writes back byte for byte the same.
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <ctime>

#include "FuzzCheck.h"
#include "identity/SessionFile.h"

namespace {

using namespace velmo::identity;
using velmo::fuzz::Show;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a half-hour offset, so that written times carry one.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmo::fuzz::Text(data, size);
  const std::optional<SessionMap> sessions = DecodeSessionFile(text);
  if (!sessions) return 0;

  const std::string written = EncodeSessionFile(*sessions);
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::string_view(written.data(), written.size()), ec);
  FUZZ_CHECK(!ec, "written file is no strict JSON ({}): {}", ec.message(), Show(written));

  const std::optional<SessionMap> again = DecodeSessionFile(written);
  FUZZ_CHECK(again.has_value(), "written file does not load: {}", Show(written));
  FUZZ_CHECK(again->size() == sessions->size(), "{} sessions written, {} loaded: {}", sessions->size(), again->size(),
             Show(written));
  for (const auto& [token, s] : *sessions) {
    auto it = again->find(token);
    FUZZ_CHECK(it != again->end(), "session {} lost: {}", Show(token), Show(written));
    FUZZ_CHECK(it->second.Token == s.Token && it->second.User == s.User, "session {} changed: {}", Show(token),
               Show(written));
    FUZZ_CHECK(it->second.Expires == s.Expires, "session {} expires at {} instead of {}: {}", Show(token),
               it->second.Expires.time_since_epoch().count(), s.Expires.time_since_epoch().count(), Show(written));
  }
  const std::string rewritten = EncodeSessionFile(*again);
  FUZZ_CHECK(rewritten == written, "written twice differently: {} then {}", Show(written), Show(rewritten));
  return 0;
}
