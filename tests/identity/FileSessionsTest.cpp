#include "identity/FileSessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestKit.h"
#include "identity/SessionFile.h"

namespace velmo::identity {
namespace {

using namespace testkit;
namespace fs = std::filesystem;

class FileSessionsTest : public ::testing::Test {
 protected:
  // Each call loads the file at path_ into a new store, so a second call within a test acts as a
  // restart. With ops left null, saves still reach the real file, which most tests here read back.
  std::shared_ptr<FileSessions> open(std::shared_ptr<SessionFileOps> ops = nullptr) {
    return NewFileSessions(path_, clock_, std::move(ops));
  }
  // The placeholder keeps a file that is not there apart from one that is there but empty, and
  // makes a failed comparison readable.
  std::string file() { return ReadText(path_).value_or("<no file>"); }

  // Starts each test in UTC, so expected times can be written with a plain Z. Tests about zones
  // switch with ZoneGuard::Use.
  ZoneGuard zone_{"UTC0"};
  TempDir dir_;
  // Must stay below dir_, and tmp_ below it: members are initialised in declaration order and each
  // of these is built from the one before.
  const std::string path_ = dir_ / "sessions.json";
  const std::string tmp_ = path_ + ".tmp";
  FakeClock clock_;  // at kT0
};

TEST_F(FileSessionsTest, WritesCompactJsonInTokenOrderWithLocalTimes) {
  auto store = open();
  // The four endings cover how fractions are written: 500ms becomes .5, 123456789ns keeps all nine
  // digits, 120us becomes .00012 without trailing zeros, and a whole second gets no fraction at
  // all.
  store->Put({.Token = "b2", .User = {.UID = "bob", .Name = "Bob <B>"}, .Expires = kT0 + 1h + 500ms});
  store->Put({.Token = "a1", .User = {.UID = "alice", .Email = "a@example.com", .Admin = true},
              .Expires = kT0 + 2h + 123456789ns});
  // "a10" sorts after "a1" because the shorter token is its prefix, and before "b2". The tokens
  // are put in another order than they are written, so the order in the file can't come from
  // insertion.
  store->Put({.Token = "a10", .User = {.UID = "u"}, .Expires = kT0 + 3h + 120us});
  store->Put({.Token = "B0", .User = {.UID = "v"}, .Expires = kT0 + 4h});  // capitals sort first

  struct Case {
    const char* tz;
    std::string_view want;
  };
  // The sign in a POSIX zone string is reversed: CST-8 is eight hours ahead of UTC. So the end of
  // "B0", 17:04:05Z, is written as 01:04:05+08:00 on the next day, and as 13:04:05-04:00 in New
  // York summer time.
  const Case cases[] = {
      {"UTC0",
       R"({"B0":{"Token":"B0","User":{"uid":"v"},"Expires":"2024-05-01T17:04:05Z"},)"
       R"("a1":{"Token":"a1","User":{"uid":"alice","email":"a@example.com","admin":true},)"
       R"("Expires":"2024-05-01T15:04:05.123456789Z"},)"
       R"("a10":{"Token":"a10","User":{"uid":"u"},"Expires":"2024-05-01T16:04:05.00012Z"},)"
       R"("b2":{"Token":"b2","User":{"uid":"bob","name":"Bob \u003cB\u003e"},"Expires":"2024-05-01T14:04:05.5Z"}})"},
      {"CST-8",
       R"({"B0":{"Token":"B0","User":{"uid":"v"},"Expires":"2024-05-02T01:04:05+08:00"},)"
       R"("a1":{"Token":"a1","User":{"uid":"alice","email":"a@example.com","admin":true},)"
       R"("Expires":"2024-05-01T23:04:05.123456789+08:00"},)"
       R"("a10":{"Token":"a10","User":{"uid":"u"},"Expires":"2024-05-02T00:04:05.00012+08:00"},)"
       R"("b2":{"Token":"b2","User":{"uid":"bob","name":"Bob \u003cB\u003e"},)"
       R"("Expires":"2024-05-01T22:04:05.5+08:00"}})"},
      {"EST5EDT,M3.2.0,M11.1.0",  // summer time in May
       R"({"B0":{"Token":"B0","User":{"uid":"v"},"Expires":"2024-05-01T13:04:05-04:00"},)"
       R"("a1":{"Token":"a1","User":{"uid":"alice","email":"a@example.com","admin":true},)"
       R"("Expires":"2024-05-01T11:04:05.123456789-04:00"},)"
       R"("a10":{"Token":"a10","User":{"uid":"u"},"Expires":"2024-05-01T12:04:05.00012-04:00"},)"
       R"("b2":{"Token":"b2","User":{"uid":"bob","name":"Bob \u003cB\u003e"},)"
       R"("Expires":"2024-05-01T10:04:05.5-04:00"}})"},
  };
  for (const Case& c : cases) {
    // Comes before the Del, because the offset is chosen when the file is written, not when the
    // session is put. The same store therefore gives three different texts for the same moments.
    ZoneGuard::Use(c.tz);
    store->Del("none");  // rewrites the file
    EXPECT_EQ(file(), c.want) << c.tz;
    // Read back in any zone, the file gives the same sessions.
    ZoneGuard::Use("IST-5:30");
    // The zone now in force matches none of the offsets in the files, so the two sides are equal
    // only if decoding goes by the offset in the text and ignores the process's zone.
    EXPECT_EQ(DecodeSessionFile(file()), DecodeSessionFile(cases[0].want)) << c.tz;
  }
  EXPECT_EQ(EncodeSessionFile({}), "{}");
}

TEST_F(FileSessionsTest, ARestartFindsEverySessionThatHasNotEnded) {
  ZoneGuard::Use("IST-5:30");
  // The restart comes at kT0 + 1h, so "u2" has one nanosecond left by then. It would be lost if
  // the file or the loader cut times to anything coarser.
  const Session kept[] = {
      {.Token = std::string(64, 'a'), .User = {.UID = "u1", .Name = "\u674E\u96F7"}, .Expires = kT0 + 720h},
      {.Token = std::string(64, 'b'), .User = {.UID = "u2", .Email = "e@x", .Admin = true},
       .Expires = kT0 + 1h + 1ns},
      {.Token = "c", .User = {.UID = "u3"}, .Expires = kT0 + 2h + 999999999ns},
  };
  {
    // The inner scope destroys the first store before the second opens, so what the second one
    // knows can only come from the file.
    auto store = open();
    for (const Session& s : kept) store->Put(s);
    store->Put(session("ends-before-restart", "u4", kT0 + 1h));
    store->Put(session("logged-out", "u5", kT0 + 3h));
    store->Del("logged-out");
  }
  clock_.SetWall(kT0 + 1h);  // the restart: "ends-before-restart" ends exactly now
  auto store = open();
  for (const Session& s : kept) EXPECT_EQ(store->Get(s.Token), s) << s.Token;
  EXPECT_EQ(store->Get("ends-before-restart"), std::nullopt);
  EXPECT_EQ(store->Get("logged-out"), std::nullopt);
  // Loading leaves the file as it was.
  EXPECT_NE(file().find("ends-before-restart"), std::string::npos);
}

// What a store loaded from a file holds, shown by the file its first save writes.
TEST_F(FileSessionsTest, LoadsLenientlyAndFallsBackToEmpty) {
  // kT0 + 1h, as written in UTC.
  const std::string e = "\"2024-05-01T14:04:05Z\"";
  // Ends in two braces, the session's and then the map's. Cases that cut two characters add a key
  // inside session "m"; cases that cut one add a second session "x" next to a good "m", so a
  // result of {} shows that "m" was dropped along with it.
  const std::string canonical = R"({"m":{"Token":"m","User":{"uid":"u"},"Expires":)" + e + "}}";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the file after the first save
  };
  // Two limits to know here. A time too late for 64-bit nanoseconds since 1970 is cut to the
  // largest one, so year 9999 comes back as 2262-04-11T23:47:16.854775807Z. A session ending
  // exactly at the clock's time, 13:04:05, is dropped at load, while one ending a nanosecond later
  // stays; one without an ending is dropped too.
  const Case cases[] = {
      {"canonical", canonical, canonical},
      {"blanks and line breaks", " {\n \"m\" : { \"Token\" : \"m\" , \"User\" : {\"uid\":\"u\"}, \"Expires\" : " + e +
                                     " } }\n",
       canonical},
      {"member name over Token", R"({"m":{"Token":"t","User":{"uid":"u"},"Expires":)" + e + "}}",
       R"({"m":{"Token":"t","User":{"uid":"u"},"Expires":)" + e + "}}"},
      {"keys in any case", R"({"m":{"tOKEN":"m","USER":{"UID":"u","Name":"n","EMAIL":"x","aDmIn":true},"EXPIRES":)" +
                               e + "}}",
       R"({"m":{"Token":"m","User":{"uid":"u","name":"n","email":"x","admin":true},"Expires":)" + e + "}}"},
      {"letters that fold onto ASCII", "{\"m\":{\"To\u212Aen\":\"m\",\"U\u017Fer\":{\"uid\":\"u\"},\"Expires\":" + e +
                                           "}}",
       canonical},
      {"unknown keys, any order",
       R"({"m":{"Expires":)" + e + R"(,"Extra":[1,{"x":null},1e400],"User":{"role":"x","uid":"u"},"Token":"m"}})",
       canonical},
      {"deeply nested unknown value",
       canonical.substr(0, canonical.size() - 2) + R"(,"x":)" + std::string(9990, '[') + std::string(9990, ']') + "}}",
       canonical},
      {"null values", R"({"m":{"Token":null,"User":{"uid":"u","name":null,"admin":null},"Expires":)" + e +
                          R"(},"n":{"User":null,"Expires":)" + e + "}}",
       R"({"m":{"Token":"","User":{"uid":"u"},"Expires":)" + e + R"(},"n":{"Token":"","User":{"uid":""},"Expires":)" +
           e + "}}"},
      {"the last of two equal members", R"({"m":{"User":{"uid":"x"},"Expires":)" + e + R"(},"m":{"Token":"m",)" +
                                            R"("User":{"uid":"u"},"Expires":)" + e + "}}",
       canonical},
      {"bad UTF-8 in a name", "{\"m\":{\"Token\":\"m\",\"User\":{\"uid\":\"u\",\"name\":\"a\xff\"},\"Expires\":" + e +
                                  "}}",
       "{\"m\":{\"Token\":\"m\",\"User\":{\"uid\":\"u\",\"name\":\"a\uFFFD\"},\"Expires\":" + e + "}}"},
      {"any RFC 3339 time",
       R"({"m":{"Token":"m","User":{"uid":"u"},"Expires":"2024-05-01t22:04:05.000+08:00"},)"
       R"("far":{"Token":"far","User":{"uid":"f"},"Expires":"9999-12-31T23:59:59Z"},)"
       R"("year1":{"Token":"year1","User":{"uid":"y"},"Expires":"0001-01-01T00:00:00Z"}})",
       R"({"far":{"Token":"far","User":{"uid":"f"},"Expires":"2262-04-11T23:47:16.854775807Z"},)"
       R"("m":{"Token":"m","User":{"uid":"u"},"Expires":)" + e + "}}"},
      {"ended at load",
       R"({"now":{"User":{"uid":"a"},"Expires":"2024-05-01T13:04:05Z"},)"
       R"("past":{"User":{"uid":"b"},"Expires":"2024-05-01T13:04:04.999999999Z"},)"
       R"("next":{"User":{"uid":"c"},"Expires":"2024-05-01T13:04:05.000000001Z"},)"
       R"("no-end":{"Token":"no-end","User":{"uid":"d"}},"null":null})",
       R"({"next":{"Token":"","User":{"uid":"c"},"Expires":"2024-05-01T13:04:05.000000001Z"}})"},
      {"null", "null", "{}"},
      {"null with blanks", " null\n", "{}"},
      {"empty object", "{}", "{}"},
      {"array", "[" + canonical + "]", "{}"},
      {"string", "\"m\"", "{}"},
      {"number", "42", "{}"},
      {"boolean", "true", "{}"},
      {"empty file", "", "{}"},
      {"cut short", canonical.substr(0, canonical.size() - 1), "{}"},
      {"two values", canonical + "{}", "{}"},
      {"trailing comma", R"({"m":{"Token":"m","User":{"uid":"u"},"Expires":)" + e + ",}}", "{}"},
      {"garbage", "\x01\x02 sessions", "{}"},
      // One malformed session spoils the whole file.
      {"session not an object", canonical.substr(0, canonical.size() - 1) + R"(,"x":1})", "{}"},
      {"Token not a string", canonical.substr(0, canonical.size() - 1) + R"(,"x":{"Token":5}})", "{}"},
      {"User not an object", canonical.substr(0, canonical.size() - 1) + R"(,"x":{"User":"u"}})", "{}"},
      {"uid not a string", canonical.substr(0, canonical.size() - 1) + R"(,"x":{"User":{"uid":7}}})", "{}"},
      {"admin not a boolean", canonical.substr(0, canonical.size() - 1) + R"(,"x":{"User":{"admin":"yes"}}})", "{}"},
      {"Expires not a string", canonical.substr(0, canonical.size() - 1) + R"(,"x":{"Expires":1714568645}})", "{}"},
      {"Expires not a time", canonical.substr(0, canonical.size() - 1) + R"(,"x":{"Expires":"tomorrow"}})", "{}"},
      {"Expires without zone",
       canonical.substr(0, canonical.size() - 1) + R"(,"x":{"Expires":"2030-01-01T00:00:00"}})", "{}"},
  };
  for (const Case& c : cases) {
    WriteText(path_, c.text);
    auto store = open();
    EXPECT_EQ(file(), c.text) << c.name << ": loading does not write";
    EXPECT_FALSE(fs::exists(tmp_)) << c.name;
    // Deleting a token the store doesn't hold forces a save without changing the map. Del also
    // leaves ended sessions in the file, so one missing from the result was dropped by loading,
    // not by this call.
    store->Del("none");
    EXPECT_EQ(file(), c.want) << c.name;
  }
}

TEST_F(FileSessionsTest, ASessionLoadsUnderItsMemberName) {
  WriteText(path_, R"({"member":{"Token":"inside","User":{"uid":"u"},"Expires":"2024-05-01T14:04:05Z"}})");
  auto store = open();
  // The member name is the key for lookups, while the Token inside is carried along unchanged. The
  // two can differ, as here, and the inner one then finds nothing.
  EXPECT_EQ(store->Get("member"), session("inside", "u", kT0 + 1h));
  EXPECT_EQ(store->Get("inside"), std::nullopt);
}

TEST_F(FileSessionsTest, AFileThatCannotBeReadGivesAnEmptyStore) {
  // A directory at the path makes both ends fail: it can't be read as a file when loading, and a
  // file can't be renamed over it when saving.
  fs::create_directory(path_);
  auto store = open();
  EXPECT_EQ(store->Get("m"), std::nullopt);
  store->Put(session("m", "u", kT0 + 1h));  // the save fails: path is a directory
  EXPECT_EQ(store->Get("m"), session("m", "u", kT0 + 1h));
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(fs::exists(tmp_)) << "removed when the rename fails";

  fs::remove(path_);
  store->Del("none");  // the next save writes the whole map
  EXPECT_EQ(DecodeSessionFile(file()), SessionMap({{"m", session("m", "u", kT0 + 1h)}}));
}

TEST_F(FileSessionsTest, EverySaveWritesTheWholeMapAsItIsNow) {
  auto store = open();
  store->Put(session("a", "alice", kT0 + 1h));
  store->Put(session("b", "bob", kT0 + 2h));
  const std::string both = file();

  // Del of an unknown token changes nothing in memory but rewrites the file:
  // here over a file spoilt meanwhile.
  WriteText(path_, "garbage");
  store->Del("unknown");
  EXPECT_EQ(file(), both);

  // Del leaves ended sessions in the file; the next Put drops them there too.
  clock_.SetWall(kT0 + 90min);
  store->Del("unknown");
  EXPECT_EQ(file(), both);
  store->Put(session("c", "carol", kT0 + 3h));
  EXPECT_EQ(DecodeSessionFile(file()),
            SessionMap({{"b", session("b", "bob", kT0 + 2h)}, {"c", session("c", "carol", kT0 + 3h)}}));
}

TEST_F(FileSessionsTest, WithoutItsDirectorySessionsLiveInMemoryOnly) {
  const std::string missing = dir_ / "absent";
  auto store = NewFileSessions(missing + "/sessions.json", clock_);
  store->Put(session("a", "alice", kT0 + 1h));
  store->Put(session("b", "bob", kT0 + 1h));
  store->Del("b");
  EXPECT_EQ(store->Get("a"), session("a", "alice", kT0 + 1h));
  EXPECT_EQ(store->Get("b"), std::nullopt);
  // The store doesn't create the directory its path names; the saves fail and the lookups above
  // are answered from memory.
  EXPECT_FALSE(fs::exists(missing));
}

// Sets the process's umask for one scope.
class UmaskGuard {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so files created by other threads during the scope are affected too.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  // A copy would put the old mask back when it was destroyed, while the first guard's scope was
  // still running.
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// Uses lstat, so a symlink would report its own bits rather than its target's. The mask 07777
// keeps the setuid, setgid and sticky bits, so a stray one fails the comparison; 0 stands for a
// path that can't be examined and never equals 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(FileSessionsTest, TheFileHasMode0600WhateverTheUmaskAndAStaleTemporaryFile) {
  const std::string want = EncodeSessionFile({{"a", session("a", "alice", kT0 + 1h)}});
  {
    // Asking for 0600 at creation is not enough under this mask: 0600 & ~0277 is 0400. The
    // expected 0600 therefore needs the mode set in a way the umask doesn't touch.
    UmaskGuard mask(0277);  // would leave 0400
    open()->Put(session("a", "alice", kT0 + 1h));
  }
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(file(), want);

  // A temporary file left behind with other bits and longer content.
  fs::remove(path_);
  // Longer than the JSON to come: writing over it in place without truncating would leave a tail
  // of x, and reusing it would keep its 0644.
  WriteText(tmp_, std::string(4096, 'x'));
  ::chmod(tmp_.c_str(), 0644);
  open()->Put(session("a", "alice", kT0 + 1h));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(file(), want);
  EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(FileSessionsTest, ASymlinkAtTheTemporaryNameIsNotFollowed) {
  const std::string victim = dir_ / "victim";
  const std::string notThere = dir_ / "not-there";
  struct Case {
    const char* name;
    std::string target;
    bool targetExists;
  };
  const Case cases[] = {{"to a file", victim, true}, {"dangling", notThere, false}};
  for (const Case& c : cases) {
    // The round before left a regular file here; removing it lets each round start without a saved
    // session.
    fs::remove(path_);
    if (c.targetExists) WriteText(c.target, "keep me");
    fs::create_symlink(c.target, tmp_);

    auto store = open();
    store->Put(session("a", "alice", kT0 + 1h));

    // If the link were followed, the save would overwrite the first target and would bring the
    // second, which doesn't exist, into being.
    if (c.targetExists) EXPECT_EQ(ReadText(c.target), "keep me") << c.name;
    else EXPECT_FALSE(fs::exists(fs::symlink_status(c.target))) << c.name;
    // symlink_status looks at the link itself. A plain check would follow it, and so would accept
    // a link moved to path_ and overlook a dangling one left at tmp_.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_))) << c.name;
    EXPECT_EQ(file(), EncodeSessionFile({{"a", session("a", "alice", kT0 + 1h)}})) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_))) << c.name;
  }
}

TEST_F(FileSessionsTest, ASymlinkAtThePathIsReplacedNotWrittenThrough) {
  const std::string victim = dir_ / "victim";
  WriteText(victim, "keep me");
  fs::create_symlink(victim, path_);
  auto store = open();  // loads "keep me": not JSON, so empty
  // The rename replaces the directory entry, which is the link, so its target keeps its content.
  store->Put(session("a", "alice", kT0 + 1h));
  EXPECT_EQ(ReadText(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
}

// The real file system, with every call recorded; optionally one failing call
// and a first Write that waits at a gate.
class RecordingOps : public SessionFileOps {
 public:
  Error Remove(const std::string& path) override {
    record("remove " + name(path));
    return SessionFileOps::Remove(path);
  }
  Result<int> CreateNew(const std::string& path, mode_t mode) override {
    record("create " + name(path));
    return SessionFileOps::CreateNew(path, mode);
  }
  // The text is copied and the decision to hold is made under mu_, but the wait comes after mu_ is
  // released. Waiting with it held would deadlock, since Release needs mu_ to open the gate. Only
  // the first write can hold, because both promises can be fulfilled just once.
  Error Write(int fd, std::string_view data) override {
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("write");
      writes_.emplace_back(data);
      hold = holdFirstWrite_ && writes_.size() == 1;
    }
    if (hold) {
      writing_.set_value();
      gate_.get_future().wait();
    }
    return SessionFileOps::Write(fd, data);
  }
  // An injected failure returns without calling the real operation, but the call is recorded all
  // the same.
  Error Sync(int fd) override {
    if (record("sync")) return Error::New("fsync: injected failure");
    return SessionFileOps::Sync(fd);
  }
  Error Close(int fd) override {
    record("close");
    return SessionFileOps::Close(fd);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    record("rename " + name(from) + " " + name(to));
    return SessionFileOps::Rename(from, to);
  }
  Error SyncDir(const std::string& dir) override {
    if (record("syncdir " + name(dir))) return Error::New("fsync: injected failure");
    return SessionFileOps::SyncDir(dir);
  }

  // Takes the exact text that record logs, such as "sync". Only Sync and SyncDir act on the match;
  // the other operations ignore it and go ahead.
  void FailOn(std::string call) {
    std::lock_guard lock(mu_);
    fail_ = std::move(call);
  }
  // Holds the first Write until Release; returns when it has begun.
  std::future<void> HoldFirstWrite() {
    // Set without mu_, so call this before any thread that may save is started, and once per
    // object, since a promise gives out its future only once.
    holdFirstWrite_ = true;
    return writing_.get_future();
  }
  // May be called again: the slow-save test calls it directly and once more from a destructor,
  // where the exception from a second set_value would end the process.
  void Release() {
    std::lock_guard lock(mu_);
    if (!released_) gate_.set_value();
    released_ = true;
  }

  // Empties the list, so each call returns what happened since the one before. Writes, in
  // contrast, keeps everything from the start.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  // Keeps only the last path component, so expected calls don't depend on where the temporary
  // directory lies.
  static std::string name(const std::string& path) { return fs::path(path).filename().string(); }
  // Records call; whether it is the one to fail.
  bool record(std::string call) {
    std::lock_guard lock(mu_);
    const bool fail = call == fail_;
    calls_.push_back(std::move(call));
    return fail;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> writes_;
  std::string fail_;
  bool holdFirstWrite_ = false;
  std::promise<void> writing_;
  std::promise<void> gate_;
  bool released_ = false;
};

TEST_F(FileSessionsTest, ASaveReachesTheDiskBeforeAndAfterTheRename) {
  auto ops = std::make_shared<RecordingOps>();
  auto store = open(ops);
  EXPECT_TRUE(ops->Calls().empty()) << "loading writes nothing";
  store->Put(session("a", "alice", kT0 + 1h));
  const std::string dirName = fs::path(dir_.path()).filename().string();
  // The order is the point. Flushing before the rename means the real name never refers to content
  // still on its way to the disk; flushing the directory afterwards makes the rename itself last
  // through a crash.
  EXPECT_EQ(ops->Calls(), (std::vector<std::string>{"remove sessions.json.tmp", "create sessions.json.tmp", "write",
                                                    "sync", "close", "rename sessions.json.tmp sessions.json",
                                                    "syncdir " + dirName}));
}

TEST_F(FileSessionsTest, ASaveWhoseFlushFailsLeavesThePreviousFileInPlace) {
  auto ops = std::make_shared<RecordingOps>();
  auto store = open(ops);
  store->Put(session("a", "alice", kT0 + 1h));
  const std::string before = file();

  ops->FailOn("sync");
  store->Put(session("b", "bob", kT0 + 1h));
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(store->Get("b"));
  // Nothing has emptied the list since the store was opened, so it covers both Puts. One rename
  // among them means the second save stopped at its failed flush.
  const std::vector<std::string> calls = ops->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "rename sessions.json.tmp sessions.json"), 1) << "only the first";

  ops->FailOn("");
  // "b" has so far reached memory only. This save succeeds and writes it, though the Del itself
  // concerns another token.
  store->Del("none");
  EXPECT_EQ(DecodeSessionFile(file()),
            SessionMap({{"a", session("a", "alice", kT0 + 1h)}, {"b", session("b", "bob", kT0 + 1h)}}));
}

TEST_F(FileSessionsTest, GetDoesNotWaitForASlowSaveAndQueuedSavesWriteOnlyTheNewest) {
  auto ops = std::make_shared<RecordingOps>();
  auto store = open(ops);
  // Declared before the release, so that a failed assertion still lets the
  // held save go before anything waits for it.
  std::vector<std::jthread> threads;
  std::future<std::optional<Session>> get;
  std::future<void> seen;
  // Declared last and so destroyed first. After it, the futures from std::async wait for their
  // tasks and the jthreads join; with the gate still shut, an early exit from the test would hang
  // there.
  struct ReleaseOnExit {
    RecordingOps& ops;
    ~ReleaseOnExit() { ops.Release(); }
  } release{*ops};

  std::future<void> writing = ops->HoldFirstWrite();
  threads.emplace_back([&] { store->Put(session("a", "alice", kT0 + 1h)); });
  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);

  // The save of "a" is stuck in its write; lookups are answered meanwhile.
  get = std::async(std::launch::async, [&] { return store->Get("a"); });
  ASSERT_EQ(get.wait_for(30s), std::future_status::ready) << "Get waited for the disk";
  EXPECT_EQ(get.get(), session("a", "alice", kT0 + 1h));

  // Two more changes queue behind it; each is in memory (and in its snapshot)
  // once Get sees it.
  threads.emplace_back([&] { store->Put(session("b", "bob", kT0 + 1h)); });
  threads.emplace_back([&] { store->Del("a"); });
  seen = std::async(std::launch::async, [&] {
    while (!store->Get("b") || store->Get("a")) std::this_thread::yield();
  });
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);

  ops->Release();
  for (auto& t : threads) t.join();
  const std::string newest = EncodeSessionFile({{"b", session("b", "bob", kT0 + 1h)}});
  EXPECT_EQ(file(), newest);
  // The queued saves cost one write, of the newest state.
  EXPECT_EQ(ops->Writes(), (std::vector<std::string>{EncodeSessionFile({{"a", session("a", "alice", kT0 + 1h)}}),
                                                     newest}));
}

TEST_F(FileSessionsTest, ConcurrentChangesEndWithTheFinalMapInTheFile) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  auto store = open();
  SessionMap want;
  // Builds the expected end state: every third token, starting with 0, is deleted by its writer,
  // which leaves 26 of 40 per thread and 208 in all. The earliest ending is kT0 + 1min and the
  // fake clock stands still, so no session ends during the test.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      if (i % 3 != 0) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        want[token] = session(token, "u" + std::to_string(t), kT0 + std::chrono::minutes(1 + i));
      }

  std::atomic<bool> done = false;
  std::atomic<int> misses = 0;
  // want is complete by now and no longer changes, so the reader needs no lock for it. A token not
  // found is fine, as its writer may not have got to it; only a session with wrong content counts
  // as a miss.
  std::thread reader([&] {
    while (!done)
      for (const auto& [token, s] : want)
        if (auto got = store->Get(token); got && *got != s) ++misses;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        store->Put(session(token, "u" + std::to_string(t), kT0 + std::chrono::minutes(1 + i)));
        // No other thread uses this thread's tokens, so the session just put must be found.
        if (!store->Get(token)) ++misses;
        if (i % 3 == 0) store->Del(token);
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(misses, 0);
  // Read as soon as the writers are joined, with no further save to help: once the last change has
  // returned, the file must already hold the final map.
  EXPECT_EQ(file(), EncodeSessionFile(want));
  EXPECT_FALSE(fs::exists(tmp_));
  auto restarted = open();
  for (const auto& [token, s] : want) EXPECT_EQ(restarted->Get(token), s) << token;
}

}  // namespace
}  // namespace velmo::identity
