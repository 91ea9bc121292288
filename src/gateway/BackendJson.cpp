/*
 * Writes one backend's state as a JSON object into a writer the caller owns, at the place the
 * caller has prepared, such as after a key. Every key is present in each object, with null for a
 * missing reading.
 */
#include "gateway/BackendJson.h"

#include <chrono>
#include <optional>

namespace velmo::gateway {
namespace {

// Cuts toward zero: 1.9 ms gives 1.
std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Writes the value alone, so its key must come just before. A measured 0 stays 0.
void optionalUint(JsonWriter& j, const std::optional<std::uint64_t>& v) {
  if (v) {
    j.Uint(*v);
  } else {
    j.Null();
  }
}

}  // namespace

// The key order is kept by hand: a new key goes in at its sorted place, as "started_at" stands
// before "state" because 'r' sorts before 't'.
void WriteBackendJson(JsonWriter& j, const zbserver::BackendDetail& d) {
  const zbserver::Status& st = d.status;
  j.BeginObject();
  j.Key("addr").String(st.Addr);
  j.Key("connections").Int(d.connections);
  j.Key("cpu_usec");
  optionalUint(j, d.usage.CpuUsec);
  j.Key("idle_ms").Int(millis(d.idle));
  j.Key("last_error").String(st.LastError);
  j.Key("memory_bytes");
  optionalUint(j, d.usage.MemoryBytes);
  j.Key("pid").Int(st.PID);
  j.Key("reap_in_ms");
  if (d.reapIn) {
    j.Int(millis(*d.reapIn));
  } else {
    j.Null();
  }
  j.Key("retry_in_ms").Int(millis(d.retryIn));
  j.Key("running").Bool(st.Running);
  j.Key("started_at");
  if (d.startedAt) {
    j.String(FormatRFC3339(*d.startedAt, false));
  } else {
    j.Null();
  }
  j.Key("state").String(zbserver::StateName(d.state));
  j.Key("tasks");
  optionalUint(j, d.usage.Tasks);
  j.Key("tunnels").Int(st.Tunnels);
  j.Key("uptime_ms").Int(millis(d.uptime));
  j.EndObject();
}

}  // namespace velmo::gateway
