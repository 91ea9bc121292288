/*
 * Turns each lifecycle event into one log line and one ring entry built from the same fields. The
 * public methods differ in kind, headline and fields: they string together pieces made by field,
 * addrField and tail and hand them to note, which logs the line and then adds the event to
 * events_. Each piece brings its own leading blank, so pieces join without separators and an
 * absent one leaves no gap. The class takes no lock of its own; the ring guards itself.
 */
#include "zbserver/LifecycleLog.h"

#include <utility>

#include "base/Logger.h"
#include "base/Strings.h"

namespace velmo::zbserver {
namespace {

// " key=value": the value escaped for the log, and quoted when it is empty
// or holds a blank or a quote, so that every field ends at the next blank.
std::string field(std::string_view key, std::string_view value) {
  // Escaping comes first, so the quoting test and the loop below see the text as it will be
  // logged. For the key uid, alice gives uid=alice, a b gives uid="a b" and an empty value gives
  // uid="".
  std::string safe = LogSafe(value);
  std::string out = " ";
  out += key;
  out += '=';
  if (!safe.empty() && safe.find_first_of(" \"") == std::string::npos) return out + safe;
  out += '"';
  for (char c : safe) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// " key=text" as the last field: the rest of the line, escaped but never quoted.
std::string tail(std::string_view key, std::string_view text) {
  std::string out = " ";
  out += key;
  out += '=';
  out += LogSafe(text);
  return out;
}

// No address means no field at all, rather than the addr="" that field would write.
std::string addrField(const std::string& addr) { return addr.empty() ? std::string() : field("addr", addr); }

}  // namespace

LifecycleLog::LifecycleLog(Clock& clock, std::size_t capacity) : events_(clock, capacity) {}

void LifecycleLog::note(const std::string& uid, std::string kind, std::string_view head, std::string fields) {
  // The uid is added here and goes to the ring as a member of its own, so callers leave it out of
  // fields.
  logger::Printf("{}{}{}", head, field("uid", uid), fields);
  // The ring keeps the fields without their leading blank.
  if (!fields.empty()) fields.erase(0, 1);
  events_.Add(uid, std::move(kind), std::move(fields));
}

void LifecycleLog::StartRequested(const std::string& uid, const std::string& addr) {
  note(uid, "start_requested", "zb server 请求启动", addrField(addr));
}

void LifecycleLog::Ready(const std::string& uid, const std::string& addr, std::int64_t pid, Duration took) {
  note(uid, "ready", "zb server 已就绪",
       addrField(addr) + field("pid", std::to_string(pid)) + field("took", FormatLogDuration(took)));
}

void LifecycleLog::TakenOver(const std::string& uid, const std::string& addr, std::int64_t pid) {
  note(uid, "taken_over", "zb server 接管已在运行的进程", addrField(addr) + field("pid", std::to_string(pid)));
}

void LifecycleLog::StartFailed(const std::string& uid, const std::string& addr, std::string_view cause) {
  // The cause must stay last: it is unquoted and may hold blanks, so a field after it could not be
  // told from its text.
  note(uid, "start_failed", "zb server 启动失败", addrField(addr) + tail("cause", cause));
}

void LifecycleLog::Stopped(const std::string& uid, const std::string& addr, std::int64_t pid,
                           std::string_view reason) {
  note(uid, "stopped", "zb server 已停止",
       addrField(addr) + field("pid", std::to_string(pid)) + field("reason", reason));
}

void LifecycleLog::KilledByLimit(const std::string& uid, const std::string& addr, std::string_view limit) {
  note(uid, "limit_killed", "zb server 超出资源上限,已被系统终止", addrField(addr) + field("limit", limit));
}

void LifecycleLog::HandedOver(const std::string& uid, const std::string& addr, std::int64_t pid) {
  note(uid, "handed_over", "zb server 已移交给新进程", addrField(addr) + field("pid", std::to_string(pid)));
}

void LifecycleLog::Adopted(const std::string& uid, const std::string& addr, std::int64_t pid) {
  note(uid, "adopted", "zb server 已接收移交", addrField(addr) + field("pid", std::to_string(pid)));
}

void LifecycleLog::TakenBack(const std::string& uid, const std::string& addr) {
  note(uid, "taken_back", "zb server 移交未成,已收回", addrField(addr));
}

void LifecycleLog::AdminAction(std::string_view route, const std::string& uid, std::string_view client,
                               std::string_view forwardedFor) {
  // Route and client are written even when empty, as route=""; only an empty forwardedFor is left
  // out.
  std::string fields = field("route", route) + field("client", client);
  if (!forwardedFor.empty()) fields += field("forwarded_for", forwardedFor);
  note(uid, "admin", "管理操作", std::move(fields));
}

}  // namespace velmo::zbserver
