/*
 * Writes a User through a JsonWriter, leaving out unset optional fields: UID "u1" alone gives
 * {"uid":"u1"}.
 */
#include "identity/User.h"

namespace velmo::identity {

void User::WriteJson(JsonWriter& w) const {
  w.BeginObject().Key("uid").String(UID);
  if (!Name.empty()) w.Key("name").String(Name);
  if (!Email.empty()) w.Key("email").String(Email);
  if (Admin) w.Key("admin").Bool(true);
  w.EndObject();
}

std::string User::ToJson() const {
  JsonWriter w;
  WriteJson(w);
  return w.Take();
}

}  // namespace velmo::identity
