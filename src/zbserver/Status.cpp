#include "zbserver/Status.h"

namespace velmo::zbserver {

void Status::WriteJson(JsonWriter& w) const {
  w.BeginObject()
      .Key("running").Bool(Running)
      .Key("addr").String(Addr)
      .Key("dataDir").String(DataDir)
      .Key("token").String(Token)
      .Key("pid").Int(PID)
      .Key("lastError").String(LastError)
      .Key("logPath").String(LogPath)
      .Key("tunnels").Int(Tunnels)
      .EndObject();
}

std::string Status::Json() const {
  JsonWriter w;
  WriteJson(w);
  return w.Take();
}

}  // namespace velmo::zbserver
