#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "base/Error.h"
#include "identity/SessionFileOps.h"
#include "identity/SessionStore.h"

namespace velmo::identity {

// Sessions in memory, copied to a JSON file (SessionFile.h) after every Put
// and Del, so that users stay logged in across restarts. The map is loaded
// once by NewFileSessions; from then on memory is authoritative and a failed
// save is silent: lookups and logins keep working, and the next successful
// save writes the whole map.
//
// Locking: mu_ guards the map and is held only for memory work, encoding the
// file's text included, so Get (run on an I/O thread for every request) never
// waits for the disk. The file is written after mu_ is released, under
// saveMu_, so saves never interleave. A save writes the newest encoded
// snapshot, not necessarily its own, and skips when that one (counted by a
// version) is already in place: saves that queue behind a slow one cost one
// write, and an older state never overwrites a newer one. Put and Del return
// once a state that includes their change is written (or the save failed), so
// they may block on the disk: call them off the I/O threads.
//
// A save writes path + ".tmp", flushes it, renames it over path and flushes
// the directory: a crash leaves either the old or the new file, never an empty
// or partial one that would log every user out. The temporary file is always
// created anew (a stale one is removed first) with mode 0600 and without
// following symlinks, so a symlink planted at that name cannot redirect the
// write.
class FileSessions final : public SessionStore {
 public:
  // Prefer NewFileSessions. ops null means the real file system.
  FileSessions(std::string path, Clock& clock, std::shared_ptr<SessionFileOps> ops);

  void Del(std::string_view token) override;
  [[nodiscard]] std::optional<Session> Get(std::string_view token) const override;
  void Put(Session s) override;
  [[nodiscard]] std::size_t Count() const override;
  [[nodiscard]] SessionMap Snapshot() const override;

 private:
  void load();
  // Encodes the map while lock holds mu_, releases the lock and writes the
  // newest snapshot to the file.
  Error saveLocked(std::unique_lock<std::mutex> lock);
  Error write(const std::string& data);

  const std::string path_;
  Clock& clock_;
  const std::shared_ptr<SessionFileOps> ops_;

  mutable std::mutex mu_;
  SessionMap m_;
  std::shared_ptr<const std::string> pending_;  // the newest encoded snapshot
  std::uint64_t version_ = 0;                   // of pending_

  std::mutex saveMu_;
  std::uint64_t written_ = 0;  // version of the snapshot last renamed into place
};

// A store for the session file at path, loaded now. Never fails: a missing,
// unreadable or malformed file gives an empty store, silently, and is not
// rewritten until the first Put or Del. Only sessions that end after the
// current time are kept. The file's directory is never created.
[[nodiscard]] std::shared_ptr<FileSessions> NewFileSessions(std::string path, Clock& clock = SystemClock(),
                                                            std::shared_ptr<SessionFileOps> ops = nullptr);

}  // namespace velmo::identity
