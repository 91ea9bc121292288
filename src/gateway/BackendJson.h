#pragma once

#include "base/Json.h"
#include "zbserver/BackendDetail.h"

namespace velmo::gateway {

// One backend as the admin statuses and the info route show it: an object
// with, in byte order, "addr", "connections", "cpu_usec", "idle_ms",
// "last_error", "memory_bytes", "pid", "reap_in_ms", "retry_in_ms",
// "running", "started_at" (RFC 3339, UTC), "state", "tasks", "tunnels" and
// "uptime_ms". A reading that does not exist (no box: no usage; not running:
// no start time; no idle time: never reaped) is null.
void WriteBackendJson(JsonWriter& j, const zbserver::BackendDetail& d);

}  // namespace velmo::gateway
