#include "identity/FileSessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "identity/SessionFile.h"

namespace velmo::identity {

namespace {

// The whole content of the file at path; nullopt when it cannot be read
// (missing, a directory, no permission).
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The directory that holds path, for flushing the rename.
std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileSessions::FileSessions(std::string path, Clock& clock, std::shared_ptr<SessionFileOps> ops)
    : path_(std::move(path)), clock_(clock), ops_(ops ? std::move(ops) : std::make_shared<SessionFileOps>()) {
  load();
}

void FileSessions::load() {
  std::optional<std::string> text = readFile(path_);
  if (!text) return;
  std::optional<SessionMap> decoded = DecodeSessionFile(*text);
  if (!decoded) return;
  const WallTime now = clock_.WallNow();
  std::erase_if(*decoded, [now](const auto& kv) { return !(kv.second.Expires > now); });
  std::lock_guard lock(mu_);
  m_ = std::move(*decoded);
}

void FileSessions::Del(std::string_view token) {
  std::unique_lock lock(mu_);
  if (auto it = m_.find(token); it != m_.end()) m_.erase(it);
  // Even when nothing was there: the file may lag behind after a failed save.
  static_cast<void>(saveLocked(std::move(lock)));
}

std::size_t FileSessions::Count() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

SessionMap FileSessions::Snapshot() const {
  std::lock_guard lock(mu_);
  return m_;
}

std::optional<Session> FileSessions::Get(std::string_view token) const {
  const WallTime now = clock_.WallNow();
  std::lock_guard lock(mu_);
  auto it = m_.find(token);
  if (it == m_.end() || now > it->second.Expires) return std::nullopt;
  return it->second;
}

void FileSessions::Put(Session s) {
  const WallTime now = clock_.WallNow();
  std::unique_lock lock(mu_);
  std::string token = s.Token;
  m_.insert_or_assign(std::move(token), std::move(s));
  std::erase_if(m_, [now](const auto& kv) { return kv.second.Expires < now; });
  static_cast<void>(saveLocked(std::move(lock)));
}

Error FileSessions::saveLocked(std::unique_lock<std::mutex> lock) {
  pending_ = std::make_shared<const std::string>(EncodeSessionFile(m_));
  ++version_;
  lock.unlock();

  std::lock_guard save(saveMu_);
  // Write the newest snapshot, which may be a later one than this call's:
  // saves that queued up behind a slow one then cost one write, not one each.
  std::shared_ptr<const std::string> data;
  std::uint64_t version;
  {
    std::lock_guard newest(mu_);
    data = pending_;
    version = version_;
  }
  if (version <= written_) return {};  // already in place
  if (Error err = write(*data)) return err;
  written_ = version;
  // The rename is done; flushing the directory makes it survive a crash.
  return ops_->SyncDir(dirOf(path_));
}

Error FileSessions::write(const std::string& data) {
  const std::string tmp = path_ + ".tmp";
  // Whatever has the temporary name (a file left by a failed save, a planted
  // symlink) goes first: the file is created anew below.
  static_cast<void>(ops_->Remove(tmp));
  Result<int> fd = ops_->CreateNew(tmp, 0600);
  if (!fd) return fd.error();
  Error err = ops_->Write(*fd, data);
  if (!err) err = ops_->Sync(*fd);
  if (err) {
    static_cast<void>(ops_->Close(*fd));
    return err;
  }
  if (err = ops_->Close(*fd); err) return err;
  if (err = ops_->Rename(tmp, path_); err) {
    static_cast<void>(ops_->Remove(tmp));
    return err;
  }
  return {};
}

std::shared_ptr<FileSessions> NewFileSessions(std::string path, Clock& clock, std::shared_ptr<SessionFileOps> ops) {
  return std::make_shared<FileSessions>(std::move(path), clock, std::move(ops));
}

}  // namespace velmo::identity
