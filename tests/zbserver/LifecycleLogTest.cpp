/*
 * Checks the text that lifecycle events leave in the log and in the event ring. Both tests run a
 * table of cases against a LifecycleLog on a fake clock, with a LogLines made before the call so
 * that it holds just that call's line. The first test compares line, kind, detail and time for one
 * event per fresh log. The second sends awkward uids through a single log and compares how the
 * line shows them with what the ring stores.
 */
#include "zbserver/LifecycleLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/FakeClock.h"
#include "support/LogLines.h"

namespace velmo::zbserver {
namespace {

using namespace std::chrono_literals;

// Each event: its one log line and its entry in the ring, whose detail is
// the line's fields after the uid.
TEST(LifecycleLog, EachEventWritesItsLineAndItsRingEntry) {
  // note makes the one call under test; the other members are the full line, the ring entry's kind
  // and its detail.
  struct Case {
    std::function<void(LifecycleLog&)> note;
    std::string line, kind, detail;
  };
  const std::string a = "127.0.0.1:17400";
  // Optional fields vanish when empty: StartFailed for bob has no address, so its line goes from
  // uid straight to cause, and the first AdminAction has no forwarded_for. The second one's value
  // contains a space and is therefore quoted. A duration of 1500ms is written as 1.5s.
  const Case cases[] = {
      {[&](LifecycleLog& l) { l.StartRequested("alice", a); },
       "zb server 请求启动 uid=alice addr=127.0.0.1:17400", "start_requested", "addr=127.0.0.1:17400"},
      {[&](LifecycleLog& l) { l.Ready("alice", a, 4242, 1500ms); },
       "zb server 已就绪 uid=alice addr=127.0.0.1:17400 pid=4242 took=1.5s", "ready",
       "addr=127.0.0.1:17400 pid=4242 took=1.5s"},
      {[&](LifecycleLog& l) { l.TakenOver("alice", a, 77); },
       "zb server 接管已在运行的进程 uid=alice addr=127.0.0.1:17400 pid=77", "taken_over",
       "addr=127.0.0.1:17400 pid=77"},
      {[&](LifecycleLog& l) { l.StartFailed("alice", a, "zb server 进程已退出(详见 /d/server.log)"); },
       "zb server 启动失败 uid=alice addr=127.0.0.1:17400 cause=zb server 进程已退出(详见 /d/server.log)",
       "start_failed", "addr=127.0.0.1:17400 cause=zb server 进程已退出(详见 /d/server.log)"},
      {[&](LifecycleLog& l) { l.StartFailed("bob", "", "端口池耗尽(17400-17400)"); },
       "zb server 启动失败 uid=bob cause=端口池耗尽(17400-17400)", "start_failed", "cause=端口池耗尽(17400-17400)"},
      {[&](LifecycleLog& l) { l.Stopped("alice", a, 4242, "idle"); },
       "zb server 已停止 uid=alice addr=127.0.0.1:17400 pid=4242 reason=idle", "stopped",
       "addr=127.0.0.1:17400 pid=4242 reason=idle"},
      {[&](LifecycleLog& l) { l.KilledByLimit("alice", a, "memory"); },
       "zb server 超出资源上限,已被系统终止 uid=alice addr=127.0.0.1:17400 limit=memory", "limit_killed",
       "addr=127.0.0.1:17400 limit=memory"},
      {[&](LifecycleLog& l) { l.HandedOver("alice", a, 4242); },
       "zb server 已移交给新进程 uid=alice addr=127.0.0.1:17400 pid=4242", "handed_over",
       "addr=127.0.0.1:17400 pid=4242"},
      {[&](LifecycleLog& l) { l.Adopted("alice", a, 4242); },
       "zb server 已接收移交 uid=alice addr=127.0.0.1:17400 pid=4242", "adopted", "addr=127.0.0.1:17400 pid=4242"},
      {[&](LifecycleLog& l) { l.TakenBack("alice", a); },
       "zb server 移交未成,已收回 uid=alice addr=127.0.0.1:17400", "taken_back", "addr=127.0.0.1:17400"},
      {[&](LifecycleLog& l) { l.AdminAction("/restart", "alice", "192.0.2.1:1234", ""); },
       "管理操作 uid=alice route=/restart client=192.0.2.1:1234", "admin", "route=/restart client=192.0.2.1:1234"},
      {[&](LifecycleLog& l) { l.AdminAction("/stop", "alice", "127.0.0.1:5", "203.0.113.9, 10.0.0.1"); },
       "管理操作 uid=alice route=/stop client=127.0.0.1:5 forwarded_for=\"203.0.113.9, 10.0.0.1\"", "admin",
       "route=/stop client=127.0.0.1:5 forwarded_for=\"203.0.113.9, 10.0.0.1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new log for each case lets the ring be checked for exactly one entry.
    FakeClock clock;
    LifecycleLog log(clock);
    velmo::testing::LogLines lines;
    // Moved after the log is made, so that a time taken at construction would be 3 s behind and
    // fail the comparison below.
    clock.Advance(3s);
    c.note(log);
    EXPECT_EQ(lines.All(), std::vector<std::string>{c.line});
    std::vector<EventLog::Event> ring = log.Recent();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].at, clock.WallNow());
    EXPECT_EQ(ring[0].kind, c.kind);
    EXPECT_EQ(ring[0].detail, c.detail);
  }
}

// A uid comes from outside (a header, an identity server): it can neither
// break the line nor run into the next field. The ring keeps it as it is.
TEST(LifecycleLog, UidsAreEscapedAndQuotedWhereNeeded) {
  struct Case {
    std::string uid, shown;
  };
  // A space, a quote or an empty value brings quotes around the uid. A backslash or a control byte
  // is escaped but needs none by itself, as the a\b case shows. Printable text such as 张三 passes
  // unchanged. In the "evil" case the line feed becomes \n inside the quotes, so the forged stop
  // of bob stays part of one uid on one line.
  const Case cases[] = {
      {"alice", "uid=alice"},
      {"张三", "uid=张三"},
      {"alice smith", "uid=\"alice smith\""},
      {"a\"b", "uid=\"a\\\"b\""},
      {"evil\nzb server 已停止 uid=bob", "uid=\"evil\\nzb server 已停止 uid=bob\""},
      {"a\\b\x1b[31m", "uid=a\\\\b\\x1b[31m"},
      {"", "uid=\"\""},
  };
  FakeClock clock;
  LifecycleLog log(clock);
  for (const Case& c : cases) {
    velmo::testing::LogLines lines;
    log.Stopped(c.uid, "127.0.0.1:1", 0, "stop");
    EXPECT_EQ(lines.All(), std::vector<std::string>{"zb server 已停止 " + c.shown + " addr=127.0.0.1:1 pid=0 reason=stop"})
        << c.shown;
    // The log is shared by all cases and its ring grows, so the latest entry is the one to
    // compare.
    EXPECT_EQ(log.Recent().back().uid, c.uid);
  }
  // A cause is the rest of the line: escaped, never quoted.
  velmo::testing::LogLines lines;
  // The cause contains spaces and a colon and still gets no quotes, since no field follows it; its
  // line feed becomes the two characters \n, which keeps "next" on the same line.
  log.StartFailed("u", "", "open /d/server.log: Permission denied\nnext");
  EXPECT_EQ(lines.All(),
            std::vector<std::string>{"zb server 启动失败 uid=u cause=open /d/server.log: Permission denied\\nnext"});
}

}  // namespace
}  // namespace velmo::zbserver
